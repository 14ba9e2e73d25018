/*
 * Checks, normalises and stores dictionary entries. Each text of an entry is checked by
 * textRefusal, and a DictionaryChecker then looks for clashes with the entries already taken,
 * which it holds in two case-folded hashes: one for words, one for replacements. The stored form
 * is a JSON array. Decoding runs every element through the same checker in order, so an element
 * that clashes with an earlier one, or is not already normalised, is kept aside as raw JSON and
 * written back unchanged after the usable entries. The upload form drops the kind and sends the
 * written text with an optional soundsLike.
 */
#include "state/Dictionary.h"

#include <nlohmann/json.hpp>

#include <QLocale>

namespace quillsay {
namespace {

bool isControl(QChar c)
{
    // Line and paragraph separators count as control characters too, since they break a line as a
    // newline does.
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line
        || category == QChar::Separator_Paragraph;
}

bool hasLetterOrDigit(const QString& text)
{
    for (QChar c : text)
        if (c.isLetterOrNumber())
            return true;
    return false;
}

QString quoted(const QString& text) { return QStringLiteral("“%1”").arg(text); }

// Why one text of an entry cannot be used, checked as typed (a tab or line break is refused, not
// turned into a space) and as normalised.
std::optional<QString> textRefusal(const QString& what, const QString& raw, const QString& text)
{
    // The raw text is scanned first because simplified() would turn a tab or line break into a
    // space and hide it; the later checks use the normalised text, so the limit of 100 characters
    // counts the text after trimming.
    for (QChar c : raw)
        if (isControl(c))
            return what + QStringLiteral(" contains a control character (a line break, tab or similar); type it on one line.");
    if (text.isEmpty())
        return what + QStringLiteral(" is empty.");
    if (text.size() > dictionaryLimit::characters)
        return what + QStringLiteral(" is %1 characters long; an entry holds at most %2.")
                          .arg(text.size())
                          .arg(dictionaryLimit::characters);
    // Punctuation alone, such as "..." or "--", is refused here.
    if (!hasLetterOrDigit(text))
        return what + QStringLiteral(" %1 has no letters or digits, so there is nothing to say or hear.").arg(quoted(text));
    // The dictionary file separates the parts of a line with these.
    if (text.contains(QLatin1Char('|')) || text.contains(QStringLiteral("->")))
        return what + QStringLiteral(" %1 contains “|” or “->”, which the dictionary file uses between the parts of an entry.")
                          .arg(quoted(text));
    return std::nullopt;
}

QString kindValue(DictionaryEntry::Kind kind)
{
    return kind == DictionaryEntry::Kind::replacement ? QStringLiteral("replacement") : QStringLiteral("word");
}

// Reads one stored element. It gives nothing when the element is not an object, lacks a string
// kind or written, has a soundsLike that is not a string, or names a kind other than "word" or
// "replacement", so the caller keeps it as unreadable.
std::optional<DictionaryEntry> entryFrom(const nlohmann::json& object)
{
    if (!object.is_object())
        return std::nullopt;
    const auto kind = object.find("kind");
    const auto written = object.find("written");
    const auto soundsLike = object.find("soundsLike");
    if (kind == object.end() || !kind->is_string() || written == object.end() || !written->is_string())
        return std::nullopt;
    if (soundsLike != object.end() && !soundsLike->is_string())
        return std::nullopt;
    // The default kind is word, so only "replacement" needs setting.
    DictionaryEntry entry;
    const std::string kindText = kind->get<std::string>();
    if (kindText == "replacement")
        entry.kind = DictionaryEntry::Kind::replacement;
    else if (kindText != "word")
        return std::nullopt;
    entry.written = QString::fromStdString(written->get<std::string>());
    if (soundsLike != object.end())
        entry.soundsLike = QString::fromStdString(soundsLike->get<std::string>());
    return entry;
}

} // namespace

DictionaryEntry normalised(const DictionaryEntry& entry)
{
    return DictionaryEntry{entry.kind, entry.written.simplified(), entry.soundsLike.simplified()};
}

DictionaryChecker::DictionaryChecker(const QList<DictionaryEntry>& taken)
{
    for (const DictionaryEntry& entry : taken)
        take(entry);
}

std::optional<QString> DictionaryChecker::refusal(const DictionaryEntry& entry) const
{
    // Clashes are looked up by the normalised texts, so "  quill   say " and "quill say" are one
    // spoken form.
    const DictionaryEntry clean = normalised(entry);
    const bool replacement = entry.kind == DictionaryEntry::Kind::replacement;
    if (replacement) {
        if (auto refused = textRefusal(QStringLiteral("The spoken form"), entry.soundsLike, clean.soundsLike))
            return refused;
    }
    if (auto refused = textRefusal(QStringLiteral("The written form"), entry.written, clean.written))
        return refused;
    // A word's sounds-like is optional, so an empty one passes; a replacement's spoken form was
    // checked above and may not be empty.
    if (!replacement && !clean.soundsLike.isEmpty()) {
        if (auto refused = textRefusal(QStringLiteral("“Sounds like”"), entry.soundsLike, clean.soundsLike))
            return refused;
    }
    // The comparison is case-sensitive, so replacing "quill" by "Quill" is allowed as a change of
    // case.
    if (replacement && clean.soundsLike == clean.written)
        return QStringLiteral("The spoken and the written form are the same, so there is nothing to replace.");

    // Replacements match what was said whatever its case, so two for one spoken form clash; two
    // words differing only in case would be one word to the recogniser.
    if (replacement) {
        const auto other = m_replacements.constFind(clean.soundsLike.toCaseFolded());
        if (other != m_replacements.cend())
            return QStringLiteral("%1 is already replaced by %2.").arg(quoted(other->soundsLike), quoted(other->written));
    } else {
        const auto other = m_words.constFind(clean.written.toCaseFolded());
        if (other != m_words.cend())
            return QStringLiteral("%1 is already in the dictionary.").arg(quoted(other->written));
    }
    // The size limit is checked last, so a clash is still reported when the dictionary is full;
    // the English locale prints the limit as "5,000".
    if (m_count >= dictionaryLimit::entries)
        return QStringLiteral("The dictionary is full: it holds at most %1 entries.")
            .arg(QLocale(QLocale::English).toString(dictionaryLimit::entries));
    return std::nullopt;
}

void DictionaryChecker::take(const DictionaryEntry& entry)
{
    // The keys are the ones refusal looks up, so the entry is expected normalised; m_count grows
    // with every call.
    if (entry.kind == DictionaryEntry::Kind::replacement)
        m_replacements.insert(entry.soundsLike.toCaseFolded(), entry);
    else
        m_words.insert(entry.written.toCaseFolded(), entry);
    ++m_count;
}

std::optional<QString> dictionaryRefusal(const DictionaryEntry& entry, const QList<DictionaryEntry>& others)
{
    // A fresh checker is built from the others on each call, so one check costs a pass over the
    // whole list.
    return DictionaryChecker(others).refusal(entry);
}

QByteArray encodeDictionary(const QList<DictionaryEntry>& entries) { return encodeDictionary(StoredDictionary{entries, {}}); }

QByteArray encodeDictionary(const StoredDictionary& stored)
{
    QList<QByteArray> elements;
    for (const DictionaryEntry& entry : stored.entries) {
        // ordered_json keeps the keys in the order kind, written, soundsLike.
        nlohmann::ordered_json object;
        object["kind"] = kindValue(entry.kind).toStdString();
        object["written"] = entry.written.toStdString();
        if (!entry.soundsLike.isEmpty())
            object["soundsLike"] = entry.soundsLike.toStdString();
        elements.push_back(QByteArray::fromStdString(object.dump()));
    }
    // The unreadable elements are already JSON text, so they are joined in as they stand after the
    // usable entries; with no elements at all the result is "[]".
    elements.append(stored.unreadable);
    return '[' + elements.join(',') + ']';
}

std::optional<StoredDictionary> decodeDictionary(const QByteArray& data)
{
    // With exceptions off, text that is not JSON yields a discarded value instead of throwing.
    const auto json = nlohmann::json::parse(data.constBegin(), data.constEnd(), nullptr, false);
    if (json.is_discarded() || !json.is_array())
        return std::nullopt;
    StoredDictionary stored;
    DictionaryChecker checker;
    for (const nlohmann::json& element : json) {
        // An entry counts only when the page would have taken it: the same rules, against the ones before it.
        const auto entry = entryFrom(element);
        // An entry that is not already normalised, that clashes with an earlier one, or that comes
        // after 5,000 usable ones is kept as raw JSON rather than repaired or dropped.
        if (entry && normalised(*entry) == *entry && !checker.refusal(*entry)) {
            stored.entries.push_back(*entry);
            checker.take(*entry);
        } else {
            stored.unreadable.push_back(QByteArray::fromStdString(element.dump()));
        }
    }
    return stored;
}

std::string dictionaryUploadJson(const QList<DictionaryEntry>& entries)
{
    // The kind is not sent: "quill say -> Quillsay" goes as {"text":"Quillsay","soundsLike":"quill
    // say"}.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const DictionaryEntry& entry : entries) {
        nlohmann::ordered_json object;
        object["text"] = entry.written.toStdString();
        if (!entry.soundsLike.isEmpty())
            object["soundsLike"] = entry.soundsLike.toStdString();
        array.push_back(std::move(object));
    }
    return array.dump();
}

} // namespace quillsay
