/*
 * Checks how production service origins are read from stored settings. An override of the service
 * base URL or the partner authorize URL is taken word for word only when it is an absolute https
 * URL with a host, no user part, and no spaces or line breaks. Anything else falls back to the
 * built-in origin. The web base URL always stays built in, and empty values or values of the wrong
 * kind leave the defaults whole.
 */
#include "state/ProductionOrigins.h"

#include "platform/MemoryDefaults.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

TEST(ProductionOrigins, OnlyAbsoluteHttpsOverridesAreTaken)
{
    const struct {
        const char* value;
        bool taken;
    } cases[] = {
        {"https://api.example.org", true},
        {"HTTPS://api.example.org:8443/base", true},
        {"https://[::1]:8443", true},
        {"http://api.example.org", false},
        {"api.example.org", false},
        {"https://", false},
        {"https:///path", false},
        {"https://user@evil.example", false},
        {"https://api.example.org/a b", false},
        {"https://api.example.org\n", false},
        {"ftp://api.example.org", false},
        {"//api.example.org", false},
        {"https://:443", false},
    };
    for (const auto& c : cases) {
        // Fresh defaults for each case, so a value taken in one case cannot carry over into the
        // next.
        MemoryDefaults defaults;
        defaults.setString(QStringLiteral("settings.productionServiceBaseURL"), QString::fromUtf8(c.value));
        defaults.setString(QStringLiteral("settings.productionPartnerAuthorizeURL"), QString::fromUtf8(c.value));
        const ServiceOrigins origins = productionOriginsFromSettings(defaults);
        const ServiceOrigins builtIn = defaultProductionOrigins();
        // A taken value is kept exactly as written, so the upper-case scheme, the port and the
        // path of the second case all survive unchanged.
        EXPECT_EQ(origins.serviceBaseURL, c.taken ? std::string(c.value) : builtIn.serviceBaseURL) << c.value;
        EXPECT_EQ(origins.partnerAuthorizeURL, c.taken ? std::string(c.value) : builtIn.partnerAuthorizeURL) << c.value;
        EXPECT_EQ(origins.webBaseURL, builtIn.webBaseURL);
    }
}

TEST(ProductionOrigins, WithoutOverridesTheBuiltInOnesStand)
{
    MemoryDefaults defaults;
    defaults.setString(QStringLiteral("settings.productionWebBaseURL"), QString());
    // Both an empty string and a value of the wrong kind are stored; the result must still equal
    // the built-in origins, field for field.
    defaults.setBoolean(QStringLiteral("settings.productionAnalyticsBaseURL"), true);
    EXPECT_EQ(productionOriginsFromSettings(defaults), defaultProductionOrigins());
}

} // namespace
} // namespace quillsay
