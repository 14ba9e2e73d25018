/*
 * Converts between RFC 3339 text and whole seconds since 1970 in UTC with the std::chrono calendar
 * types. The parser checks a fixed-position layout with small helpers that read exact digit runs
 * and single separators, then a fraction of any length and a zone, and only then validates the
 * calendar date. The formatter folds seconds and milliseconds into one count before splitting it
 * into a date and a time of day.
 */
#include "service/InternetDateTime.h"

#include <chrono>
#include <cstdio>

namespace quillsay {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count)
{
    // Fails if the text is too short or any of the count characters is not an ASCII digit, so a
    // sign or a space is refused.
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!isDigit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool charAt(std::string_view text, std::size_t pos, char expected) { return pos < text.size() && text[pos] == expected; }

} // namespace

std::optional<std::int64_t> parseInternetDateTime(std::string_view text)
{
    using namespace std::chrono;

    // yyyy-MM-ddTHH:mm:ss.f+(Z|±hh:mm)
    const auto year = digits(text, 0, 4);
    // Each field is read at its fixed offset and the separators are checked afterwards, so
    // "2025/03/14T..." fails only at charAt.
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !charAt(text, 4, '-') || !charAt(text, 7, '-')
        || !charAt(text, 10, 'T') || !charAt(text, 13, ':') || !charAt(text, 16, ':') || !charAt(text, 19, '.'))
        return std::nullopt;

    std::size_t pos = 20;
    const std::size_t fractionStart = pos;
    bool fractionNonZero = false;
    // The fraction may have any number of digits; it is only tested for being non-zero and never
    // adds to the result.
    while (pos < text.size() && isDigit(text[pos])) {
        fractionNonZero = fractionNonZero || text[pos] != '0';
        ++pos;
    }
    // An empty fraction, or text that ends right after it with no zone, is refused.
    if (pos == fractionStart || pos >= text.size())
        return std::nullopt;

    int offsetSeconds = 0;
    if (text[pos] == 'Z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        const auto offsetHours = digits(text, pos + 1, 2);
        const auto offsetMinutes = digits(text, pos + 4, 2);
        if (!offsetHours || !offsetMinutes || !charAt(text, pos + 3, ':') || *offsetHours > 23 || *offsetMinutes > 59)
            return std::nullopt;
        // An offset ahead of UTC is subtracted: "10:26:53.5+01:00" gives offsetSeconds 3600 and
        // the same instant as 09:26:53Z.
        offsetSeconds = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // date.ok() refuses days like February 30; a second of 60 is refused as well, so leap seconds
    // do not parse.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;

    // sys_days counts days from 1970-01-01 and is negative before it. For "1969-12-31T23:59:59.5Z"
    // the sum is -1, which the step below turns into 0.
    std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400LL + *hour * 3600LL + *minute * 60LL
                           + *second - offsetSeconds;
    // Truncation toward zero: before 1970 a fraction moves the whole seconds up by one.
    if (seconds < 0 && fractionNonZero)
        seconds += 1;
    return seconds;
}

std::string formatInternetDateTime(std::int64_t secondsSince1970, int milliseconds)
{
    using namespace std::chrono;
    // Carry whole seconds out of the milliseconds, rounding toward the past, so that a negative or
    // oversized millisecond part still prints as a digit triple (before 1970 included).
    const std::int64_t totalMilliseconds = secondsSince1970 * 1000 + milliseconds;
    // Example (5, 1500): the total 6500 gives 6 seconds and 500 ms; (0, -1) gives the total -1,
    // then -1 seconds and 999 ms.
    secondsSince1970 = totalMilliseconds / 1000 - (totalMilliseconds % 1000 < 0 ? 1 : 0);
    milliseconds = static_cast<int>(totalMilliseconds - secondsSince1970 * 1000);
    // floor rounds toward the past, so a negative instant falls on the previous day and
    // secondOfDay stays within 0 to 86399.
    const auto dayNumber = static_cast<std::int64_t>(floor<days>(sys_seconds(seconds(secondsSince1970))).time_since_epoch().count());
    const year_month_day date{sys_days(days(dayNumber))};
    const std::int64_t secondOfDay = secondsSince1970 - dayNumber * 86400;
    // The usual output is 24 characters; the spare room takes a year of more than four digits or a
    // sign, and snprintf truncates rather than overruns.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60), milliseconds);
    return buffer;
}

} // namespace quillsay
