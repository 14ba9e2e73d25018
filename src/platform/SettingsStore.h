#pragma once

#include "platform/StorageFailure.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

namespace quillsay {

// One stored setting. The type is part of the value: a string "false" is not a Boolean, an
// integer is not a real, and readers that ask for another type get nothing.
using DefaultsValue = std::variant<QString, bool, std::int64_t, double, QByteArray>;

// The typed key-value store behind every setting.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    virtual std::optional<DefaultsValue> value(const QString& key) const = 0;
    virtual void remove(const QString& key) = 0;

    // Stores the value, except a real that is not finite (NaN, infinity): JSON has no such number,
    // so it is refused with an error line and the previous value stays. Returns whether it was stored.
    bool setValue(const QString& key, const DefaultsValue& value);

    bool contains(const QString& key) const { return value(key).has_value(); }

    // Typed reads: absent when the key is missing or holds another type.
    std::optional<QString> string(const QString& key) const { return typed<QString>(key); }
    std::optional<bool> boolean(const QString& key) const { return typed<bool>(key); }
    std::optional<std::int64_t> integer(const QString& key) const { return typed<std::int64_t>(key); }
    std::optional<double> real(const QString& key) const { return typed<double>(key); }
    std::optional<QByteArray> data(const QString& key) const { return typed<QByteArray>(key); }

    void setString(const QString& key, const QString& v) { setValue(key, v); }
    void setBoolean(const QString& key, bool v) { setValue(key, v); }
    void setInteger(const QString& key, std::int64_t v) { setValue(key, v); }
    bool setReal(const QString& key, double v) { return setValue(key, v); }
    void setData(const QString& key, const QByteArray& v) { setValue(key, v); }

    // Called whenever a change could not be written to disk. The value still holds for this run;
    // what was stored before stays as it was.
    void setWriteFailureHandler(StorageFailureHandler handler);

protected:
    virtual void storeValue(const QString& key, const DefaultsValue& value) = 0;
    // For stores that write somewhere: call without holding a lock the handler might need.
    void reportWriteFailure(const StorageFailure& failure) const;

private:
    template <typename T>
    std::optional<T> typed(const QString& key) const
    {
        const auto stored = value(key);
        if (stored && std::holds_alternative<T>(*stored))
            return std::get<T>(*stored);
        return std::nullopt;
    }

    mutable std::mutex m_handlerMutex;
    StorageFailureHandler m_writeFailureHandler;
};

} // namespace quillsay
