/*
 * Builds the property maps for analytics events and sends them through AnalyticsRecorder::track. A
 * successful use reports the text's size, in words and in user-perceived characters, next to the
 * usage counters. A network error reports whichever of the status code and the description is
 * known.
 */
#include "state/AnalyticsProperties.h"

#include "state/Collaborators.h"

#include <QTextBoundaryFinder>

namespace quillsay {

std::int64_t wordCount(const QString& text)
{
    // Only the space U+0020 separates words, and runs of spaces count once. Tabs and line breaks
    // do not split, so "a\tb c" counts 2.
    return QStringView(text).split(QChar(0x20), Qt::SkipEmptyParts).size();
}

std::int64_t characterCount(const QString& text)
{
    // Counts grapheme clusters, so "e" followed by a combining accent counts as one character.
    // Empty text gives 0, because the first step already reports no boundary.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::int64_t characters = 0;
    while (finder.toNextBoundary() > 0)
        ++characters;
    return characters;
}

QVariantMap useSuccessProperties(const QString& text, const UsageStatsResponse& usage)
{
    return {{QStringLiteral("text_length"), qint64(characterCount(text))},
            {QStringLiteral("word_count"), qint64(wordCount(text))},
            {QStringLiteral("period_words_used"), qint64(usage.period_words_used)},
            {QStringLiteral("period_words_limit"), qint64(usage.period_words_limit)},
            {QStringLiteral("lifetime_words_used"), qint64(usage.lifetime_words_used)}};
}

QVariantMap networkErrorProperties(std::optional<int> statusCode, const std::optional<QString>& errorDescription)
{
    QVariantMap properties;
    // Absent values are left out of the map rather than sent empty, so an error with neither value
    // gives an event with no properties.
    if (statusCode)
        properties.insert(QStringLiteral("status_code"), *statusCode);
    if (errorDescription)
        properties.insert(QStringLiteral("error_description"), *errorDescription);
    return properties;
}

void AnalyticsRecorder::trackNetworkError(std::optional<int> statusCode, const std::optional<QString>& errorDescription)
{
    track(QStringLiteral("App Network Error"), networkErrorProperties(statusCode, errorDescription));
}

void AnalyticsRecorder::trackUseSuccess(const QString& text, const UsageStatsResponse& usage)
{
    track(QStringLiteral("App Use Success"), useSuccessProperties(text, usage));
}

void AnalyticsRecorder::reset()
{
    // A recorder that keeps no identity has nothing to forget.
}

} // namespace quillsay
