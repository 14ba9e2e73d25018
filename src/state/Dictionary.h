#pragma once

// The user's own vocabulary: words and names as they should be written, and replacements of a
// spoken form by a written one. Pure data and rules; nothing here touches the system.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <string>

namespace quillsay {

struct DictionaryEntry {
    enum class Kind { word, replacement };
    Kind kind = Kind::word;
    // The word or phrase as it should be written.
    QString written;
    // How it is said: optional for a word (a name the recogniser would spell otherwise), the spoken
    // form that is replaced for a replacement.
    QString soundsLike;

    bool operator==(const DictionaryEntry&) const = default;
};

namespace dictionaryLimit {
// More text than any word or name needs; a longer line is a paste gone wrong and would only bloat
// the service's language model.
inline constexpr qsizetype characters = 100;
inline constexpr qsizetype entries = 5000;
} // namespace dictionaryLimit

// The entry with each text trimmed and every run of white space made one space.
DictionaryEntry normalised(const DictionaryEntry& entry);

// Checks entries one after another against those already taken, so that loading or importing
// thousands of them does not compare each with every other.
class DictionaryChecker {
public:
    explicit DictionaryChecker(const QList<DictionaryEntry>& taken = {});
    // Why the entry cannot join those taken, in a sentence for the page; nothing when it can. The
    // entry is checked as normalised.
    std::optional<QString> refusal(const DictionaryEntry& entry) const;
    // Counts a normalised entry as taken.
    void take(const DictionaryEntry& entry);

private:
    QHash<QString, DictionaryEntry> m_words;        // by the case-folded written form
    QHash<QString, DictionaryEntry> m_replacements; // by the case-folded spoken form
    qsizetype m_count = 0;
};

// Why the entry cannot join the others (the entry it replaces, if any, left out of them).
std::optional<QString> dictionaryRefusal(const DictionaryEntry& entry, const QList<DictionaryEntry>& others);

// The stored form under "dictionary.entries": a JSON array of
// {"kind": "word" | "replacement", "written": …, "soundsLike": …}, "soundsLike" left out when empty.
QByteArray encodeDictionary(const QList<DictionaryEntry>& entries);

// What a stored array holds: the entries this version can use, in order, and the JSON of those
// it cannot (another version's kind, a hand-edited entry that breaks the rules), which a
// save keeps.
struct StoredDictionary {
    QList<DictionaryEntry> entries;
    QList<QByteArray> unreadable;
};
// Nothing when the data is not a JSON array.
std::optional<StoredDictionary> decodeDictionary(const QByteArray& data);
QByteArray encodeDictionary(const StoredDictionary& stored);

// The "dictionary" part of an upload to our own service: a JSON array of {"text": written} or
// {"text": written, "soundsLike": how it is said}, one per entry (a replacement's spoken form is
// how its written form sounds).
std::string dictionaryUploadJson(const QList<DictionaryEntry>& entries);

} // namespace quillsay
