/*
 * Parses an endpoint URL by hand into origin and path, sorting the path into API base, operation
 * endpoint or the server's own endpoint, and reads a bearer key file after checking its permission
 * bits. Both throw std::invalid_argument with a message that names the option passed in and, for
 * the key, never its contents.
 */
#include "speech/ServerEndpoint.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quillsay::server {
namespace {

constexpr std::string_view kModelsPath = "/models";

} // namespace

ServerEndpoint serverEndpoint(const std::string& url, std::string_view operation, std::string_view urlOption,
                              std::string_view keyOption)
{
    const auto refuse = [&url, urlOption](const std::string& why) {
        return std::invalid_argument(std::string(urlOption) + " " + why + ", not \"" + url + "\"");
    };
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        throw refuse("needs an http:// or https:// URL");
    const std::string scheme = url.substr(0, schemeEnd);
    if (scheme != "http" && scheme != "https")
        throw refuse("needs an http:// or https:// URL");
    const std::size_t hostStart = schemeEnd + 3;
    // The host runs up to the first slash, question mark or hash after the scheme; with none,
    // pathStart is npos and the host is the rest of the URL.
    const std::size_t pathStart = url.find_first_of("/?#", hostStart);
    const std::string host = url.substr(hostStart, pathStart - hostStart);
    if (host.empty() || host.find('@') != std::string::npos)
        throw refuse("needs a host (and no user name or password in it: use " + std::string(keyOption) + ")");
    std::string path = pathStart == std::string::npos ? std::string() : url.substr(pathStart);
    if (path.find_first_of("?#") != std::string::npos)
        throw refuse("takes no query or fragment");
    // Trailing slashes go first, so ".../v1/" counts as a base and a lone "/" as no path at all.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    ServerEndpoint endpoint{scheme + "://" + host, path, {}, false};
    // For an empty path rfind gives npos, which plus one wraps to 0, so the segment is empty and
    // not a version.
    const std::string lastSegment = path.substr(path.rfind('/') + 1);
    const bool version = lastSegment.size() >= 2 && lastSegment[0] == 'v' &&
                         std::all_of(lastSegment.begin() + 1, lastSegment.end(), ::isdigit);
    // "/v1/audio/transcriptions" with operation "/audio/transcriptions" keeps its path and gets
    // modelsPath "/v1/models".
    if (path.ends_with(operation)) {
        endpoint.modelsPath = path.substr(0, path.size() - operation.size()) + std::string(kModelsPath);
    } else if (path.empty() || version) {
        endpoint.path = path + std::string(operation);
        endpoint.modelsPath = path + std::string(kModelsPath);
    } else {
        // Such as "/inference": path kept as given, modelsPath left empty.
        endpoint.serversOwnPath = true;
    }
    return endpoint;
}

std::string readKeyFile(const std::filesystem::path& file, std::string_view option)
{
    const std::string named = std::string(option) + " " + file.string();
    struct stat status {};
    // stat failing and anything but a regular file, such as a directory, are refused alike.
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::invalid_argument(named + " is not a readable file");
    // Any group or other bit counts, execute included: mode 0640 or 0601 is refused.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw std::invalid_argument(named + " has mode " + mode +
                                    ": a key file must be its owner's alone (chmod 600)");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::invalid_argument(named + " cannot be read");
    std::string key{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Trailing blanks go first, then leading ones; a blank or line break left inside then fails
    // the visible-character check, which is how a second line is refused.
    while (!key.empty() && isBlank(key.back()))
        key.pop_back();
    key.erase(key.begin(), std::find_if_not(key.begin(), key.end(), isBlank));
    if (key.empty())
        throw std::invalid_argument(named + " is empty");
    // It goes into a header line: anything but visible ASCII would break or smuggle headers.
    if (!std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        throw std::invalid_argument(named + " must hold one key: one line of visible characters without spaces");
    return key;
}

} // namespace quillsay::server
