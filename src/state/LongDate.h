#pragma once

#include <QString>

#include <cstdint>

namespace quillsay {

// A date in the locale's long style without the time ("March 14, 2025" in en_US), in the local
// time zone; CLDR patterns through ICU, as the desktop's date formats differ from them.
QString longDateText(std::int64_t secondsSince1970, const QString& localeIdentifier);

} // namespace quillsay
