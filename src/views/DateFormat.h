#pragma once

#include <QString>

#include <cstdint>

namespace quillsay {

// Dates as the user's locale writes them, in the CLDR styles (locale identifiers such as "en_US",
// "de_DE"; the time zone is the system's).
// Medium date without a time, for example "Jan 5, 2027".
QString formatMediumDate(std::int64_t secondsSince1970, const QString& localeIdentifier);
// Medium date with a short time, for example "Jan 5, 2027, 3:04 PM".
QString formatMediumDateShortTime(std::int64_t secondsSince1970, const QString& localeIdentifier);

} // namespace quillsay
