#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillsay {

// Where the service, its web pages and the partner's authorize page live. Development points
// everything at the local machine, where quillsay-server answers.
struct ServiceOrigins {
    std::string serviceBaseURL;
    std::string webBaseURL;
    std::string partnerAuthorizeURL;
    std::string analyticsBaseURL;
    bool operator==(const ServiceOrigins&) const = default;
};

// True when the value of the "ENVIRONMENT" variable, lower-cased, is "development".
bool isDevelopmentValue(std::optional<std::string_view> environmentValue);

ServiceOrigins developmentOrigins();

// True for an absolute "https://" URL with a host (any letter case in the scheme), the only kind a
// production origin may be replaced with: the password and the bearer token travel to it.
bool isAbsoluteHttpsURL(std::string_view url);
ServiceOrigins defaultProductionOrigins();

// The production origins are deployment values the app may read from its settings. They must be
// given before the first use of the functions below; later calls have no effect, because the
// origins are chosen once per process.
void setProductionOrigins(ServiceOrigins origins);

// Chosen once per process, at first use, from the "ENVIRONMENT" variable.
bool isDevelopmentEnvironment();
const ServiceOrigins& currentOrigins();
const std::string& serviceBaseURL();
const std::string& webBaseURL();

// webBaseURL + path, followed by "?accessToken=" and the token as stored when one is given.
std::string authenticatedWebURL(std::string_view path, const std::optional<std::string>& accessToken);

} // namespace quillsay
