#pragma once

// Set-up shared by the three listeners and small helpers for answers and request data.

#include "http/ServerOptions.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

struct ListenerSettings {
    std::string name;                    // for the request log
    // Gives an answer a body when the route left it empty (404s, httplib's own 400/413s, ...).
    std::function<void(const httplib::Request&, httplib::Response&)> fillErrorBody;
};

inline constexpr std::size_t kMaxSmallBodyBytes = 1024 * 1024;

void respondJson(httplib::Response& response, int status, std::string body);
void respondText(httplib::Response& response, int status, std::string text);
// Also forbids caching and framing.
void respondHtml(httplib::Response& response, int status, std::string page);
// {"statusCode": status, "message": message, "error": reason phrase}
void respondJsonError(httplib::Response& response, int status, std::string_view message);

std::string_view reasonPhrase(int status);

// Answers 429 with Retry-After when `wait` is not zero.
bool refuseWhileThrottled(httplib::Response& response, std::chrono::seconds wait);

// The token of an "Authorization: Bearer ..." header.
std::optional<std::string> bearerToken(const httplib::Request& request);

// A form or query value, empty when absent.
std::string parameter(const httplib::Request& request, const char* name);
// The value of a text part of a multipart body, when present.
std::optional<std::string> multipartText(const httplib::Request& request, const char* name);

// Percent-encodes a query value by RFC 3986 (everything but unreserved characters).
std::string percentEncode(std::string_view text);

} // namespace quillsay::server
