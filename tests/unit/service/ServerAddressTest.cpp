// The address of "A server": the password and every recording go there, so only https:// leaves
// this machine; and the origins the app derives from it.

#include "service/Environment.h"
#include "service/LocalServicePorts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

namespace quillsay {
namespace {

struct AddressCase {
    const char* address;
    const char* api;              // nullptr: refused
    const char* problemContains;  // for a refused one
};

// The case as the test's name shows it (the default prints the struct's bytes).
void PrintTo(const AddressCase& c, std::ostream* out) { *out << '"' << c.address << '"'; }

class ServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressTest, AcceptsHttpsAndLoopbackHttpOnly)
{
    const AddressCase& c = GetParam();
    const ServerAddressCheck check = checkServerAddress(c.address);
    if (c.api) {
        ASSERT_TRUE(check.origins) << c.address << ": " << check.problem;
        EXPECT_EQ(check.origins->serviceBaseURL, c.api);
        EXPECT_EQ(check.origins->webBaseURL, c.api);
        EXPECT_EQ(check.origins->partnerAuthorizeURL, std::string(c.api) + "/oauth/authorize");
        EXPECT_EQ(check.origins->analyticsBaseURL, std::string(c.api) + "/analytics");
        EXPECT_TRUE(check.problem.empty());
    } else {
        EXPECT_FALSE(check.origins) << c.address << " was accepted as " << check.origins->serviceBaseURL;
        EXPECT_NE(check.problem.find(c.problemContains), std::string::npos) << c.address << ": " << check.problem;
    }
}

constexpr const char* inTheClear = "Only https:// addresses are accepted for a server on another computer";

INSTANTIATE_TEST_SUITE_P(
    Addresses, ServerAddressTest,
    ::testing::Values(
        AddressCase{"https://quillsay.example.org", "https://quillsay.example.org", nullptr},
        AddressCase{"  https://quillsay.example.org:8443/ ", "https://quillsay.example.org:8443", nullptr},
        AddressCase{"https://example.org/quillsay/", "https://example.org/quillsay", nullptr},
        AddressCase{"http://127.0.0.1:3000", "http://127.0.0.1:3000", nullptr},
        AddressCase{"http://127.8.9.10:3000", "http://127.8.9.10:3000", nullptr},
        AddressCase{"http://localhost:3000", "http://localhost:3000", nullptr},
        AddressCase{"HTTP://LocalHost:3000", "HTTP://LocalHost:3000", nullptr},
        AddressCase{"http://[::1]:3000", "http://[::1]:3000", nullptr},
        AddressCase{"http://192.168.1.10:3000", nullptr, inTheClear},
        AddressCase{"http://quillsay.example.org", nullptr, inTheClear},
        AddressCase{"http://128.0.0.1", nullptr, inTheClear},
        AddressCase{"http://127.0.0.1.example.org", nullptr, inTheClear},
        AddressCase{"http://localhost.example.org", nullptr, inTheClear},
        AddressCase{"http://[::2]:3000", nullptr, inTheClear},
        AddressCase{"http://127.0.0.1@example.org", nullptr, "names no server"},
        AddressCase{"https://user@quillsay.example.org", nullptr, "names no server"},
        AddressCase{"quillsay.example.org", nullptr, "with https://"},
        AddressCase{"ftp://quillsay.example.org", nullptr, "with https://"},
        AddressCase{"https://", nullptr, "names no server"},
        AddressCase{"https://:443", nullptr, "names no server"},
        AddressCase{"https://example.org:99999", nullptr, "names no server"},
        AddressCase{"https://exa mple.org", nullptr, "spaces"},
        AddressCase{"https://example.org/?next=1", nullptr, "query"}));

TEST(LocalServiceOrigins, AreLoopbackOnTheirOwnPortsApartFromDevelopment)
{
    const ServiceOrigins local = localServiceOrigins();
    EXPECT_EQ(local.serviceBaseURL, "http://127.0.0.1:" + std::to_string(localservice::apiPort));
    EXPECT_EQ(local.webBaseURL, "http://127.0.0.1:" + std::to_string(localservice::webPort));
    EXPECT_EQ(local.partnerAuthorizeURL,
              "http://127.0.0.1:" + std::to_string(localservice::authorizePort) + "/oauth/authorize");
    EXPECT_EQ(local.analyticsBaseURL, local.serviceBaseURL + "/analytics");
    // An installed service and a development one can run side by side.
    for (int port : {localservice::apiPort, localservice::webPort, localservice::authorizePort}) {
        for (int development : {3000, 4200, 5410})
            EXPECT_NE(port, development);
    }
}

// A fixed port inside the range the system hands to outgoing connections can be held by any
// program's connection when the service starts, and the service then cannot listen.
TEST(LocalServiceOrigins, PortsAreOutsideTheRangeGivenToOutgoingConnections)
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (!(range >> low >> high))
        GTEST_SKIP() << "this system does not say which ports it gives outgoing connections";
    for (int port : {localservice::apiPort, localservice::webPort, localservice::authorizePort})
        EXPECT_TRUE(port < low || port > high) << port << " is in " << low << "-" << high;
}

} // namespace
} // namespace quillsay
