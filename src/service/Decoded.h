#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quillsay {

// The outcome of reading a wire record: either the whole record or the reason it was refused.
// A record is never handed out partially filled.
template <typename T>
class Decoded {
public:
    static Decoded success(T value) { return Decoded(std::move(value), {}); }
    static Decoded failure(std::string error) { return Decoded(std::nullopt, std::move(error)); }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    // Reading the record of a failure throws std::bad_optional_access rather than reading garbage.
    const T& value() const { return m_value.value(); }
    const T& operator*() const { return m_value.value(); }
    const T* operator->() const { return &m_value.value(); }
    std::optional<T> take() && { return std::move(m_value); }
    const std::string& error() const { return m_error; }

private:
    Decoded(std::optional<T> value, std::string error) : m_value(std::move(value)), m_error(std::move(error)) {}
    std::optional<T> m_value;
    std::string m_error;
};

} // namespace quillsay
