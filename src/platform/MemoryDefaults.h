#pragma once

#include "platform/SettingsStore.h"

#include <QHash>

namespace quillsay {

// A defaults store that lives only in memory: for unit tests and for code that must not persist.
class MemoryDefaults final : public SettingsStore {
public:
    std::optional<DefaultsValue> value(const QString& key) const override
    {
        auto it = m_values.constFind(key);
        if (it == m_values.constEnd())
            return std::nullopt;
        return *it;
    }
    void remove(const QString& key) override { m_values.remove(key); }

private:
    void storeValue(const QString& key, const DefaultsValue& value) override { m_values.insert(key, value); }

    QHash<QString, DefaultsValue> m_values;
};

} // namespace quillsay
