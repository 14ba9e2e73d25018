#pragma once

#include "state/Dictionary.h"
#include "state/DictionaryFile.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace quillsay {

class SettingsStore;

// The user's dictionary: kept in the settings under "dictionary.entries", each change checked by
// the dictionary's rules and written at once. Lives on the main thread.
class DictionaryStore : public QObject {
    Q_OBJECT

public:
    explicit DictionaryStore(SettingsStore& defaults, QObject* parent = nullptr);

    const QList<DictionaryEntry>& dictionaryEntries() const { return m_dictionaryEntries; }
    void loadDictionary();
    // Adding or changing an entry gives the sentence why it was refused, or nothing when it was
    // stored.
    std::optional<QString> addDictionaryEntry(const DictionaryEntry& entry);
    std::optional<QString> changeDictionaryEntry(qsizetype index, const DictionaryEntry& entry);
    void removeDictionaryEntry(qsizetype index);
    // Adds the entries of a dictionary file that can be taken; says which lines could not.
    DictionaryImport importDictionary(const QString& fileText);

signals:
    void dictionaryEntriesChanged();

private:
    void setDictionaryEntries(const QList<DictionaryEntry>& entries);
    void storeDictionary(const QList<DictionaryEntry>& entries);

    SettingsStore& m_defaults;
    QList<DictionaryEntry> m_dictionaryEntries;
    // Stored entries this version cannot use, written back unchanged after the others.
    QList<QByteArray> m_unreadableDictionaryEntries;
};

} // namespace quillsay
