// The catalogue's property rules and the delivery schedule's arithmetic.

#include "analytics/PropertyValues.h"
#include "platform/MemoryDefaults.h"
#include "support/ScopedEnvironment.h"
#include "analytics/AnalyticsService.h"
#include "analytics/Delivery.h"
#include "state/AnalyticsProperties.h"
#include "state/Collaborators.h"

#include <gtest/gtest.h>

namespace quillsay::analytics {
namespace {

using quillsay::networkErrorProperties;
using quillsay::useSuccessProperties;

// One text with the word count and the character count expected for it.
struct TextCase {
    const char* name;
    QString text;
    std::int64_t words;
    std::int64_t characters;
};

TEST(UseSuccessProperties, CountWordsAtSpacesAndCharactersAsGraphemes)
{
    // Words are split only at U+0020 spaces: tab, newline and no-break space do not separate, so
    // "one\ttwo\nthree four" is 2 words. Characters are grapheme clusters: a base letter plus a
    // combining accent is 1, two regional indicators are 1, and a sequence joined by zero-width
    // joiners is 1. So "go " followed by a flag gives 4.
    const TextCase cases[] = {
        {"empty", QString(), 0, 0},
        {"only spaces", QStringLiteral("   "), 0, 3},
        {"two spaces between", QStringLiteral("hello  world"), 2, 12},
        {"leading and trailing", QStringLiteral(" a b "), 2, 5},
        {"tab and newline are no separators", QStringLiteral("one\ttwo\nthree four"), 2, 18},
        {"no-break space is no separator", QStringLiteral("a\u00a0b c"), 2, 5},
        {"accent as combining mark", QStringLiteral("e\u0301te"), 1, 3},
        {"flag emoji is one character", QStringLiteral("go \U0001F1E9\U0001F1EA"), 2, 4},
        {"family emoji is one character", QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1, 1},
    };
    for (const TextCase& c : cases) {
        // The three numbers of the usage response reappear as period_words_used,
        // period_words_limit and lifetime_words_used.
        const auto properties = toJson(useSuccessProperties(c.text, UsageStatsResponse{"", "", 120, 2000, 99999}));
        EXPECT_EQ(properties["word_count"], c.words) << c.name;
        EXPECT_EQ(properties["text_length"], c.characters) << c.name;
        EXPECT_EQ(properties["period_words_used"], 120) << c.name;
        EXPECT_EQ(properties["period_words_limit"], 2000) << c.name;
        EXPECT_EQ(properties["lifetime_words_used"], 99999) << c.name;
        // Every property must be a JSON integer, not a float or a string.
        for (const auto& [name, value] : properties.items())
            EXPECT_TRUE(value.is_number_integer()) << c.name << " " << name;
    }
}

TEST(NetworkErrorProperties, HoldWhatIsGivenAndNothingElse)
{
    // Absent values add no key at all, so giving neither yields an empty object.
    EXPECT_EQ(toJson(networkErrorProperties(std::nullopt, std::nullopt)), nlohmann::json::object());
    EXPECT_EQ(toJson(networkErrorProperties(502, std::nullopt)), (nlohmann::json{{"status_code", 502}}));
    EXPECT_EQ(toJson(networkErrorProperties(std::nullopt, QStringLiteral("The request timed out."))),
              (nlohmann::json{{"error_description", "The request timed out."}}));
    EXPECT_TRUE(toJson(networkErrorProperties(502, std::nullopt))["status_code"].is_number_integer());
}

// A recorder that implements only the four basic operations still sends the catalogue's events.
TEST(AnalyticsRecorderDefaults, SendTheCatalogueEventsThroughTrack)
{
    // Only track and three other basic operations are overridden. trackNetworkError and
    // trackUseSuccess come from the base and must reach track with their catalogue names and
    // properties.
    struct Recorder final : AnalyticsRecorder {
        void track(const QString& event, const QVariantMap& properties) override { calls.emplace_back(event, properties); }
        void trackSettingChanged(const QString&, bool) override {}
        void trackSettingsView(const QString&, const QString&) override {}
        void identifyUser(const UserResponse&) override {}
        std::vector<std::pair<QString, QVariantMap>> calls;
    } recorder;
    recorder.trackNetworkError(404, std::nullopt);
    recorder.trackUseSuccess(QStringLiteral("two words"), UsageStatsResponse{"", "", 1, 2, 3});
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].first, QStringLiteral("App Network Error"));
    EXPECT_EQ(toJson(recorder.calls[0].second), (nlohmann::json{{"status_code", 404}}));
    EXPECT_EQ(recorder.calls[1].first, QStringLiteral("App Use Success"));
    EXPECT_EQ(toJson(recorder.calls[1].second)["word_count"], 2);
}

TEST(PropertyValues, KeepTheirTypes)
{
    // 1 << 40 does not fit in 32 bits, so the "big" entry checks that 64-bit integers keep their
    // value. 2.5 checks that doubles stay floats.
    const QVariantMap map{{QStringLiteral("text"), QStringLiteral("Microphone")},
                          {QStringLiteral("flag"), true},
                          {QStringLiteral("count"), 3},
                          {QStringLiteral("big"), qint64(1) << 40},
                          {QStringLiteral("seconds"), 2.5}};
    const nlohmann::json json = toJson(map);
    EXPECT_TRUE(json["text"].is_string());
    EXPECT_TRUE(json["flag"].is_boolean());
    EXPECT_TRUE(json["count"].is_number_integer());
    EXPECT_EQ(json["big"], std::int64_t(1) << 40);
    EXPECT_TRUE(json["seconds"].is_number_float());
    EXPECT_EQ(json["seconds"], 2.5);
}

TEST(RetryDelay, GrowsFromTheSecondFailureWithinItsBounds)
{
    struct Case {
        int failures;
        double retryAfter;
        int jitter;
        double expected;
    };
    // From these cases: before a second failure the result is just the header, and jitter is
    // ignored. From two failures on, it is 2^(failures−1)·60 plus the jitter, clamped to 600, and
    // a longer header wins. For example, 5 failures give 960, clamped to 600; 40 failures with
    // jitter 29 also give 600; a header of 1800 beats 600.
    const Case cases[] = {
        {0, 0, 29, 0},       // success without header: no wait
        {0, 30, 0, 30},      // success with header: the header
        {1, 0, 29, 0},       // one failure: no back-off yet
        {1, 900, 0, 900},    // one failure with header
        {2, 0, 0, 120},      // 2^1·60
        {2, 0, 29, 149},     // plus the jitter
        {3, 0, 5, 245},      // 2^2·60 + 5
        {4, 0, 0, 480},      // 2^3·60
        {5, 0, 0, 600},      // 960 clamped to 600
        {40, 0, 29, 600},    // many failures stay finite and clamped
        {2, 90, 0, 120},     // header shorter than the back-off
        {5, 1800, 0, 1800},  // header longer than the clamp wins
    };
    for (const Case& c : cases)
        EXPECT_EQ(retryDelaySeconds(c.failures, c.retryAfter, c.jitter), c.expected)
            << c.failures << " failures, header " << c.retryAfter;
}

TEST(RetryDelay, RetryAfterIsReadAsSeconds)
{
    // Only a plain non-negative count of seconds, with surrounding spaces allowed, is read. The
    // date form, negatives, "nan" and empty text all give 0.
    EXPECT_EQ(parseRetryAfter("120"), 120);
    EXPECT_EQ(parseRetryAfter(" 7 "), 7);
    EXPECT_EQ(parseRetryAfter(""), 0);
    EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2026 07:28:00 GMT"), 0);
    EXPECT_EQ(parseRetryAfter("-5"), 0);
    EXPECT_EQ(parseRetryAfter("nan"), 0);
}

TEST(AnalyticsSettings, TokensMustBeLettersAndDigits)
{
    // Besides the letters-and-digits rule, the 200-character token shows there is also a length
    // limit.
    EXPECT_TRUE(isUsableToken(kProductionToken));
    EXPECT_TRUE(isUsableToken(kDevelopmentToken));
    EXPECT_FALSE(isUsableToken(""));
    EXPECT_FALSE(isUsableToken("abc; DROP TABLE x"));
    EXPECT_FALSE(isUsableToken("abc_def"));
    EXPECT_FALSE(isUsableToken(std::string(200, 'a')));
}

// The tests run in production mode (no ENVIRONMENT), as the app does by default.
TEST(AnalyticsSettings, TokensAndServerComeFromSettingsAndEnvironmentWhenUsable)
{
    // Both variables are cleared for the whole test so values from the outer environment cannot
    // leak in. Each block sets its own URL.
    ScopedEnvironment noToken("QUILLSAY_ANALYTICS_TOKEN", std::nullopt);
    ScopedEnvironment noInterval("QUILLSAY_ANALYTICS_FLUSH_INTERVAL", std::nullopt);
    {
        ScopedEnvironment url("QUILLSAY_ANALYTICS_URL", std::nullopt);
        MemoryDefaults settings;
        AnalyticsConfiguration configuration;
        // With nothing set, the configuration keeps the built-in tokens, an empty production URL
        // and a 60-second interval.
        applySettings(configuration, settings);
        EXPECT_EQ(configuration.productionToken, kProductionToken);
        EXPECT_EQ(configuration.developmentToken, kDevelopmentToken);
        EXPECT_TRUE(configuration.productionServerURL.empty());
        EXPECT_EQ(configuration.flushIntervalSeconds, 60);
    }
    {
        ScopedEnvironment url("QUILLSAY_ANALYTICS_URL", QByteArray("http://plain.example/analytics"));
        // The interval is read as a fraction, so 0.5 seconds survives as a double.
        ScopedEnvironment interval("QUILLSAY_ANALYTICS_FLUSH_INTERVAL", QByteArray("0.5"));
        MemoryDefaults settings;
        settings.setString(QStringLiteral("settings.analyticsProductionToken"), QStringLiteral("abc123"));
        settings.setString(QStringLiteral("settings.analyticsDevelopmentToken"), QStringLiteral("x_y;"));
        AnalyticsConfiguration configuration;
        ::testing::internal::CaptureStderr();
        // A usable settings token replaces the built-in one. An unusable one keeps the built-in
        // value, and an http URL is refused for production; each produces a warning naming its key
        // or variable.
        applySettings(configuration, settings);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(configuration.productionToken, "abc123");
        EXPECT_EQ(configuration.developmentToken, kDevelopmentToken); // not letters and digits
        EXPECT_TRUE(configuration.productionServerURL.empty());     // production takes https only
        EXPECT_EQ(configuration.flushIntervalSeconds, 0.5);
        EXPECT_NE(warnings.find("settings.analyticsDevelopmentToken"), std::string::npos) << warnings;
        EXPECT_NE(warnings.find("QUILLSAY_ANALYTICS_URL"), std::string::npos) << warnings;
    }
    {
        ScopedEnvironment url("QUILLSAY_ANALYTICS_URL", QByteArray("https://events.example.org/ingest"));
        // A usable environment token takes precedence over the settings token, and an https URL is
        // accepted.
        ScopedEnvironment token("QUILLSAY_ANALYTICS_TOKEN", QByteArray("fromEnvironment1"));
        MemoryDefaults settings;
        settings.setString(QStringLiteral("settings.analyticsProductionToken"), QStringLiteral("abc123"));
        AnalyticsConfiguration configuration;
        applySettings(configuration, settings);
        EXPECT_EQ(configuration.productionServerURL, "https://events.example.org/ingest");
        EXPECT_EQ(configuration.productionToken, "fromEnvironment1");
    }
}

} // namespace
} // namespace quillsay::analytics
