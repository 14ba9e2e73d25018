#include "state/Replacements.h"

#include <QRegularExpression>

#include <algorithm>

namespace quillsay {
namespace {

// One pattern for all spoken forms, the longest first: at any one place the alternation takes
// the first that matches, so the longest of overlapping forms wins.
QRegularExpression spokenForms(const QList<const DictionaryEntry*>& longestFirst)
{
    QStringList alternatives;
    for (const DictionaryEntry* entry : longestFirst) {
        QStringList words;
        for (const QString& word : entry->soundsLike.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            words << QRegularExpression::escape(word);
        alternatives << QStringLiteral("(%1)").arg(words.join(QStringLiteral("\\s+")));
    }
    const QString wordCharacter = QStringLiteral("[\\p{L}\\p{M}\\p{N}_]");
    const QString pattern = QStringLiteral("(?<!%1)(?<!%1['’])(?:%2)(?!%1)(?!['’]\\p{L})")
                                .arg(wordCharacter, alternatives.join(QLatin1Char('|')));
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption
                                           | QRegularExpression::UseUnicodePropertiesOption);
}

// Whether a match at this place starts a sentence: nothing but white space and opening quotes or
// brackets before it, back to the text's start, a line break or the end of a sentence.
bool startsSentence(const QString& text, qsizetype at)
{
    for (qsizetype i = at - 1; i >= 0; --i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\n'))
            return true;
        if (c.isSpace())
            continue;
        const QChar::Category category = c.category();
        if (category == QChar::Punctuation_Open || category == QChar::Punctuation_InitialQuote
            || c == QLatin1Char('"') || c == QLatin1Char('\''))
            continue;
        return c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?') || c == QChar(0x2026);
    }
    return true;
}

} // namespace

QString applyReplacements(const QString& text, const QList<DictionaryEntry>& entries)
{
    QList<const DictionaryEntry*> replacements;
    for (const DictionaryEntry& entry : entries)
        if (entry.kind == DictionaryEntry::Kind::replacement && !entry.soundsLike.isEmpty())
            replacements.push_back(&entry);
    if (replacements.isEmpty() || text.isEmpty())
        return text;
    std::stable_sort(replacements.begin(), replacements.end(), [](const DictionaryEntry* a, const DictionaryEntry* b) {
        return a->soundsLike.size() > b->soundsLike.size();
    });
    const QRegularExpression pattern = spokenForms(replacements);

    QString result;
    result.reserve(text.size());
    qsizetype copied = 0;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // The capture group that matched names the entry.
        int group = 1;
        while (group <= pattern.captureCount() && !match.hasCaptured(group))
            ++group;
        QString written = replacements[group - 1]->written;
        const qsizetype start = match.capturedStart();
        if (text[start].isUpper() && startsSentence(text, start) && !written.isEmpty())
            written[0] = written[0].toUpper();
        result += QStringView(text).mid(copied, start - copied);
        result += written;
        copied = match.capturedEnd();
    }
    result += QStringView(text).mid(copied);
    return result;
}

} // namespace quillsay
