/*
 * Decides once per process which set of service addresses the app talks to, and checks the
 * addresses a user may type for a server of their own. chosen() reads ENVIRONMENT on its first
 * call and freezes either the development origins or whatever setProductionOrigins last stored;
 * both take the same mutex, so production values must be stored before any accessor first runs.
 * checkServerAddress turns one typed address into a full ServiceOrigins and refuses plain http
 * except for loopback hosts, which it recognises through isLoopbackHost and firstOctetOfIPv4. The
 * other functions build fixed origin sets, or URLs from the chosen web base.
 */
#include "service/Environment.h"

#include "service/LocalServicePorts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace quillsay {
namespace {

// Snapshot built once by chosen() and never changed afterwards, so the references the accessors
// return stay valid for the rest of the process.
struct Chosen {
    bool development = false;
    ServiceOrigins origins;
};

// A function-local static is initialised on first use, so the mutex exists whichever caller
// reaches it first, including code that runs during static initialisation.
std::mutex& productionMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Holds the production origins until chosen() copies them; a write after that copy changes this
// value but no longer reaches the snapshot. Both shown accesses hold productionMutex().
ServiceOrigins& configuredProduction()
{
    static ServiceOrigins origins = defaultProductionOrigins();
    return origins;
}

const Chosen& chosen()
{
    // The lambda runs once, on the first call of any accessor; later changes to ENVIRONMENT or to
    // the production origins are not seen. An unset variable counts as not development.
    static const Chosen value = [] {
        const char* variable = std::getenv("ENVIRONMENT");
        Chosen result;
        result.development = isDevelopmentValue(variable ? std::optional<std::string_view>(variable) : std::nullopt);
        // Held so the copy cannot interleave with a concurrent setProductionOrigins.
        std::lock_guard lock(productionMutex());
        result.origins = result.development ? developmentOrigins() : configuredProduction();
        return result;
    }();
    return value;
}

} // namespace

// Case-insensitive: "Development" and "DEVELOPMENT" both give true, while an unset variable, an
// empty value or "dev" give false.
bool isDevelopmentValue(std::optional<std::string_view> environmentValue)
{
    if (!environmentValue)
        return false;
    std::string lowered(*environmentValue);
    // The unsigned char parameter keeps std::tolower defined for bytes above 127.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "development";
}

bool isAbsoluteHttpsURL(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    }
    // Whitespace, control bytes, DEL and backslash anywhere in the URL are refused.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f || c == '\\')
            return false;
    }
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A user part ("https://host@elsewhere") hides where the request really goes.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return false;
    std::string_view host = authority;
    if (authority.front() != '[' && authority.rfind(':') != std::string_view::npos)
        host = authority.substr(0, authority.rfind(':'));
    return !host.empty();
}

ServiceOrigins developmentOrigins()
{
    return {"http://localhost:3000", "http://localhost:4200", "http://localhost:5410/oauth/authorize",
            "http://localhost:3000/analytics"};
}

ServiceOrigins defaultProductionOrigins()
{
    return {"https://api.quillsay.app", "https://quillsay.app", "https://driftnote.app/oauth/authorize",
            "https://events.quillsay.app"};
}

ServiceOrigins localServiceOrigins()
{
    // An address, not "localhost": the name may resolve to ::1 first, where the service does not
    // listen.
    const std::string host = "http://127.0.0.1:";
    // The analytics origin is the API origin plus "/analytics", so both follow apiPort.
    const std::string api = host + std::to_string(localservice::apiPort);
    return {api, host + std::to_string(localservice::webPort),
            host + std::to_string(localservice::authorizePort) + "/oauth/authorize", api + "/analytics"};
}

namespace {

// Byte-wise ASCII lower-casing, used for comparisons only; checkServerAddress builds its origins
// from the original text.
std::string lowered(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Four decimal parts of at most three digits, each up to 255.
std::optional<unsigned> firstOctetOfIPv4(std::string_view host)
{
    unsigned parts = 0;
    std::optional<unsigned> first;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view part = host.substr(start, end - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // At most three digits passed the test above, so stoul cannot overflow or throw here.
        const unsigned value = static_cast<unsigned>(std::stoul(std::string(part)));
        if (value > 255)
            return std::nullopt;
        if (!first)
            first = value;
        ++parts;
        start = end + 1;
    }
    return parts == 4 ? first : std::nullopt;
}

} // namespace

bool isLoopbackHost(std::string_view host)
{
    const std::string name = lowered(host);
    // "[::1]" is listed because checkServerAddress passes IPv6 hosts with their brackets.
    if (name == "localhost" || name == "::1" || name == "[::1]")
        return true;
    return firstOctetOfIPv4(name) == 127u;
}

ServerAddressCheck checkServerAddress(std::string_view address)
{
    // Only spaces and tabs are trimmed; any other whitespace remains and is refused by the
    // character scan below.
    while (!address.empty() && (address.front() == ' ' || address.front() == '\t'))
        address.remove_prefix(1);
    while (!address.empty() && (address.back() == ' ' || address.back() == '\t'))
        address.remove_suffix(1);
    ServerAddressCheck check;
    const std::string text = lowered(address);
    const bool https = text.rfind("https://", 0) == 0;
    const bool http = text.rfind("http://", 0) == 0;
    if (!https && !http) {
        check.problem = "Enter the server's address with https://, for example https://quillsay.example.org";
        return check;
    }
    for (unsigned char c : address) {
        if (c <= 0x20 || c == 0x7f || c == '\\') {
            check.problem = "The address cannot hold spaces or control characters";
            return check;
        }
    }
    std::string_view rest = address.substr(https ? 8 : 7);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // A path is allowed and kept in the base; only a query or fragment is refused.
    if (end != std::string_view::npos) {
        const std::string_view tail = rest.substr(end);
        if (tail.find_first_of("?#") != std::string_view::npos) {
            check.problem = "The address cannot hold a query or a fragment";
            return check;
        }
    }
    // A user part ("https://host@elsewhere") hides where the password would really go.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        check.problem = "The address names no server";
        return check;
    }
    std::string_view host = authority;
    std::string_view port;
    // Bracketed IPv6: "[::1]:8080" gives host "[::1]" and port "8080"; anything other than a colon
    // right after the bracket is refused.
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            check.problem = "The address names no server";
            return check;
        }
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                check.problem = "The address names no server";
                return check;
            }
            port = authority.substr(close + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // The digit and length tests run before stoul, so it only ever sees up to five digits; "99999"
    // passes them and then fails the 65535 limit.
    const bool portIsValid = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                             port.size() <= 5 && (port.empty() || std::stoul(std::string(port)) <= 65535);
    if (host.empty() || host == "[]" || !portIsValid) {
        check.problem = "The address names no server";
        return check;
    }
    // The password and every recording go to this address: in the clear only within this machine.
    if (http && !isLoopbackHost(host)) {
        check.problem = "Only https:// addresses are accepted for a server on another computer; plain http:// is "
                        "allowed for this computer only (localhost, 127.0.0.1, ::1)";
        return check;
    }
    std::string base(address);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    check.origins = ServiceOrigins{base, base, base + "/oauth/authorize", base + "/analytics"};
    return check;
}

// Has an effect only if called before chosen() first runs; afterwards the stored value changes but
// the snapshot does not.
void setProductionOrigins(ServiceOrigins origins)
{
    std::lock_guard lock(productionMutex());
    configuredProduction() = std::move(origins);
}

// Each accessor triggers the one-time choice if it has not happened yet; the returned references
// point into the static snapshot.
bool isDevelopmentEnvironment() { return chosen().development; }
const ServiceOrigins& currentOrigins() { return chosen().origins; }
const std::string& serviceBaseURL() { return chosen().origins.serviceBaseURL; }
const std::string& webBaseURL() { return chosen().origins.webBaseURL; }

std::string authenticatedWebURL(std::string_view path, const std::optional<std::string>& accessToken)
{
    std::string url = webBaseURL();
    url += path;
    // Without a token the result is simply the web base followed by the path.
    if (accessToken) {
        url += "?accessToken=";
        url += *accessToken;
    }
    return url;
}

} // namespace quillsay
