/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds an ephemeral port and starts an
 * accept thread (run), which gives each accepted connection its own thread running serve. serve
 * reads one request at a time, records it in m_requests, looks up the answer scripted for its path
 * and plays it out; only respond answers keep the connection open for another request. script and
 * requests share m_answers and m_requests with the client threads under m_mutex, so a test may
 * script paths or read requests while connections are being served. The destructor sets
 * m_stopping, which every wait checks, and joins all threads.
 */
#include "ScriptedHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quillsay::testing {
namespace {

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a write to a closed
// peer return an error instead of raising SIGPIPE in the test process. Returns false on any error
// or zero-byte send.
bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for data until the deadline or until the server stops.
bool readable(int fd, const std::atomic<bool>& stopping, int milliseconds)
{
    // Polls in 50 ms slices so that a set stopping flag is seen within about 50 ms, even during a
    // 30 s wait. poll also reports a hang-up as ready, which callers detect by a recv of zero or
    // less. An interval of 0 or less returns false at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 50) > 0)
            return true;
    }
    return false;
}

// Gives the reason phrase for the status line; a code not listed, such as 500, still gets a
// well-formed line with the word Status.
std::string reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
    }
}

} // namespace

ScriptedHttpServer::ScriptedHttpServer()
{
    // Port 0 lets the kernel choose a free port, which getsockname then reads back into m_port.
    // Binding to INADDR_LOOPBACK keeps the server off other interfaces.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("scripted server cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last so that run sees a listening socket and a set m_port.
    m_thread = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // Threads see the flag within about 50 ms through readable. m_thread is joined before
    // m_clients is walked because only run appends to m_clients.
    m_stopping = true;
    m_thread.join();
    for (std::thread& client : m_clients)
        client.join();
    ::close(m_listener);
}

void ScriptedHttpServer::script(const std::string& path, ScriptedAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(answer);
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

ScriptedAnswer ScriptedHttpServer::answerFor(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_answers.find(path);
    // Unscripted paths get 404 with an empty JSON object. A copy is returned so the answer can be
    // played out without holding the lock.
    return it == m_answers.end() ? ScriptedAnswer::respond(404, "{}") : it->second;
}

void ScriptedHttpServer::run()
{
    while (!m_stopping) {
        if (!readable(m_listener, m_stopping, 100))
            continue;
        // A failed accept is skipped and the loop polls again.
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Counted at accept, before any byte of a request is read.
        ++m_connections;
        m_clients.emplace_back([this, client] { serve(client); });
    }
}

bool ScriptedHttpServer::readMore(int client, std::string& buffer)
{
    // Each read waits at most 30 s for the client. Appending keeps bytes beyond the current
    // request for the next one.
    if (!readable(client, m_stopping, 30000))
        return false;
    char chunk[4096];
    const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void ScriptedHttpServer::serve(int client)
{
    // Keep-alive: answer requests on this connection until the client or the script ends it.
    std::string buffer;
    while (!m_stopping) {
        std::size_t headerEnd;
        // Reads until the blank line that ends the head. A client that closes or stays silent
        // before that is closed with no answer and no record.
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(client, buffer)) {
                ::close(client);
                return;
            }
        }
        ScriptedRequest request;
        const std::string head = buffer.substr(0, headerEnd);
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t space1 = requestLine.find(' ');
        const std::size_t space2 = requestLine.find(' ', space1 + 1);
        request.method = requestLine.substr(0, space1);
        // For "GET /auth/login?x=1 HTTP/1.1", space1 is 3 and space2 is 19, so path is
        // "/auth/login?x=1". The query is kept here and stripped only for the lookup.
        request.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
        // Each pass takes the text between this line break and the next. The last header has no
        // trailing break inside head, so next is npos, the rest is taken, and the loop ends.
        while (lineEnd != std::string::npos && lineEnd < head.size()) {
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                // A repeated header keeps its last value; trailing spaces of a value stay.
                request.headers[name] = value;
            }
            lineEnd = next;
        }
        // Without content-length the body is taken as empty.
        const std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
        // Drops the head and its four-byte terminator so that the buffer starts at the body.
        buffer.erase(0, headerEnd + 4);
        while (buffer.size() < length) {
            if (!readMore(client, buffer)) {
                ::close(client);
                return;
            }
        }
        request.body = buffer.substr(0, length);
        // Anything after the body stays buffered as the start of the next request on this
        // connection.
        buffer.erase(0, length);
        {
            std::lock_guard lock(m_mutex);
            // Recorded before answering, so requests() also lists requests answered with reset,
            // stall or raw.
            m_requests.push_back(request);
        }

        const std::string path = request.path.substr(0, request.path.find('?'));
        const ScriptedAnswer answer = answerFor(path);
        switch (answer.kind) {
        case ScriptedAnswer::Kind::respond:
            sendAll(client, "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonFor(answer.status) +
                                (answer.location.empty() ? std::string() : "\r\nLocation: " + answer.location) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body);
            // Only this kind keeps the connection alive. continue reads the next request, while
            // every other kind leaves the switch and closes.
            continue;
        case ScriptedAnswer::Kind::drip: {
            // The head announces the full length up front, so the client waits for bytes that then
            // arrive one per interval.
            bool sent = sendAll(client, "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonFor(answer.status) +
                                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                                            std::to_string(answer.body.size()) + "\r\n\r\n");
            for (std::size_t i = 0; sent && i < answer.body.size(); ++i) {
                // A client that has gone makes the socket readable (end of stream): stop there.
                char chunk[256];
                // Waits up to one interval per byte, and ends the wait early if the socket turns
                // readable. A recv of zero or less then means the client closed. Data the client
                // sends is discarded and the drip goes on.
                if (readable(client, m_stopping, answer.dripIntervalMs) && ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT) <= 0)
                    sent = false;
                sent = sent && !m_stopping && sendAll(client, answer.body.substr(i, 1));
            }
            // Counts only drips whose every byte was sent while the server was not stopping.
            if (sent)
                ++m_dripsFinished;
            break;
        }
        case ScriptedAnswer::Kind::raw:
            sendAll(client, answer.body);
            break;
        case ScriptedAnswer::Kind::reset: {
            // A zero linger time makes close() send a reset instead of an orderly end.
            const linger abortive{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            // Nothing is sent; the close after the switch then resets the connection.
            break;
        }
        case ScriptedAnswer::Kind::stall:
            // Sends nothing and holds the connection until the client closes it or the server
            // stops.
            while (!m_stopping) {
                char chunk[256];
                if (readable(client, m_stopping, 100) && ::recv(client, chunk, sizeof chunk, 0) <= 0)
                    break;
            }
            break;
        case ScriptedAnswer::Kind::endless: {
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n");
            // 16384 blocks of 64 KiB make 1073741824 bytes, exactly the announced length. The loop
            // ends early once a send fails.
            const std::string block(64 * 1024, ' ');
            // Bounded: at most the announced gigabyte, normally ended far sooner by the client.
            for (int i = 0; i < 16384 && !m_stopping && sendAll(client, block); ++i) {
            }
            break;
        }
        }
        ::close(client);
        return;
    }
    ::close(client);
}

} // namespace quillsay::testing
