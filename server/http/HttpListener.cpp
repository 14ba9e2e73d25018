/*
 * Connects libmicrohttpd's connection loop to routes written against httplib Request and Response
 * objects. On the first onRequest call, each request gets an Exchange that readHead fills and
 * checks against the route's limits. Body chunks are then appended, and dispatch parses form or
 * multipart bodies, suspends the connection and runs the route on the quick or slow WorkerPool.
 * The worker resumes the connection, the next onRequest call queues the answer, and onCompleted
 * frees the Exchange through finish, which first runs any whenSent callback and writes the log.
 * WebSocket routes get a 101 and run their stream on the slow pool. m_running counts work held by
 * workers so stop can wait for it.
 */
#include "http/HttpListener.h"

#include "http/MultipartBody.h"
#include "http/PeerOwner.h"
#include "http/RequestLog.h"
#include "http/WebSocketConnection.h"
#include "http/WorkerPool.h"
#include "store/Store.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace quillsay::server {

using Clock = std::chrono::steady_clock;

// Lives from the first onRequest call of a request until finish deletes it. A worker and the
// connection loop both use it, but the connection is suspended while the worker holds it.
struct HttpListener::Exchange {
    httplib::Request request;
    httplib::Response response;
    const Route* route = nullptr;
    Clock::time_point start = Clock::now();
    std::size_t bodyBytes = 0;     // as received, whatever the body held
    std::size_t expectedBytes = 0; // the Content-Length
    bool answered = false;         // the response is final and can be queued
    // Keeps the route from being posted to a worker more than once for the same request.
    bool dispatched = false;
    // True only when MHD accepted the response; finish uses it for the whenSent result and to
    // decide whether to log.
    bool queued = false;
    bool closeAfter = false;       // refused before its body was read
    bool withWorker = false;       // handed to a worker, counted in m_running
    bool upgraded = false;         // answered with 101 (or meant to be)
    // Set by the route through whenAnswerSent and called once in finish with whether the answer
    // went out.
    std::function<void(bool)> whenSent;
    // Set only when the request is dispatched; clientHasLeft reads the socket through it.
    MHD_Connection* connection = nullptr;
};

namespace {

// Collects the counts while headers are read, so readHead can refuse with 431 or 400 only after
// all headers are in.
struct HeadReading {
    httplib::Request& request;
    std::size_t count = 0;
    bool hasNul = false;
};

// Every header is added, repeated names included, so the count covers duplicates too. A header
// without a value is stored as an empty string.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize)
{
    auto& reading = *static_cast<HeadReading*>(cls);
    ++reading.count;
    if (std::memchr(key, 0, keySize) || (value && std::memchr(value, 0, valueSize)))
        reading.hasNul = true;
    reading.request.headers.emplace(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
    return MHD_YES;
}

// A query key sent without a value is stored with an empty string.
MHD_Result collectQuery(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize)
{
    auto& request = *static_cast<httplib::Request*>(cls);
    request.params.emplace(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
    return MHD_YES;
}

// A missing address or a family other than IPv4 or IPv6 yields an empty string, because the buffer
// starts zeroed.
std::string clientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
    return text;
}

// Compares ASCII case-insensitively, so "Multipart/Form-Data; boundary=x" matches
// "multipart/form-data"; the rest of the text is not looked at.
bool startsWithIgnoringCase(const std::string& text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The exchange whose route runs on this worker thread.
thread_local HttpListener::Exchange* routeExchange = nullptr;

// Sets only the status and marks the exchange final; a body left empty is filled later by the
// listener's fillErrorBody in queueAnswer.
void refuse(HttpListener::Exchange& exchange, int status)
{
    exchange.response.status = status;
    exchange.answered = true;
}

// The store did not answer (a database restarting, a network between them down): the request
// failed as a whole and may be sent again; the listener's own error body says so.
void answerStoreUnavailable(httplib::Response& response, const StoreUnavailable& problem)
{
    std::fprintf(stderr, "quillsay-server: %s\n", problem.what());
    // Drops whatever the route had already written, so the empty body lets fillErrorBody supply
    // the listener's own error text.
    response = {};
    response.status = 503;
    response.set_header("Retry-After", "5");
}

} // namespace

// The C callbacks of the connection loop, with access to the listener.
struct ListenerCallbacks {
    // MHD calls this several times for each request. The first call has a null state and the head
    // only; later calls bring body chunks, then a call with a zero size once the body is done, and
    // another after a suspended connection is resumed. Returning MHD_NO makes MHD close the
    // connection.
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char* upload, size_t* uploadSize, void** state)
    {
        auto& listener = *static_cast<HttpListener*>(cls);
        auto* exchange = static_cast<HttpListener::Exchange*>(*state);
        if (!exchange) {
            exchange = new HttpListener::Exchange;
            *state = exchange;
            listener.readHead(connection, url, method, *exchange);
            if (exchange->answered) {
                // A refused request that announced a body gets Connection: close, since that body
                // is never read.
                exchange->closeAfter = exchange->expectedBytes > 0;
                return static_cast<MHD_Result>(listener.queueAnswer(connection, *exchange));
            }
            // The route is not null here, because readHead answers 404 when none matches.
            if (exchange->route->webSocket)
                return static_cast<MHD_Result>(listener.queueUpgrade(connection, *exchange));
            return MHD_YES;
        }
        if (exchange->upgraded)
            return MHD_YES;
        // Setting the size to zero tells MHD the chunk was taken. After a 413, later chunks are
        // still counted in bodyBytes but dropped, and the 413 is queued only once the body has all
        // arrived.
        if (*uploadSize > 0) {
            exchange->bodyBytes += *uploadSize;
            // The Content-Length was checked against the route's limit; this guards the sum.
            if (exchange->route && exchange->request.body.size() + *uploadSize <= exchange->route->limits.maxBodyBytes)
                exchange->request.body.append(upload, *uploadSize);
            else
                refuse(*exchange, 413);
            *uploadSize = 0;
            return MHD_YES;
        }
        // Reached once the upload is over, either after a refusal mid-body or after the worker
        // finished and resumed the connection.
        if (exchange->answered)
            return static_cast<MHD_Result>(listener.queueAnswer(connection, *exchange));
        if (!exchange->dispatched) {
            exchange->dispatched = true;
            listener.dispatch(connection, *exchange);
        }
        return MHD_YES;
    }

    // MHD calls this after the 101 goes out, handing over the raw socket and any bytes it had
    // already read past the head.
    static void onUpgraded(void* cls, MHD_Connection*, void* state, const char* extraIn, size_t extraInSize,
                           MHD_socket socket, MHD_UpgradeResponseHandle* handle)
    {
        auto& listener = *static_cast<HttpListener*>(cls);
        auto& exchange = *static_cast<HttpListener::Exchange*>(state);
        listener.runWebSocket(*exchange.route, exchange.request, socket,
                              std::string(extraIn ? extraIn : "", extraIn ? extraInSize : 0), handle);
    }

    // Called once when MHD is done with a request, whatever the outcome. Clearing the state keeps
    // the next request on the same keep-alive connection from seeing this Exchange.
    static void onCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode code)
    {
        auto* exchange = static_cast<HttpListener::Exchange*>(*state);
        *state = nullptr;
        if (exchange)
            static_cast<HttpListener*>(cls)->finish(exchange, code == MHD_REQUEST_TERMINATED_COMPLETED_OK);
    }
};

// Takes effect only inside a route running on a worker, and a later call replaces an earlier one.
// runRoute drops the callback again if the route throws.
void whenAnswerSent(std::function<void(bool answered)> callback)
{
    if (routeExchange)
        routeExchange->whenSent = std::move(callback);
}

// A zero-byte peek means the peer closed. Any error other than would-block or interrupt also
// counts as gone, while pending data or nothing yet counts as still connected.
bool clientHasLeft()
{
    if (!routeExchange || !routeExchange->connection)
        return false;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(routeExchange->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return false;
    // The connection is suspended while its route runs, so nothing else reads from it now.
    char byte;
    const ssize_t peeked = recv(info->connect_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

HttpListener::HttpListener(ListenerSettings settings, const ServerOptions& options)
    : m_settings(std::move(settings)), m_options(options)
{
}

HttpListener::~HttpListener()
{
    stop();
}

void HttpListener::Get(const std::string& path, RouteHandler handler, RouteLimits limits)
{
    // Routes keep their registration order, and findRoute takes the first exact match, so a later
    // duplicate of a method and path never runs.
    m_routes.push_back({"GET", path, std::move(handler), std::move(limits), {}, 0});
}

void HttpListener::Post(const std::string& path, RouteHandler handler, RouteLimits limits)
{
    m_routes.push_back({"POST", path, std::move(handler), std::move(limits), {}, 0});
}

void HttpListener::WebSocket(const std::string& path, WebSocketHandler handler, std::size_t maxMessageBytes,
                             RouteLimits limits)
{
    // Forcing slow makes start create the slow pool that runWebSocket always posts to.
    limits.slow = true;
    m_routes.push_back({"GET", path, {}, std::move(limits), std::move(handler), maxMessageBytes});
}

// HEAD requests are matched against GET routes. Paths must be equal exactly, with no patterns and
// no trailing-slash folding.
const HttpListener::Route* HttpListener::findRoute(const std::string& method, const std::string& path) const
{
    const std::string& routeMethod = method == "HEAD" ? std::string("GET") : method;
    for (const Route& route : m_routes)
        if (route.method == routeMethod && route.path == path)
            return &route;
    return nullptr;
}

// The order matters. expectedBytes is read before any refusal so onRequest knows a body is
// pending, the owner check comes first, and the route's beforeBody hook runs only after every
// generic check has passed. Each refusal sets answered and returns.
void HttpListener::readHead(MHD_Connection* connection, const char* url, const char* method, Exchange& exchange)
{
    httplib::Request& request = exchange.request;
    request.method = method;
    request.path = url;
    request.version = "HTTP/1.1";
    request.remote_addr = clientAddress(connection);
    HeadReading reading{request};
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collectHeader, &reading);
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collectQuery, &request);
    exchange.route = findRoute(request.method, request.path);

    const std::string length = request.get_header_value("Content-Length");
    if (!length.empty()) {
        // MHD has refused a malformed length already.
        exchange.expectedBytes = static_cast<std::size_t>(std::strtoull(length.c_str(), nullptr, 10));
    }
    // Before the request is looked at any further: another user's program gets nothing.
    if (m_options.ownerOnly && !isOwnersRequest(connection, request)) {
        refuse(exchange, 403);
        return;
    }
    if (request.path.size() > kMaxPathBytes) {
        refuse(exchange, 414);
        return;
    }
    if (reading.count > kMaxHeaderCount) {
        refuse(exchange, 431);
        return;
    }
    // A NUL would cut the value short wherever it is used as text; such a request is malformed.
    // libmicrohttpd 0.9.75 already ends a header value at a NUL before handing it over (so the
    // service and the library read the same value); this refuses one from a library that passes
    // the whole value with its size.
    if (reading.hasNul) {
        refuse(exchange, 400);
        return;
    }
    // The refusal closes the connection, since the chunked body that follows is not read.
    if (request.has_header("Transfer-Encoding")) {
        respondText(exchange.response, 411, "A Content-Length is required; chunked bodies are not accepted.\n");
        refuse(exchange, 411);
        exchange.closeAfter = true;
        return;
    }
    // A compressed body could inflate far beyond the limits, and the app never sends one.
    if (request.has_header("Content-Encoding")) {
        respondText(exchange.response, 415, "Compressed request bodies are not accepted.\n");
        refuse(exchange, 415);
        return;
    }
    if (!exchange.route) {
        refuse(exchange, 404);
        return;
    }
    // The route's hook can answer before any body arrives; returning true means it wrote the
    // response. Exceptions from the hook are handled as in runRoute, except that a 500 gets its
    // body from fillErrorBody.
    try {
        if (exchange.route->limits.beforeBody && exchange.route->limits.beforeBody(request, exchange.response)) {
            exchange.answered = true;
            return;
        }
    } catch (const StoreUnavailable& problem) {
        answerStoreUnavailable(exchange.response, problem);
        exchange.answered = true;
        return;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillsay-server: request failed: %s\n", error.what());
        exchange.response = {};
        refuse(exchange, 500);
        return;
    }
    // Refused on the first call, before a byte of the body is read. For example, a 2 MiB
    // Content-Length against a 1 MiB limit gets 413.
    if (exchange.expectedBytes > exchange.route->limits.maxBodyBytes) {
        refuse(exchange, 413);
        return;
    }
    // Reserves the exact announced size, which the check above has bounded by the route's limit,
    // so appends do not reallocate.
    request.body.reserve(exchange.expectedBytes);
}

bool HttpListener::isOwnersRequest(MHD_Connection* connection, const httplib::Request& request) const
{
    // A page of another site that had its name point at 127.0.0.1 (DNS rebinding) sends its own
    // name: only this listener's address and localhost name the service.
    std::string host = request.get_header_value("Host");
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string port = ":" + std::to_string(m_boundPort.load());
    if (host != m_options.address + port && host != "localhost" + port)
        return false;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return false;
    // An owner that cannot be found is not the owner.
    const std::optional<uid_t> peer = localPeerOwner(info->connect_fd);
    // Beyond the Host check, the process at the other end of the socket must run as this process's
    // effective user.
    return peer && *peer == ::geteuid();
}

void HttpListener::dispatch(MHD_Connection* connection, Exchange& exchange)
{
    httplib::Request& request = exchange.request;
    const std::string contentType = request.get_header_value("Content-Type");
    // URL-encoded form fields are added to params next to the query values, so parameter() reads
    // both kinds.
    if (startsWithIgnoringCase(contentType, "application/x-www-form-urlencoded")) {
        httplib::detail::parse_query_text(request.body, request.params);
    } else if (startsWithIgnoringCase(contentType, "multipart/form-data")) {
        const auto boundary = multipartBoundary(contentType);
        auto parts = boundary ? parseMultipart(request.body, *boundary) : std::nullopt;
        // A multipart body without a boundary, or one that does not parse, is answered 400 right
        // here without reaching a worker.
        if (!parts) {
            refuse(exchange, 400);
            queueAnswer(connection, exchange);
            return;
        }
        request.files = std::move(*parts);
        // The parts hold their own copies now.
        std::string().swap(request.body);
    }

    // Counted before posting so stop waits for this route; finish takes the count back.
    ++m_running;
    exchange.withWorker = true;
    exchange.connection = connection;
    // Suspending before the post keeps MHD from calling onRequest for this connection while the
    // worker uses the Exchange.
    MHD_suspend_connection(connection);
    WorkerPool& workers = exchange.route->limits.slow ? *m_slowWorkers : *m_quickWorkers;
    // answered is set before the resume, so the onRequest call that follows queues the route's
    // answer.
    workers.post([this, connection, &exchange] {
        runRoute(exchange);
        exchange.answered = true;
        MHD_resume_connection(connection);
    });
}

// A StoreUnavailable becomes a 503 with Retry-After and an empty body, and any other exception
// becomes a JSON 500. On any failure the whenSent callback is dropped, so work meant for a
// successful answer does not run after an error answer.
void HttpListener::runRoute(Exchange& exchange)
{
    routeExchange = &exchange;
    try {
        exchange.route->handler(exchange.request, exchange.response);
        routeExchange = nullptr;
        return;
    } catch (const StoreUnavailable& problem) {
        answerStoreUnavailable(exchange.response, problem);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillsay-server: request failed: %s\n", error.what());
        exchange.response = {};
        respondJsonError(exchange.response, 500, "Internal server error");
    } catch (...) {
        exchange.response = {};
        respondJsonError(exchange.response, 500, "Internal server error");
    }
    routeExchange = nullptr;
    exchange.whenSent = nullptr;
}

// A status left below 100 becomes 200. An error status with an empty body is filled by
// fillErrorBody, and MHD copies the body, so the Response may go away once this returns.
int HttpListener::queueAnswer(MHD_Connection* connection, Exchange& exchange)
{
    httplib::Response& response = exchange.response;
    if (response.status < 100)
        response.status = 200;
    if (response.status >= 400 && response.body.empty() && m_settings.fillErrorBody)
        m_settings.fillErrorBody(exchange.request, response);

    MHD_Response* answer =
        MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!answer)
        return MHD_NO;
    // Header names starting with Content-Length or Connection are skipped because MHD writes those
    // itself; closeAfter alone decides on Connection: close.
    for (const auto& [name, value] : response.headers) {
        if (startsWithIgnoringCase(name, "Content-Length") || startsWithIgnoringCase(name, "Connection"))
            continue;
        MHD_add_response_header(answer, name.c_str(), value.c_str());
    }
    if (exchange.closeAfter)
        MHD_add_response_header(answer, "Connection", "close");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
    MHD_destroy_response(answer);
    exchange.queued = queued == MHD_YES;
    return queued;
}

// Accepts only a GET with Upgrade "websocket" in any case, a non-empty key, version 13 and no
// body. Anything else gets a 426 that names version 13 and closes the connection.
int HttpListener::queueUpgrade(MHD_Connection* connection, Exchange& exchange)
{
    const httplib::Request& request = exchange.request;
    std::string upgrade = request.get_header_value("Upgrade");
    std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string key = request.get_header_value("Sec-WebSocket-Key");
    if (request.method != "GET" || upgrade != "websocket" || key.empty() ||
        request.get_header_value("Sec-WebSocket-Version") != "13" || exchange.expectedBytes > 0) {
        exchange.response.set_header("Sec-WebSocket-Version", "13");
        respondJsonError(exchange.response, 426, "This address takes a WebSocket (version 13) and nothing else");
        exchange.answered = true;
        exchange.closeAfter = true;
        return queueAnswer(connection, exchange);
    }
    MHD_Response* answer = MHD_create_response_for_upgrade(&ListenerCallbacks::onUpgraded, this);
    if (!answer)
        return MHD_NO;
    MHD_add_response_header(answer, "Upgrade", "websocket");
    // The accept value is derived from the client's key by webSocketAccept.
    MHD_add_response_header(answer, "Sec-WebSocket-Accept", webSocketAccept(key).c_str());
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_SWITCHING_PROTOCOLS, answer);
    MHD_destroy_response(answer);
    exchange.upgraded = true;
    exchange.queued = queued == MHD_YES;
    // Recorded so the request log shows 101 for a stream.
    exchange.response.status = MHD_HTTP_SWITCHING_PROTOCOLS;
    return queued;
}

// The request is copied into the task so the stream does not depend on the Exchange. m_stopping is
// handed to the connection so a running stream can see stop. After the handler returns or throws a
// std::exception, the socket is closed through MHD and m_running is taken back.
void HttpListener::runWebSocket(const Route& route, const httplib::Request& request, int socket,
                                std::string alreadyRead, MHD_UpgradeResponseHandle* handle)
{
    // Called from the connection loop, which must not wait: the stream runs on a worker.
    ++m_running;
    m_slowWorkers->post([this, &route, request, socket, alreadyRead = std::move(alreadyRead), handle]() mutable {
        try {
            WebSocketConnection connection(socket, std::move(alreadyRead), route.maxMessageBytes, m_stopping);
            route.webSocket(request, connection);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quillsay-server: stream failed: %s\n", error.what());
        }
        MHD_upgrade_action(handle, MHD_UPGRADE_ACTION_CLOSE);
        --m_running;
    });
}

// whenSent gets true only when MHD completed the request and a response had been queued. Its
// exceptions are logged rather than let into the C loop. Only requests that were answered or
// reached a worker are logged.
void HttpListener::finish(Exchange* exchange, bool completed)
{
    if (exchange->whenSent) {
        try {
            exchange->whenSent(completed && exchange->queued);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quillsay-server: after an answer: %s\n", error.what());
        }
    }
    if (exchange->withWorker)
        --m_running;
    if (m_options.requestLog && (exchange->queued || exchange->withWorker)) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange->start);
        writeRequestLog({m_settings.name, exchange->request.method, exchange->request.path, exchange->response.status,
                         exchange->bodyBytes, exchange->response.body.size(), elapsed});
    }
    delete exchange;
}

// Binds IPv4 only: a name such as "localhost" fails inet_pton and gives no result. Port 0 lets the
// system pick, and the real port is read back into m_boundPort, which isOwnersRequest compares
// with the Host header. A slow pool is made only when some route asks for one.
std::optional<int> HttpListener::start(const std::string& address, int port)
{
    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &bindAddress.sin_addr) != 1)
        return std::nullopt;

    m_quickWorkers = std::make_unique<WorkerPool>(m_options.threads);
    bool anySlow = false;
    for (const Route& route : m_routes)
        anySlow = anySlow || route.limits.slow;
    if (anySlow)
        m_slowWorkers = std::make_unique<WorkerPool>(m_options.threads);

    m_boundPort = port;
    // Suspend and resume are needed by dispatch and upgrade by WebSocket routes; MHD polls with
    // its own threads.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_ALLOW_UPGRADE;
    m_daemon = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &ListenerCallbacks::onRequest, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&bindAddress),
        MHD_OPTION_NOTIFY_COMPLETED, &ListenerCallbacks::onCompleted, this,
        // Silent clients are dropped; a silent keep-alive connection costs no worker meanwhile.
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(m_options.readTimeoutSeconds),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(m_options.maxConnections),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionBufferBytes,
        MHD_OPTION_THREAD_POOL_SIZE, 2u,
        MHD_OPTION_END);
    if (!m_daemon) {
        stop();
        return std::nullopt;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    if (!info)
        return std::nullopt;
    m_boundPort = info->port;
    return static_cast<int>(info->port);
}

void HttpListener::stop()
{
    // Set first so open WebSocket streams can end. Quiescing stops new connections, the pools
    // finish their routes, and then this waits at most five seconds for m_running to reach zero
    // before stopping MHD.
    m_stopping = true;
    if (m_daemon)
        MHD_quiesce_daemon(m_daemon);
    // Running routes finish; each resumes its connection to send the answer.
    if (m_slowWorkers)
        m_slowWorkers->stop();
    if (m_quickWorkers)
        m_quickWorkers->stop();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (m_daemon && m_running > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (m_daemon)
        MHD_stop_daemon(m_daemon);
    // Everything is cleared, so a second call, such as the destructor's after an explicit stop,
    // finds no daemon and no pools.
    m_daemon = nullptr;
    m_slowWorkers.reset();
    m_quickWorkers.reset();
}

} // namespace quillsay::server
