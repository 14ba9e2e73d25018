/*
 * Formats a Unix time as the locale's long date through ICU; an empty string comes back when ICU
 * makes no formatter.
 */
#include "state/LongDate.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillsay {

QString longDateText(std::int64_t secondsSince1970, const QString& localeIdentifier)
{
    const icu::Locale locale(localeIdentifier.toUtf8().constData());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kLong, locale));
    if (!format)
        return {};
    icu::UnicodeString text;
    // ICU takes UDate as milliseconds since 1970, so 1,000 seconds becomes 1,000,000.0.
    format->format(static_cast<UDate>(secondsSince1970) * 1000.0, text);
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

} // namespace quillsay
