#pragma once

#include "platform/UserDefaults.h"

#include <QHash>

#include <mutex>

namespace quillsay::desktop {

// The settings of one suite as a JSON document, rewritten atomically on every change. Strings,
// Booleans, integers and reals are stored as the JSON types themselves (a real always carries a
// decimal point); data is stored as {"data": "<base64>"}. A file that cannot be read as such a
// document is moved aside and the store starts empty, so a damaged file never stops the app.
class JsonDefaultsStore final : public UserDefaults {
public:
    explicit JsonDefaultsStore(const QString& filePath);

    // The file of a suite in the configuration folder; the empty name is the standard suite.
    static QString suitePath(const QString& suiteName = {});

    std::optional<DefaultsValue> value(const QString& key) const override;
    void setValue(const QString& key, const DefaultsValue& value) override;
    void remove(const QString& key) override;

    QString filePath() const { return m_filePath; }
    // Where an unreadable file was moved at load time; empty when the file was fine or absent.
    QString setAsidePath() const { return m_setAsidePath; }

private:
    void load();
    void save() const;

    QString m_filePath;
    QString m_setAsidePath;
    mutable std::mutex m_mutex;
    QHash<QString, DefaultsValue> m_values;
};

} // namespace quillsay::desktop
