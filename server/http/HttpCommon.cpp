#include "http/HttpCommon.h"

#include "http/RequestLog.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace quillsay::server {
namespace {

using Clock = std::chrono::steady_clock;

// httplib serves a whole request on one pool thread, so the start time can live there.
thread_local Clock::time_point requestStart;

// httplib's default also sets SO_REUSEPORT, which lets a second server take a port that is
// already in use without any error.
void reuseAddressOnly(socket_t socket)
{
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

} // namespace

void configureListener(httplib::Server& server, const ListenerSettings& settings, const ServerOptions& options)
{
    const std::size_t threads = options.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_socket_options(reuseAddressOnly);
    // httplib writes headers and body separately: without this, Nagle's algorithm and the
    // client's delayed acknowledgement hold every keep-alive answer back by about 40 ms.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(options.readTimeoutSeconds, 0);
    server.set_write_timeout(options.readTimeoutSeconds, 0);
    server.set_keep_alive_timeout(options.readTimeoutSeconds);
    server.set_keep_alive_max_count(1000);
    // httplib reads (and discards) a body over this limit and answers 413, so the client still
    // gets the answer. The API's other routes check their own smaller limit once the body is in.
    server.set_payload_max_length(settings.acceptsUploads ? options.maxUploadBytes : kMaxSmallBodyBytes);

    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        requestStart = Clock::now();
        // Refused before the body is read, so the connection cannot be reused: close it.
        if (request.has_header("Transfer-Encoding")) {
            response.set_header("Connection", "close");
            respondText(response, 411, "A Content-Length is required; chunked bodies are not accepted.\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A compressed body could inflate far beyond the limits, and the app never sends one.
        if (request.has_header("Content-Encoding")) {
            response.set_header("Connection", "close");
            respondText(response, 415, "Compressed request bodies are not accepted.\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto fill = settings.fillErrorBody;
    server.set_error_handler(httplib::Server::Handler([fill](const httplib::Request& request, httplib::Response& response) {
        if (response.body.empty() && fill)
            fill(request, response);
    }));

    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "quillsay-server: request failed: %s\n", what.c_str());
        respondJsonError(response, 500, "Internal server error");
    });

    if (options.requestLog) {
        const std::string name = settings.name;
        server.set_logger([name](const httplib::Request& request, const httplib::Response& response) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requestStart);
            writeRequestLog({name, request.method, request.path, response.status, request.body.size(),
                             response.body.size(), elapsed});
        });
    }
}

std::optional<int> bindListener(httplib::Server& server, const std::string& address, int port)
{
    if (port == 0) {
        const int bound = server.bind_to_any_port(address);
        return bound > 0 ? std::optional<int>(bound) : std::nullopt;
    }
    return server.bind_to_port(address, port) ? std::optional<int>(port) : std::nullopt;
}

bool refuseLargeBody(const httplib::Request& request, httplib::Response& response)
{
    if (request.body.size() <= kMaxSmallBodyBytes)
        return false;
    respondJsonError(response, 413, "The request body is too large");
    return true;
}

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
    response.set_content(std::move(page), "text/html; charset=utf-8");
}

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
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Server Error" : "Client Error";
    }
}

void respondJsonError(httplib::Response& response, int status, std::string_view message)
{
    const nlohmann::json body{{"statusCode", status}, {"message", message}, {"error", reasonPhrase(status)}};
    respondJson(response, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> bearerToken(const httplib::Request& request)
{
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        return std::nullopt;
    return header.substr(scheme.size());
}

std::string parameter(const httplib::Request& request, const char* name)
{
    return request.has_param(name) ? request.get_param_value(name) : std::string();
}

std::optional<std::string> multipartText(const httplib::Request& request, const char* name)
{
    if (!request.has_file(name))
        return std::nullopt;
    return request.get_file_value(name).content;
}

std::string percentEncode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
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
