/*
 * Runs a scripted HTTP upstream on a loopback port chosen by the kernel. An accept thread starts
 * one thread per connection, and that thread reads each request, records it, asks the current
 * script for a reply and writes the reply back. The reply can also stall until release, wait a
 * delay, hang up, stream a large body or close after answering. One mutex guards every shared
 * member, and the script runs under it, so the script is called for one request at a time.
 */
#include "ScriptedEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillsay::testing {
namespace {

// Header names are stored lower-cased so that header() lookups ignore case.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool sendAll(int connection, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// Reads one request (head, then a Content-Length body); nothing when the peer went away first.
std::optional<EngineRequest> readRequest(int connection)
{
    std::string data;
    char buffer[65536];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0)
            return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(count));
    }
    EngineRequest request;
    const std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t space = requestLine.find(' ');
    request.method = requestLine.substr(0, space);
    // The target is the text between the first and the last space, so "POST /v1/x HTTP/1.1" gives
    // "/v1/x".
    request.target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
    // Lines without a colon are skipped, and a repeated header name keeps only its last value.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are trimmed from the value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
    }
    // With no content-length header the body is taken as empty.
    const std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // Bytes that arrived together with the head already belong to the body.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0)
            return std::nullopt;
        request.body.append(buffer, static_cast<std::size_t>(count));
    }
    return request;
}

// Any status not listed gets the reason phrase "Status".
std::string reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// The name must already be lower case. A missing header gives an empty string.
std::string EngineRequest::header(const std::string& lowerCaseName) const
{
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// acceptor starts last, once m_port is set.
ScriptedEngine::ScriptedEngine(Script script) : m_script(std::move(script))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the scripted engine cannot listen on loopback");
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// Releasing first lets stalled connections finish. Shutting the listener makes accept4 fail, so
// acceptLoop returns and can be joined before m_connections is taken. After that, no thread can be
// added.
ScriptedEngine::~ScriptedEngine()
{
    release();
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        // Connection threads are joined outside the lock because each one takes m_mutex as it
        // exits.
        connections.swap(m_connections);
        // Kept connections wait for a next request that the client may never send.
        m_stopping = true;
        for (const int connection : m_open)
            ::shutdown(connection, SHUT_RDWR);
    }
    for (std::thread& connection : connections)
        connection.join();
}

// The address includes the /v1 path.
std::string ScriptedEngine::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/v1";
}

std::vector<EngineRequest> ScriptedEngine::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void ScriptedEngine::setScript(Script script)
{
    std::lock_guard lock(m_mutex);
    m_script = std::move(script);
}

void ScriptedEngine::setKeepAlive(bool on)
{
    std::lock_guard lock(m_mutex);
    m_keepAlive = on;
}

std::size_t ScriptedEngine::connectionsAccepted() const
{
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

std::size_t ScriptedEngine::streamedBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_streamed;
}

// m_releasing is never reset, so every current and later stall or delay passes at once.
void ScriptedEngine::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_releasing = true;
    }
    m_released.notify_all();
}

// Each connection thread removes its socket from m_open and closes it under the mutex. The
// destructor's shutdown therefore reaches only sockets that are still open.
void ScriptedEngine::acceptLoop()
{
    for (;;) {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        std::lock_guard lock(m_mutex);
        ++m_accepted;
        m_open.push_back(connection);
        m_connections.emplace_back([this, connection] {
            serve(connection);
            std::lock_guard closing(m_mutex);
            m_open.erase(std::find(m_open.begin(), m_open.end(), connection));
            ::close(connection);
        });
    }
}

void ScriptedEngine::serve(int connection)
{
    for (;;) {
        std::optional<EngineRequest> request = readRequest(connection);
        if (!request)
            return;
        EngineReply reply;
        bool keepAlive = false;
        {
            std::unique_lock lock(m_mutex);
            m_requests.push_back(*request);
            // The script is called while the mutex is held.
            reply = m_script(*request);
            // The waits release the mutex, and release() ends a stall or cuts a delay short.
            if (reply.stall)
                m_released.wait(lock, [this] { return m_releasing; });
            else if (reply.delay.count() > 0)
                m_released.wait_for(lock, reply.delay, [this] { return m_releasing; });
            // Decided after the wait, so a destructor that started in the meantime prevents reuse.
            // A client's "Connection: close" is honoured too.
            keepAlive = m_keepAlive && !m_stopping && lower(request->header("connection")) != "close";
        }
        // Hang-ups and stalls close without answering.
        if (reply.hangUp || reply.stall)
            return;
        // A streamed answer always closes the connection afterwards.
        if (reply.streamBytes > 0) {
            streamAnswer(connection, reply.streamBytes);
            return;
        }
        std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
        answer += "Content-Type: " + reply.contentType + "\r\n";
        for (const auto& [name, value] : reply.headers)
            answer += name + ": " + value + "\r\n";
        answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        answer += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        // closeQuietlyAfter closes even though the header promised keep-alive.
        if (!sendAll(connection, answer + reply.body) || !keepAlive || reply.closeQuietlyAfter)
            return;
    }
}

// Declares the requested length and sends it in chunks of 64 KiB. Only the first chunk begins with
// {"text":", and m_streamed grows after each send so the tests can watch progress.
void ScriptedEngine::streamAnswer(int connection, std::size_t bytes)
{
    if (!sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(bytes) + "\r\nConnection: close\r\n\r\n"))
        return;
    std::string piece = "{\"text\":\"";
    piece.resize(64 * 1024, 'a');
    for (std::size_t sent = 0; sent < bytes;) {
        const std::size_t length = std::min(piece.size(), bytes - sent);
        const ssize_t count = ::send(connection, piece.data(), length, MSG_NOSIGNAL);
        if (count <= 0)
            return;
        sent += static_cast<std::size_t>(count);
        std::lock_guard lock(m_mutex);
        m_streamed += static_cast<std::size_t>(count);
        // True only after the first send, which replaces the opening with letters.
        if (sent == static_cast<std::size_t>(count))
            piece.assign(piece.size(), 'a'); // past the opening, only letters
    }
}

// The body must start with the delimiter plus CRLF and end with CRLF, the delimiter and "--" CRLF.
// Each part is split at its first blank line into head and content. Any deviation gives nullopt.
std::optional<std::vector<FormPart>> splitMultipart(const std::string& body, const std::string& boundary)
{
    const std::string delimiter = "--" + boundary;
    if (!body.starts_with(delimiter + "\r\n") || !body.ends_with("\r\n" + delimiter + "--\r\n"))
        return std::nullopt;
    std::vector<FormPart> parts;
    std::size_t position = delimiter.size() + 2;
    // With boundary "b" the delimiter is "--b", and closing points at the 9-byte tail
    // "\r\n--b--\r\n", which is 3+6 bytes.
    const std::size_t closing = body.size() - delimiter.size() - 6; // "\r\n" + delimiter + "--\r\n"
    while (position <= closing) {
        std::size_t next = body.find("\r\n" + delimiter, position);
        if (next == std::string::npos)
            return std::nullopt;
        const std::string part = body.substr(position, next - position);
        const std::size_t blank = part.find("\r\n\r\n");
        if (blank == std::string::npos)
            return std::nullopt;
        parts.push_back({part.substr(0, blank), part.substr(blank + 4)});
        if (next == closing)
            break;
        // Between parts, the delimiter must be followed by CRLF.
        if (body.compare(next + 2 + delimiter.size(), 2, "\r\n") != 0)
            return std::nullopt;
        position = next + 2 + delimiter.size() + 2;
    }
    return parts;
}

} // namespace quillsay::testing
