#include "service/Environment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace quillsay {
namespace {

struct Chosen {
    bool development = false;
    ServiceOrigins origins;
};

std::mutex& productionMutex()
{
    static std::mutex mutex;
    return mutex;
}

ServiceOrigins& configuredProduction()
{
    static ServiceOrigins origins = defaultProductionOrigins();
    return origins;
}

const Chosen& chosen()
{
    static const Chosen value = [] {
        const char* variable = std::getenv("ENVIRONMENT");
        Chosen result;
        result.development = isDevelopmentValue(variable ? std::optional<std::string_view>(variable) : std::nullopt);
        std::lock_guard lock(productionMutex());
        result.origins = result.development ? developmentOrigins() : configuredProduction();
        return result;
    }();
    return value;
}

} // namespace

bool isDevelopmentValue(std::optional<std::string_view> environmentValue)
{
    if (!environmentValue)
        return false;
    std::string lowered(*environmentValue);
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

void setProductionOrigins(ServiceOrigins origins)
{
    std::lock_guard lock(productionMutex());
    configuredProduction() = std::move(origins);
}

bool isDevelopmentEnvironment() { return chosen().development; }
const ServiceOrigins& currentOrigins() { return chosen().origins; }
const std::string& serviceBaseURL() { return chosen().origins.serviceBaseURL; }
const std::string& webBaseURL() { return chosen().origins.webBaseURL; }

std::string authenticatedWebURL(std::string_view path, const std::optional<std::string>& accessToken)
{
    std::string url = webBaseURL();
    url += path;
    if (accessToken) {
        url += "?accessToken=";
        url += *accessToken;
    }
    return url;
}

} // namespace quillsay
