// The dictionary's rules: which entries are refused and why, the replacements applied to an
// answer, the text file of import and export, and the stored form.

#include "state/Dictionary.h"
#include "state/DictionaryFile.h"
#include "state/Replacements.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

using Kind = DictionaryEntry::Kind;

// Builds a plain word entry; the optional second argument becomes its sounds-like form.
DictionaryEntry word(const QString& written, const QString& soundsLike = {}) { return {Kind::word, written, soundsLike}; }
// The arguments come spoken first, written second, but the entry stores written before spoken. A
// replacement therefore keeps its spoken form in the sounds-like field, as the stored JSON further
// down shows.
DictionaryEntry replacement(const QString& spoken, const QString& written) { return {Kind::replacement, written, spoken}; }

TEST(DictionaryRules, RefusedEntriesSaySentencesWhy)
{
    // The dictionary each case is checked against: one word and one replacement, used to show how
    // duplicates are found.
    const QList<DictionaryEntry> taken = {word(QStringLiteral("Quillsay")),
                                          replacement(QStringLiteral("pie torch"), QStringLiteral("PyTorch"))};
    // Duplicates are found regardless of case, and for spoken forms also with runs of spaces
    // collapsed, so Pie  Torch clashes with pie torch. A word equal to another replacement's
    // written form is still accepted. Length is counted in characters, with 100 allowed and 101
    // refused. Tab, escape and the Unicode line separator all count as control characters.
    const struct {
        const char* name;
        DictionaryEntry entry;
        const char* refusal; // a part of the sentence; empty: taken
    } cases[] = {
        {"a name", word(QStringLiteral("Siobhan"), QStringLiteral("shivawn")), ""},
        {"a phrase, its spaces made one", word(QStringLiteral("  New   York  ")), ""},
        {"a replacement", replacement(QStringLiteral("quill say"), QStringLiteral("Quillsay")), ""},
        {"a word that is also another replacement's result", word(QStringLiteral("PyTorch")), ""},
        {"a hundred characters", word(QString(100, QLatin1Char('a'))), ""},
        {"empty", word(QStringLiteral("   ")), "The written form is empty."},
        {"a replacement without its spoken form", replacement(QString(), QStringLiteral("Quillsay")),
         "The spoken form is empty."},
        {"only punctuation", word(QStringLiteral("?!…—")), "has no letters or digits"},
        {"punctuation as sounds-like", word(QStringLiteral("Zoë"), QStringLiteral("--")), "has no letters or digits"},
        {"a thousand characters", word(QString(1000, QLatin1Char('a'))), "is 1000 characters long; an entry holds at most 100."},
        {"a hundred and one characters", word(QString(101, QLatin1Char('a'))), "at most 100"},
        {"a line break", word(QStringLiteral("two\nlines")), "contains a control character"},
        {"a tab in the spoken form", replacement(QStringLiteral("quill\tsay"), QStringLiteral("Quillsay")),
         "The spoken form contains a control character"},
        {"an escape", word(QStringLiteral("bad\x1b[2J")), "contains a control character"},
        {"a line separator", word(QStringLiteral("a\u2028b")), "contains a control character"},
        {"the file's separator", word(QStringLiteral("a|b")), "contains “|” or “->”"},
        {"a duplicate in another case", word(QStringLiteral("QUILLSAY")), "“Quillsay” is already in the dictionary."},
        {"a spoken form already replaced", replacement(QStringLiteral("Pie  Torch"), QStringLiteral("Pytorch")),
         "“pie torch” is already replaced by “PyTorch”."},
        {"nothing to replace", replacement(QStringLiteral("Quillsay"), QStringLiteral("Quillsay")), "nothing to replace"},
    };
    // Each refusal is matched by containment only, so a case needs to give just the distinguishing
    // part of the sentence.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = dictionaryRefusal(c.entry, taken);
        // An empty C string marks a case that must be accepted. The message after EXPECT_FALSE is
        // built only when the assertion fails, and that is exactly when the optional holds a
        // refusal to dereference.
        if (*c.refusal == '\0')
            EXPECT_FALSE(refusal) << refusal->toStdString();
        else
            EXPECT_TRUE(refusal && refusal->contains(QString::fromUtf8(c.refusal))) << (refusal ? refusal->toStdString() : "taken");
    }
}

// Fills the dictionary to the limit through the incremental checker, which remembers each entry
// handed to take. The same entries are kept as a list so that the one-shot function can be asked
// about one entry past the limit.
TEST(DictionaryRules, FiveThousandEntriesAndNoMore)
{
    QList<DictionaryEntry> entries;
    DictionaryChecker checker;
    for (int i = 0; i < dictionaryLimit::entries; ++i) {
        const DictionaryEntry entry = word(QStringLiteral("name%1").arg(i));
        // For each entry, refusal is asked before take. ASSERT stops at the first refused index
        // instead of reporting thousands of failures.
        ASSERT_FALSE(checker.refusal(entry)) << i;
        checker.take(entry);
        entries.push_back(entry);
    }
    const auto refusal = dictionaryRefusal(word(QStringLiteral("one more")), entries);
    ASSERT_TRUE(refusal);
    // The full-dictionary refusal is compared whole, including the thousands separator in the
    // limit.
    EXPECT_EQ(*refusal, QStringLiteral("The dictionary is full: it holds at most 5,000 entries."));
}

TEST(Replacements, WholeWordsAnyCaseSentenceStartsAndTheLongestForm)
{
    // Two spoken forms share a prefix, so the longest-match rule is exercised. Some forms contain
    // non-ASCII letters, and the word entry's sounds-like must never act as a replacement.
    const QList<DictionaryEntry> entries = {
        replacement(QStringLiteral("quill say"), QStringLiteral("Quillsay")),
        replacement(QStringLiteral("pie torch"), QStringLiteral("PyTorch")),
        replacement(QStringLiteral("eye phone"), QStringLiteral("iPhone")),
        replacement(QStringLiteral("eye phone pro"), QStringLiteral("iPhone Pro")),
        replacement(QStringLiteral("cafe"), QStringLiteral("café")),
        replacement(QStringLiteral("don"), QStringLiteral("Dawn")),
        replacement(QStringLiteral("über mann"), QStringLiteral("Übermann")),
        word(QStringLiteral("quill"), QStringLiteral("quilt")), // words are never replacements
    };
    // Matches are whole words in any case, and any whitespace between spoken words, line breaks
    // included, still matches. The written form is inserted as stored, except at a sentence start,
    // where its first letter is upper-cased. That happens only when the spoken text there began
    // with a capital, which is why Eye phone becomes IPhone but eye phone stays iPhone. An
    // apostrophe binds to the word, so neither don't nor don's matches don.
    const struct {
        const char* name;
        const char* text;
        const char* expected;
    } cases[] = {
        {"mid-sentence", "I use quill say daily", "I use Quillsay daily"},
        {"any case", "I use QUILL SAY daily", "I use Quillsay daily"},
        {"capital mid-sentence keeps the written form", "I use Eye Phone and Pie Torch daily", "I use iPhone and PyTorch daily"},
        {"sentence start capital", "Eye phone is here. Eye phone again", "IPhone is here. IPhone again"},
        {"sentence start in lower case stays as written", "eye phone is here", "iPhone is here"},
        {"after a question and a quote", "Really? \"Pie torch\" works", "Really? \"PyTorch\" works"},
        {"after a line break", "Done\nQuill say rocks", "Done\nQuillsay rocks"},
        {"punctuation next to the word", "(quill say), pie torch! quill say.", "(Quillsay), PyTorch! Quillsay."},
        {"line break between the words", "quill\nsay", "Quillsay"},
        {"not inside a word", "quill sayings and pie torches", "quill sayings and pie torches"},
        {"not after letters", "squill say", "squill say"},
        {"the longer form wins", "my eye phone pro broke", "my iPhone Pro broke"},
        {"the shorter one where the longer does not fit", "my eye phone programs", "my iPhone programs"},
        {"accented letters are letters", "cafeteria, café, cafe", "cafeteria, café, café"},
        {"an apostrophe joins a word", "don't call don", "don't call Dawn"},
        {"a possessive is not the word", "don's car", "don's car"},
        {"case-insensitive beyond ASCII", "the ÜBER MANN is", "the Übermann is"},
        {"nothing to do", "plain text", "plain text"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Results are compared as std::string, which gtest prints in full when a case fails.
        EXPECT_EQ(applyReplacements(QString::fromUtf8(c.text), entries).toStdString(), std::string(c.expected));
    }
}

// Import reads one entry per line. Lines starting with # and blank lines are skipped, and both
// CRLF and LF end a line. written | sounds-like makes a word and spoken -> written makes a
// replacement, with outer spaces trimmed and inner runs collapsed. Refused lines are numbered from
// one, with skipped lines still counted.
TEST(DictionaryFile, LinesBecomeEntriesAndRefusedLinesSayWhere)
{
    const QList<DictionaryEntry> existing = {word(QStringLiteral("Quillsay"))};
    const QString file = QStringLiteral("# my words\r\n"
                                        "Siobhan | shivawn\r\n"
                                        "\n"
                                        "  quill   say  ->  Quillsay \n"
                                        "quillsay\n"
                                        "?!\n"
                                        "Kubernetes\n"
                                        "Zoë |\n"
                                        "a\tb\n"
                                        "kubernetes\n");
    const DictionaryImport imported = readDictionaryFile(file, existing);
    const QList<DictionaryEntry> expected = {word(QStringLiteral("Siobhan"), QStringLiteral("shivawn")),
                                             replacement(QStringLiteral("quill say"), QStringLiteral("Quillsay")),
                                             word(QStringLiteral("Kubernetes"))};
    EXPECT_EQ(imported.added, expected);
    const std::vector<std::pair<int, const char*>> refused = {{5, "“Quillsay” is already in the dictionary."},
                                                              {6, "has no letters or digits"},
                                                              {8, "Nothing follows “|”"},
                                                              {9, "contains a control character"},
                                                              {10, "“Kubernetes” is already in the dictionary."}};
    ASSERT_EQ(imported.refused.size(), qsizetype(refused.size()));
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(imported.refused[qsizetype(i)].line, refused[i].first);
        EXPECT_TRUE(imported.refused[qsizetype(i)].reason.contains(QString::fromUtf8(refused[i].second)))
            << imported.refused[qsizetype(i)].reason.toStdString();
    }

    // What is exported imports again as the same entries.
    const QList<DictionaryEntry> all = existing + imported.added;
    // Export then import into an empty dictionary gives back the same entries in the same order,
    // and no line is refused.
    EXPECT_EQ(readDictionaryFile(dictionaryFileText(all), {}).added, all);
    EXPECT_TRUE(readDictionaryFile(dictionaryFileText(all), {}).refused.isEmpty());
}

TEST(DictionaryStorage, EntriesReadBackAndWhatThisVersionCannotUseIsKept)
{
    const QList<DictionaryEntry> entries = {word(QStringLiteral("Siobhan"), QStringLiteral("shivawn")),
                                            replacement(QStringLiteral("quill say"), QStringLiteral("Quillsay"))};
    // The stored form is a compact JSON array with members in the order kind, written, soundsLike.
    // A replacement's spoken form sits under soundsLike.
    const QByteArray data = encodeDictionary(entries);
    EXPECT_EQ(data, QByteArrayLiteral(R"([{"kind":"word","written":"Siobhan","soundsLike":"shivawn"},)"
                                      R"({"kind":"replacement","written":"Quillsay","soundsLike":"quill say"}])"));
    const auto read = decodeDictionary(data);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entries, entries);
    EXPECT_TRUE(read->unreadable.isEmpty());

    // Another version's kind, a broken entry and a duplicate: kept aside, written back unchanged.
    const QByteArray mixed = R"([{"kind":"word","written":"Zoë"},{"kind":"emoji","written":"x"},)"
                             R"({"kind":"word","written":"bad\u0007"},{"kind":"word","written":"zoë"}])";
    // Only the first of the four entries is usable. The unknown kind, the written form with a
    // control character, and the case-only duplicate of the first are all set aside as unreadable.
    const auto stored = decodeDictionary(mixed);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->entries, QList<DictionaryEntry>{word(QStringLiteral("Zoë"))});
    EXPECT_EQ(stored->unreadable.size(), 3);
    // Encoding the decoded result writes the unreadable entries back as well, so decoding again
    // yields the same usable and unreadable lists.
    const auto again = decodeDictionary(encodeDictionary(*stored));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries, stored->entries);
    EXPECT_EQ(again->unreadable, stored->unreadable);

    // A JSON object instead of an array is not a dictionary at all, so decoding gives no value
    // rather than an empty result.
    EXPECT_FALSE(decodeDictionary("{\"kind\":\"word\"}"));
}

TEST(DictionaryUpload, WordsAndReplacementsAsTextAndHowTheyAreSaid)
{
    // The upload form drops the kind: each entry becomes its written form as text, plus soundsLike
    // only when one is set. A replacement therefore sends its spoken form as soundsLike, and an
    // empty list uploads as an empty array.
    EXPECT_EQ(dictionaryUploadJson({word(QStringLiteral("Zoë")), word(QStringLiteral("Siobhan"), QStringLiteral("shivawn")),
                                    replacement(QStringLiteral("quill say"), QStringLiteral("Quillsay"))}),
              R"([{"text":"Zoë"},{"text":"Siobhan","soundsLike":"shivawn"},{"text":"Quillsay","soundsLike":"quill say"}])");
    EXPECT_EQ(dictionaryUploadJson({}), "[]");
}

} // namespace
} // namespace quillsay
