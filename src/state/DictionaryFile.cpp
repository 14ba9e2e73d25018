/*
 * Writes entries in the plain text format and reads such text back, one entry per line. A
 * DictionaryChecker seeded with the existing entries checks each line, so clashes with the
 * dictionary and with earlier lines are refused under the line's number.
 */
#include "state/DictionaryFile.h"

namespace quillsay {

QString dictionaryFileText(const QList<DictionaryEntry>& entries)
{
    QString text = QStringLiteral("# Quillsay dictionary: \"written\", \"written | sounds like\" or \"spoken -> written\", "
                                  "one per line\n");
    for (const DictionaryEntry& entry : entries) {
        if (entry.kind == DictionaryEntry::Kind::replacement)
            text += entry.soundsLike + QStringLiteral(" -> ") + entry.written;
        else if (entry.soundsLike.isEmpty())
            text += entry.written;
        else
            text += entry.written + QStringLiteral(" | ") + entry.soundsLike;
        text += QLatin1Char('\n');
    }
    return text;
}

DictionaryImport readDictionaryFile(const QString& text, const QList<DictionaryEntry>& existing)
{
    DictionaryImport result;
    DictionaryChecker checker(existing);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // Drops the carriage return of a Windows line ending, so CRLF files read like LF ones.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        // Each entry text is checked as it stands, so a tab inside it is refused as on the page.
        DictionaryEntry entry;
        // The arrow is looked for first, so a line holding both "->" and "|" becomes a
        // replacement, and the checker then refuses the part that contains "|"; "quill say ->
        // Quillsay" gives spoken "quill say" and written "Quillsay".
        if (const qsizetype arrow = line.indexOf(QStringLiteral("->")); arrow >= 0) {
            entry.kind = DictionaryEntry::Kind::replacement;
            entry.soundsLike = line.left(arrow).trimmed();
            entry.written = line.mid(arrow + 2).trimmed();
        } else if (const qsizetype bar = line.indexOf(QLatin1Char('|')); bar >= 0) {
            entry.written = line.left(bar).trimmed();
            entry.soundsLike = line.mid(bar + 1).trimmed();
            // An empty part after "|" would pass as a word without sounds-like, so it is refused
            // here rather than silently dropped.
            if (entry.soundsLike.isEmpty()) {
                result.refused.push_back({int(i + 1), QStringLiteral("Nothing follows “|”: leave it out, or say how the word sounds after it.")});
                continue;
            }
        } else {
            entry.written = trimmed;
        }
        if (const auto reason = checker.refusal(entry)) {
            result.refused.push_back({int(i + 1), *reason});
            continue;
        }
        // The checker takes only normalised entries, so the entry is normalised before it is taken
        // and added.
        entry = normalised(entry);
        checker.take(entry);
        result.added.push_back(entry);
    }
    return result;
}

} // namespace quillsay
