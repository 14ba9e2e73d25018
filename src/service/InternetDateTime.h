#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillsay {

// Reads an RFC 3339 date-time whose fractional seconds are mandatory, for example
// "2025-03-14T09:26:53.589Z" or "2025-03-14T10:26:53.5+01:00", and gives the whole seconds since
// 1970-01-01 UTC, truncated toward zero. Any other text, including one without a fraction, gives
// no date.
std::optional<std::int64_t> parseInternetDateTime(std::string_view text);

// Writes seconds and milliseconds since 1970 in UTC as "yyyy-MM-ddTHH:mm:ss.SSSZ". The instant is
// secondsSince1970 + milliseconds / 1000, so (0, -500) and (-1, 500) both print 1969-12-31T23:59:59.500Z.
std::string formatInternetDateTime(std::int64_t secondsSince1970, int milliseconds = 0);

} // namespace quillsay
