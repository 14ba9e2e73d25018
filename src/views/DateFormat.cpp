/*
 * Formats a time, given as seconds since 1970, in a locale's medium date style, with or without a
 * short time. Both public functions use one ICU helper that picks the formatter from the styles.
 */
#include "views/DateFormat.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillsay {
namespace {

QString format(std::int64_t secondsSince1970, const QString& localeIdentifier, icu::DateFormat::EStyle dateStyle,
               icu::DateFormat::EStyle timeStyle)
{
    // Qt names locales "de_DE" and ICU reads the same form; "C" and "POSIX" mean no locale chosen.
    QString name = localeIdentifier;
    // An empty, "C" or "POSIX" locale becomes en_US, so output is always in some real locale's
    // style.
    if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX"))
        name = QStringLiteral("en_US");
    const icu::Locale locale(name.toUtf8().constData());
    // kNone as the time style selects a date-only formatter, which is how formatMediumDate drops
    // the time.
    std::unique_ptr<icu::DateFormat> formatter(
        timeStyle == icu::DateFormat::kNone ? icu::DateFormat::createDateInstance(dateStyle, locale)
                                            : icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, locale));
    // If ICU cannot create a formatter, the result is an empty string.
    if (!formatter)
        return {};
    icu::UnicodeString text;
    // ICU's UDate counts milliseconds as a double. For example, 1,700,000,000 seconds becomes
    // 1.7e12.
    formatter->format(static_cast<UDate>(secondsSince1970) * 1000.0, text);
    // UnicodeString holds UTF-16, the same unit as QChar, so its buffer and length are copied
    // straight into the QString.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

} // namespace

QString formatMediumDate(std::int64_t secondsSince1970, const QString& localeIdentifier)
{
    return format(secondsSince1970, localeIdentifier, icu::DateFormat::kMedium, icu::DateFormat::kNone);
}

QString formatMediumDateShortTime(std::int64_t secondsSince1970, const QString& localeIdentifier)
{
    return format(secondsSince1970, localeIdentifier, icu::DateFormat::kMedium, icu::DateFormat::kShort);
}

} // namespace quillsay
