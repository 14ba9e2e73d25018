/*
 * Keeps the dictionary in memory and in the settings. Each edit builds a new list and checks it by
 * the dictionary rules. It then sets the list, signalling only on a real change, and writes it
 * back together with the stored elements this version could not read.
 */
#include "state/DictionaryStore.h"

#include "platform/SettingsStore.h"
#include "state/SettingsKeys.h"

#include <cstdio>

namespace quillsay {

DictionaryStore::DictionaryStore(SettingsStore& defaults, QObject* parent) : QObject(parent), m_defaults(defaults) {}

void DictionaryStore::loadDictionary()
{
    const auto data = m_defaults.data(settingsKey::dictionaryEntries);
    const auto stored = data ? decodeDictionary(*data) : std::nullopt;
    // Stored data that is not a JSON array leaves the dictionary empty with no unreadable
    // elements, so the next store overwrites it.
    if (data && !stored)
        std::fprintf(stderr, "⚠️ The stored dictionary is not a JSON array; it is replaced at the next change\n");
    m_unreadableDictionaryEntries = stored ? stored->unreadable : QList<QByteArray>{};
    if (!m_unreadableDictionaryEntries.isEmpty())
        std::fprintf(stderr, "⚠️ %lld dictionary entries cannot be used by this version; they are kept as they are\n",
                     static_cast<long long>(m_unreadableDictionaryEntries.size()));
    setDictionaryEntries(stored ? stored->entries : QList<DictionaryEntry>{});
}

void DictionaryStore::setDictionaryEntries(const QList<DictionaryEntry>& entries)
{
    if (m_dictionaryEntries == entries)
        return;
    m_dictionaryEntries = entries;
    emit dictionaryEntriesChanged();
}

void DictionaryStore::storeDictionary(const QList<DictionaryEntry>& entries)
{
    setDictionaryEntries(entries);
    m_defaults.setData(settingsKey::dictionaryEntries, encodeDictionary({entries, m_unreadableDictionaryEntries}));
}

std::optional<QString> DictionaryStore::addDictionaryEntry(const DictionaryEntry& entry)
{
    // The entry is checked against every current entry, and the copy that is stored is normalised.
    if (auto refused = dictionaryRefusal(entry, m_dictionaryEntries))
        return refused;
    QList<DictionaryEntry> entries = m_dictionaryEntries;
    entries.push_back(normalised(entry));
    storeDictionary(entries);
    return std::nullopt;
}

std::optional<QString> DictionaryStore::changeDictionaryEntry(qsizetype index, const DictionaryEntry& entry)
{
    if (index < 0 || index >= m_dictionaryEntries.size())
        return QStringLiteral("That entry is no longer in the dictionary.");
    QList<DictionaryEntry> entries = m_dictionaryEntries;
    // The old entry is removed before the check, so an edit that keeps its own text does not clash
    // with itself; the new entry goes back at the same index.
    entries.removeAt(index);
    if (auto refused = dictionaryRefusal(entry, entries))
        return refused;
    entries.insert(index, normalised(entry));
    storeDictionary(entries);
    return std::nullopt;
}

void DictionaryStore::removeDictionaryEntry(qsizetype index)
{
    // An index out of range is ignored without a message.
    if (index < 0 || index >= m_dictionaryEntries.size())
        return;
    QList<DictionaryEntry> entries = m_dictionaryEntries;
    entries.removeAt(index);
    storeDictionary(entries);
}

DictionaryImport DictionaryStore::importDictionary(const QString& fileText)
{
    DictionaryImport imported = readDictionaryFile(fileText, m_dictionaryEntries);
    // Nothing is written when no line was taken; taken entries go after the existing ones.
    if (imported.added.isEmpty())
        return imported;
    const QList<DictionaryEntry> entries = m_dictionaryEntries + imported.added;
    storeDictionary(entries);
    return imported;
}

} // namespace quillsay
