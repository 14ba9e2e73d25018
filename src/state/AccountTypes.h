#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace quillsay {

// How an account operation failed: a code (an HTTP status, or -1) and a description. Transport
// failures keep the network layer's description.
struct AccountError {
    QString domain;
    int code = -1;
    QString description;

    // One line for diagnostics, for example: Error Domain=login Code=401 "Login failed, please try again"
    QString debugText() const
    {
        return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"")
            .arg(domain)
            .arg(code)
            .arg(description.isEmpty() ? QStringLiteral("(null)") : description);
    }
};

// The value of an account operation, or the error it failed with.
template <typename T>
class AccountOutcome {
public:
    static AccountOutcome success(T value) { return AccountOutcome(std::move(value), {}); }
    static AccountOutcome failure(AccountError error) { return AccountOutcome(std::nullopt, std::move(error)); }

    bool ok() const { return m_value.has_value(); }
    const T& value() const { return *m_value; }
    const AccountError& error() const { return m_error; }

private:
    AccountOutcome(std::optional<T> value, AccountError error) : m_value(std::move(value)), m_error(std::move(error)) {}
    std::optional<T> m_value;
    AccountError m_error;
};

// The partner code exchange failed: the service refused it (with its answer as text), or the
// request or its decoding failed.
struct OAuthError {
    enum class Kind { exchangeFailed, transport, decoding };
    Kind kind = Kind::exchangeFailed;
    QString text;

    QString localizedDescription() const { return text; }
    // As diagnostics print it, for example: exchangeFailed("invalid_grant")
    QString debugText() const
    {
        return kind == Kind::exchangeFailed ? QStringLiteral("exchangeFailed(\"%1\")").arg(text) : text;
    }
};

} // namespace quillsay
