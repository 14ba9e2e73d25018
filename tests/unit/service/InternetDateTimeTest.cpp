/*
 * Pins down two functions. parseInternetDateTime accepts only extended-format date-times with at
 * least one fraction digit and a Z or ±hh:mm zone, and yields whole UTC seconds since the epoch.
 * formatInternetDateTime writes UTC with exactly three millisecond digits. The round-trip and
 * carry tests check, for their chosen values, that the writer's text reads back through the
 * parser.
 */
#include "service/InternetDateTime.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

TEST(InternetDateTime, ReadsOnlyDateTimesWithFractionalSeconds)
{
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    // Offsets are subtracted to reach UTC: 10:26:53.589+01:00 and 04:56:53.589-04:30 both equal
    // 09:26:53Z. Fractions are cut toward zero, so half a second before the epoch reads as 0, not
    // -1.
    const Case cases[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"2025-03-14T09:26:53.589Z", 1741944413},
        {"2025-03-14T09:26:53.9Z", 1741944413},             // truncated, not rounded
        {"2025-03-14T09:26:53.123456789Z", 1741944413},     // any number of fraction digits
        {"2025-03-14T10:26:53.589+01:00", 1741944413},      // offsets move to UTC
        {"2025-03-14T04:56:53.589-04:30", 1741944413},
        {"2024-02-29T23:59:59.999Z", 1709251199},           // leap day
        {"1969-12-31T23:59:59.500Z", 0},                    // toward zero before 1970
        {"1969-12-31T23:59:59.000Z", -1},
        {"2025-03-14T09:26:53Z", std::nullopt},             // no fraction
        {"2025-03-14T09:26:53.Z", std::nullopt},            // empty fraction
        {"2025-03-14T09:26:53.589", std::nullopt},          // no zone
        {"2025-03-14 09:26:53.589Z", std::nullopt},         // space instead of T
        {"2025-03-14T09:26:53.589+0100", std::nullopt},     // offset without colon
        {"20250314T092653.589Z", std::nullopt},             // basic format
        {"2025-02-30T00:00:00.000Z", std::nullopt},         // no such day
        {"2025-13-01T00:00:00.000Z", std::nullopt},
        {"2025-03-14T24:00:00.000Z", std::nullopt},
        {"2025-03-14T09:26:53.589Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseInternetDateTime(c.text), c.seconds) << c.text;
}

TEST(InternetDateTime, WrittenTextReadsBack)
{
    for (std::int64_t seconds : {std::int64_t{0}, std::int64_t{1741944413}, std::int64_t{4102444799}, std::int64_t{-86401}}) {
        const std::string text = formatInternetDateTime(seconds, 250);
        // Ten date characters, T, eight time characters, a point, three digits and Z make 24.
        EXPECT_EQ(text.size(), 24u) << text;
        // -86401 s plus 250 ms is -86400.75 s, which the parser truncates toward zero to -86400;
        // that is why negative inputs expect one more.
        EXPECT_EQ(parseInternetDateTime(text), seconds < 0 ? seconds + 1 : seconds) << text;
    }
    // Milliseconds are zero-padded to three digits, so 7 prints as .007.
    EXPECT_EQ(formatInternetDateTime(1741944413, 7), "2025-03-14T09:26:53.007Z");
}

// Instants before 1970 and millisecond parts outside 0-999 still print as a valid date-time.
TEST(InternetDateTime, MillisecondsCarryIntoTheSeconds)
{
    const struct {
        std::int64_t seconds;
        int milliseconds;
        const char* text;
    } cases[] = {
        {0, -5, "1969-12-31T23:59:59.995Z"},
        {-1, 500, "1969-12-31T23:59:59.500Z"},
        {0, -500, "1969-12-31T23:59:59.500Z"},
        {-86400, -1, "1969-12-30T23:59:59.999Z"},
        {10, 1500, "1970-01-01T00:00:11.500Z"},
        {0, -1000, "1969-12-31T23:59:59.000Z"},
    };
    // Out-of-range milliseconds borrow or carry into the seconds: 0 s and -5 ms becomes -1 s plus
    // 995 ms, and 10 s and 1500 ms becomes 11 s plus 500 ms.
    for (const auto& c : cases)
        EXPECT_EQ(formatInternetDateTime(c.seconds, c.milliseconds), c.text) << c.seconds << " s " << c.milliseconds << " ms";
}

} // namespace
} // namespace quillsay
