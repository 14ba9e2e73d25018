#pragma once

#include "platform/SettingsStore.h"

#include <QHash>

#include <mutex>
#include <string>

namespace quillsay::desktop {

// The settings of one suite as a JSON document, rewritten atomically on every change. Strings,
// Booleans, integers and reals are stored as the JSON types themselves (a real always carries a
// decimal point); data is stored as {"data": "<base64>"}. Members of any other shape (written by
// another version of Quillsay, or by hand) are kept byte for byte through every rewrite.
// A file that cannot be parsed, or is far larger than any settings Quillsay writes, is moved aside
// and the store starts empty; a file that cannot be read at all is never overwritten: the store
// then runs on defaults in memory. A write that fails (a full disk, a read-only folder) leaves the
// previous file as it was and is reported through the write-failure handler. The file and its
// folder are owner-only: they hold the history and the e-mail address.
class JsonDefaultsStore final : public SettingsStore {
public:
    explicit JsonDefaultsStore(const QString& filePath);

    // A hundred long dictations take a few megabytes; a file far beyond that was not written by
    // Quillsay, and parsing it would take seconds and hundreds of megabytes.
    static constexpr qint64 maxFileSize = 8 * 1024 * 1024;

    // The file of a suite in the configuration folder; the empty name is the standard suite.
    static QString suitePath(const QString& suiteName = {});

    std::optional<DefaultsValue> value(const QString& key) const override;
    void remove(const QString& key) override;

    QString filePath() const { return m_filePath; }
    // Where an unparsable file was moved at load time; empty when the file was fine or absent.
    QString setAsidePath() const { return m_setAsidePath; }
    // True when the file exists but could not be read: changes then stay in memory.
    bool isReadOnly() const { return m_readOnly; }

private:
    void storeValue(const QString& key, const DefaultsValue& value) override;
    void load();
    void setAside(const char* why);
    // Writes every value; the failure to report once the lock is released, if it did not work.
    std::optional<StorageFailure> save() const;

    QString m_filePath;
    QString m_setAsidePath;
    bool m_readOnly = false;
    QString m_readError; // why the file could not be read, when m_readOnly
    mutable std::mutex m_mutex;
    QHash<QString, DefaultsValue> m_values;
    QHash<QString, std::string> m_unknownMembers; // key → the member's value exactly as it was in the file
};

} // namespace quillsay::desktop
