/*
 * Small helpers shared by the listeners. The respond functions set a status, a body and its
 * content type; JSON errors all share one shape built from reasonPhrase. The request helpers read
 * bearer tokens, form or query values and multipart text parts.
 */
#include "http/HttpCommon.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>

namespace quillsay::server {
void respondJson(httplib::Response& response, int status, std::string body)
{
    response.status = status;
    response.set_content(std::move(body), "application/json; charset=utf-8");
}

void respondText(httplib::Response& response, int status, std::string text)
{
    response.status = status;
    response.set_content(std::move(text), "text/plain; charset=utf-8");
}

void respondHtml(httplib::Response& response, int status, std::string page)
{
    response.status = status;
    // Pages carry tokens, codes and account details: nothing keeps a copy, and no other site may
    // frame them to steer a click.
    response.set_header("Cache-Control", "no-store");
    // Both the CSP directive and the older X-Frame-Options header are sent, so browsers that
    // honour only one of them still refuse framing.
    response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    response.set_header("X-Frame-Options", "DENY");
    response.set_content(std::move(page), "text/html; charset=utf-8");
}

// Codes not listed fall back by class: for example, 431 or 426 gives "Client Error" and 599 gives
// "Server Error".
std::string_view reasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status >= 500 ? "Server Error" : "Client Error";
    }
}

void respondJsonError(httplib::Response& response, int status, std::string_view message)
{
    const nlohmann::json body{{"statusCode", status}, {"message", message}, {"error", reasonPhrase(status)}};
    // The replace handler turns bytes that are not valid UTF-8 in the message into U+FFFD instead
    // of letting dump throw. A message echoing client input therefore still yields an error
    // answer.
    respondJson(response, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool refuseWhileThrottled(httplib::Response& response, std::chrono::seconds wait)
{
    // Zero or a negative wait means not throttled: nothing is written and the caller goes on.
    if (wait.count() <= 0)
        return false;
    response.set_header("Retry-After", std::to_string(wait.count()));
    // The header and the message carry the same whole seconds; a wait of 12 reads "try again in 12
    // seconds".
    respondJsonError(response, 429, "Too many failed sign-ins; try again in " + std::to_string(wait.count()) + " seconds");
    return true;
}

std::optional<std::string> bearerToken(const httplib::Request& request)
{
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The scheme is matched case-sensitively. A header of just "Bearer " gives no token rather
    // than an empty one, and the rest is returned untrimmed.
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    return header.substr(scheme.size());
}

std::string parameter(const httplib::Request& request, const char* name)
{
    // An absent parameter and one sent empty both come back as an empty string.
    return request.has_param(name) ? request.get_param_value(name) : std::string();
}

std::optional<std::string> multipartText(const httplib::Request& request, const char* name)
{
    if (!request.has_file(name))
        return std::nullopt;
    // Only the part's content is returned; its filename and content type are dropped.
    return request.get_file_value(name).content;
}

std::string percentEncode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Unreserved characters pass through and every other byte becomes %XX in upper-case hex.
        // For example, "a b/c" becomes "a%20b%2Fc", and each UTF-8 byte is encoded on its own.
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0f];
        }
    }
    return encoded;
}

} // namespace quillsay::server
