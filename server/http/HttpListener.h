#pragma once

// One HTTP/1.1 listener: an event-driven connection loop (GNU libmicrohttpd with epoll) that reads
// request heads and bodies without holding a thread, and pools of worker threads that run the
// routes. An idle or slow client costs a socket and a small buffer, never a worker, so it cannot
// lock other clients out. The head of every request is checked before its body is read: size
// limits, refused encodings and, for routes that need it, the account.

#include "http/HttpCommon.h"
#include "http/ServerOptions.h"

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_UpgradeResponseHandle;

namespace quillsay::server {

class WorkerPool;

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
// Sees the request with its headers and query but no body yet. Answers and returns true to refuse
// it: the body is then never read and the connection is closed after the answer.
using HeadCheck = std::function<bool(const httplib::Request&, httplib::Response&)>;

class WebSocketConnection;

// Runs on a worker once the client's WebSocket handshake has been answered with 101: the
// connection is the handler's until it returns, and is closed then.
using WebSocketHandler = std::function<void(const httplib::Request&, WebSocketConnection&)>;

struct RouteLimits {
    std::size_t maxBodyBytes = kMaxSmallBodyBytes;
    // Long-running routes (transcription) have workers of their own, so they cannot hold up the
    // quick ones.
    bool slow = false;
    HeadCheck beforeBody;
};

// Bounds on every request, whatever its route.
inline constexpr std::size_t kMaxHeaderCount = 64;
inline constexpr std::size_t kMaxPathBytes = 8192;
// Request line and headers together must fit in the part of this buffer the connection uses for
// them.
inline constexpr std::size_t kConnectionBufferBytes = 64 * 1024;

// Called from a route handler: `answered` runs once the answer has gone out in full (true) or
// could not be sent (false: the client went away first).
void whenAnswerSent(std::function<void(bool answered)> callback);

// Called from a route handler: true when the client has closed its connection (it gave up
// waiting or cancelled), so no answer can reach it.
bool clientHasLeft();

class HttpListener {
public:
    HttpListener(ListenerSettings settings, const ServerOptions& options);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // HEAD requests are answered by the GET route without a body.
    void Get(const std::string& path, RouteHandler handler, RouteLimits limits = {});
    void Post(const std::string& path, RouteHandler handler, RouteLimits limits = {});
    // A GET that upgrades to a WebSocket. The head is checked as any request's (beforeBody
    // included) before the upgrade is answered; its handler runs on the slow workers.
    // `maxMessageBytes` bounds each message the client sends.
    void WebSocket(const std::string& path, WebSocketHandler handler, std::size_t maxMessageBytes, RouteLimits limits = {});

    // Binds to the address and port (0: a free one) and starts serving. Gives the port bound, or
    // nothing when the port cannot be bound.
    std::optional<int> start(const std::string& address, int port);
    // Stops accepting, lets running requests finish and answer, then closes every connection.
    void stop();

    struct Exchange;
    struct Route {
        std::string method;
        std::string path;
        RouteHandler handler;
        RouteLimits limits;
        WebSocketHandler webSocket; // set for a WebSocket route
        std::size_t maxMessageBytes = 0;
    };

private:
    friend struct ListenerCallbacks;

    const Route* findRoute(const std::string& method, const std::string& path) const;
    void readHead(MHD_Connection* connection, const char* url, const char* method, Exchange& exchange);
    void dispatch(MHD_Connection* connection, Exchange& exchange);
    void runRoute(Exchange& exchange);
    int queueAnswer(MHD_Connection* connection, Exchange& exchange);
    // The 101 answer to a valid WebSocket handshake, or a refusal.
    int queueUpgrade(MHD_Connection* connection, Exchange& exchange);
    void runWebSocket(const Route& route, const httplib::Request& request, int socket, std::string alreadyRead,
                      MHD_UpgradeResponseHandle* handle);
    // With --owner-only: the request came from this user's own program and names this listener.
    bool isOwnersRequest(MHD_Connection* connection, const httplib::Request& request) const;
    void finish(Exchange* exchange, bool completed);

    ListenerSettings m_settings;
    const ServerOptions& m_options;
    std::vector<Route> m_routes;
    MHD_Daemon* m_daemon = nullptr;
    std::atomic<int> m_boundPort{0};
    std::unique_ptr<WorkerPool> m_quickWorkers;
    std::unique_ptr<WorkerPool> m_slowWorkers;
    std::atomic<int> m_running{0}; // requests handed to a worker and not yet answered
    std::atomic<bool> m_stopping{false}; // streams end (uncharged) rather than hold up the stop
};

} // namespace quillsay::server
