/*
 * Tests how the service picks its origins. isDevelopmentValue reads the variable's value,
 * developmentOrigins and defaultProductionOrigins give the two fixed sets, and the process-wide
 * choice is latched on first use. The last test expects CTest to run it once per ENVIRONMENT
 * value, with QUILLSAY_EXPECTED_ENVIRONMENT naming the expected answer. It restores ENVIRONMENT
 * before returning.
 */
#include "service/Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quillsay {
namespace {

TEST(EnvironmentValue, OnlyDevelopmentInAnyLetterCaseSelectsDevelopment)
{
    struct Case {
        std::optional<std::string_view> value;
        bool development;
    };
    // Only the exact word counts, in any letter case. Leading or trailing spaces, a shorter prefix
    // or an extra letter are rejected, and unset and empty both give false.
    const Case cases[] = {
        {"development", true}, {"Development", true}, {"DEVELOPMENT", true}, {"dEvElOpMeNt", true},
        {std::nullopt, false}, {"", false},           {"dev", false},        {"production", false},
        {" development", false}, {"development ", false}, {"developments", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isDevelopmentValue(c.value), c.development) << (c.value ? std::string(*c.value) : "<unset>");
}

TEST(EnvironmentValue, DevelopmentPointsEveryTargetAtTheLocalMachine)
{
    const ServiceOrigins dev = developmentOrigins();
    EXPECT_EQ(dev.serviceBaseURL, "http://localhost:3000");
    EXPECT_EQ(dev.webBaseURL, "http://localhost:4200");
    EXPECT_EQ(dev.partnerAuthorizeURL, "http://localhost:5410/oauth/authorize");
    // Only the scheme and host prefix are pinned for analytics; rfind at position 0 returns 0
    // exactly when the string starts with that text.
    EXPECT_EQ(dev.analyticsBaseURL.rfind("http://localhost:", 0), 0u);

    const ServiceOrigins prod = defaultProductionOrigins();
    for (const std::string& url : {prod.serviceBaseURL, prod.webBaseURL, prod.partnerAuthorizeURL, prod.analyticsBaseURL})
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
}

// Runs once per value of ENVIRONMENT, each in its own process (see CMakeLists.txt).
TEST(ProcessEnvironment, OriginsFollowTheVariableOfThisProcess)
{
    const char* expected = std::getenv("QUILLSAY_EXPECTED_ENVIRONMENT");
    if (!expected)
        GTEST_SKIP() << "run through CTest, which sets ENVIRONMENT for this process";

    const bool development = std::string(expected) == "development";
    // Production origins given before first use are the ones chosen; in development they are ignored.
    setProductionOrigins({"https://api.example.test", "https://web.example.test", "https://partner.example.test/oauth/authorize",
                          "https://events.example.test"});
    EXPECT_EQ(isDevelopmentEnvironment(), development);
    EXPECT_EQ(serviceBaseURL(), development ? "http://localhost:3000" : "https://api.example.test");
    EXPECT_EQ(webBaseURL(), development ? "http://localhost:4200" : "https://web.example.test");
    EXPECT_EQ(currentOrigins().partnerAuthorizeURL,
              development ? "http://localhost:5410/oauth/authorize" : "https://partner.example.test/oauth/authorize");

    // Chosen once: a later change of either input has no effect.
    const char* original = std::getenv("ENVIRONMENT");
    // Copied, because the string getenv returned may be overwritten by the setenv below.
    const std::optional<std::string> saved = original ? std::optional<std::string>(original) : std::nullopt;
    setenv("ENVIRONMENT", development ? "production" : "development", 1);
    setProductionOrigins(defaultProductionOrigins());
    // Both inputs were changed above, yet the answers still match the first read, so the choice is
    // made once per process.
    EXPECT_EQ(isDevelopmentEnvironment(), development);
    EXPECT_EQ(serviceBaseURL(), development ? "http://localhost:3000" : "https://api.example.test");

    // With no token, the path is appended to the web origin and no query is added.
    EXPECT_EQ(authenticatedWebURL("/upgrade", std::nullopt), webBaseURL() + "/upgrade");
    // The token is appended as stored, without percent-encoding.
    EXPECT_EQ(authenticatedWebURL("/dashboard", std::string("a+b/c")), webBaseURL() + "/dashboard?accessToken=a+b/c");

    // Restored so that any later test in this process sees the variable as it was.
    if (saved)
        setenv("ENVIRONMENT", saved->c_str(), 1);
    else
        unsetenv("ENVIRONMENT");
}

} // namespace
} // namespace quillsay
