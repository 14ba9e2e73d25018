#pragma once

// Set-up shared by the three listeners and small helpers for answers and request data.

#include "http/ServerOptions.h"

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

struct ListenerSettings {
    std::string name;                    // for the request log
    bool acceptsUploads = false;         // bodies up to maxUploadBytes, else kMaxSmallBodyBytes
    // Gives an answer a body when the route left it empty (404s, httplib's own 400/413s, ...).
    std::function<void(const httplib::Request&, httplib::Response&)> fillErrorBody;
};

// Time-outs, thread pool, body limits, socket options, request log, error and exception
// handling: everything but the routes.
void configureListener(httplib::Server& server, const ListenerSettings& settings, const ServerOptions& options);

// Binds to the address and port (0: a free one). Gives the port bound, or nothing.
std::optional<int> bindListener(httplib::Server& server, const std::string& address, int port);

inline constexpr std::size_t kMaxSmallBodyBytes = 1024 * 1024;

// Answers 413 when a request outside the upload carries a body over kMaxSmallBodyBytes.
bool refuseLargeBody(const httplib::Request& request, httplib::Response& response);

void respondJson(httplib::Response& response, int status, std::string body);
void respondText(httplib::Response& response, int status, std::string text);
void respondHtml(httplib::Response& response, int status, std::string page);
// {"statusCode": status, "message": message, "error": reason phrase}
void respondJsonError(httplib::Response& response, int status, std::string_view message);

std::string_view reasonPhrase(int status);

// The token of an "Authorization: Bearer ..." header.
std::optional<std::string> bearerToken(const httplib::Request& request);

// A form or query value, empty when absent.
std::string parameter(const httplib::Request& request, const char* name);
// The value of a text part of a multipart body, when present.
std::optional<std::string> multipartText(const httplib::Request& request, const char* name);

// Percent-encodes a query value by RFC 3986 (everything but unreserved characters).
std::string percentEncode(std::string_view text);

} // namespace quillsay::server
