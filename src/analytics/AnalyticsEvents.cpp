/*
 * Converts Qt property maps into JSON objects for records, and builds the properties of the
 * use-success and network-error events. The text measures are independent of each other: words
 * come from splitting at plain spaces, characters from grapheme boundaries.
 */
#include "analytics/AnalyticsEvents.h"

#include <QTextBoundaryFinder>

namespace quillsay::analytics {

using json = nlohmann::json;

json toJson(const QVariantMap& properties)
{
    json object = json::object();
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        const QVariant& value = it.value();
        const std::string name = it.key().toStdString();
        // Signed integer types become int64 and unsigned ones uint64, so a large unsigned value
        // keeps its value. Any other type, such as a date or a list, is stored as whatever text
        // QVariant::toString yields.
        switch (value.typeId()) {
        case QMetaType::Bool:
            object[name] = value.toBool();
            break;
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Long:
            object[name] = value.toLongLong();
            break;
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::ULong:
            object[name] = value.toULongLong();
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            object[name] = value.toDouble();
            break;
        default:
            object[name] = value.toString().toStdString();
            break;
        }
    }
    return object;
}

std::int64_t wordCount(const QString& text)
{
    std::int64_t words = 0;
    // Example: "a  b c" splits into "a", "", "b" and "c"; the empty piece is dropped, giving 3.
    // Tabs and newlines do not split, so "a\tb" counts as 1.
    for (const QStringView piece : QStringView(text).split(QChar(0x20), Qt::SkipEmptyParts)) {
        (void)piece;
        ++words;
    }
    return words;
}

std::int64_t characterCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::int64_t characters = 0;
    // Each boundary after position 0 closes one cluster, so "e" followed by a combining accent
    // counts 1. On empty text toNextBoundary returns -1 at once, giving 0.
    while (finder.toNextBoundary() > 0)
        ++characters;
    return characters;
}

json useSuccessProperties(const QString& text, const UsageStatsResponse& usage)
{
    return {{"text_length", characterCount(text)},
            {"word_count", wordCount(text)},
            {"period_words_used", usage.period_words_used},
            {"period_words_limit", usage.period_words_limit},
            {"lifetime_words_used", usage.lifetime_words_used}};
}

json networkErrorProperties(std::optional<int> statusCode, const std::optional<QString>& errorDescription)
{
    // A missing value is left out rather than written as null, so with neither given the object is
    // empty.
    json properties = json::object();
    if (statusCode)
        properties["status_code"] = *statusCode;
    if (errorDescription)
        properties["error_description"] = errorDescription->toStdString();
    return properties;
}

} // namespace quillsay::analytics
