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

// The service outside development mode, as the user chose it: the hosted one, the service on
// this computer (quillsay-server started for the user) or a server of their own.
enum class ServiceChoice { hosted, thisComputer, server };

// The service on this computer: loopback only, on the ports of LocalServicePorts.h.
ServiceOrigins localServiceOrigins();

// True for "localhost", an IPv4 address in 127.0.0.0/8 and "::1" (with or without brackets).
bool isLoopbackHost(std::string_view host);

// The origins of a server given by one address: its API at the address, its web pages there too
// and its partner sign-in page and analytics ingestion under it, as a server behind one HTTPS
// address serves them. Without origins, problem says what is wrong with the address.
struct ServerAddressCheck {
    std::optional<ServiceOrigins> origins;
    std::string problem;
};
ServerAddressCheck checkServerAddress(std::string_view address);

// webBaseURL + path, followed by "?accessToken=" and the token as stored when one is given.
std::string authenticatedWebURL(std::string_view path, const std::optional<std::string>& accessToken);

} // namespace quillsay
