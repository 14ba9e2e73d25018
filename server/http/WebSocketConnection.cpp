/*
 * Adapts a socket handed over after an HTTP upgrade to wslay's event API. The static callbacks in
 * WebSocketCallbacks give wslay the listener's leftover bytes first and then bytes from the
 * socket, and queue each complete text or binary message in m_received. pump polls for what wslay
 * wants and lets it read and write. receive calls pump in short slices until a message is queued,
 * the deadline passes or the connection ends. sendText queues one frame and flushes it before
 * returning, and close queues a close frame and pumps briefly for the client's. Once m_broken is
 * set, every later call returns at once.
 */
#include "http/WebSocketConnection.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <wslay/wslay.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillsay::server {

// The handshake answer is the client's key followed by the fixed WebSocket GUID, hashed with SHA-1
// and base64-encoded. The 20-byte digest encodes to 4 * 7 = 28 characters, and the buffer holds
// one more for the NUL that EVP_EncodeBlock writes after them. The returned length leaves that NUL
// out.
std::string webSocketAccept(std::string_view clientKey)
{
    const std::string keyed = std::string(clientKey) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

struct WebSocketCallbacks {
    // Bytes the listener read past the request head come before anything still in the socket, so
    // they are handed out first. recv returning 0 (peer closed) or a hard error becomes a callback
    // failure, which ends the connection. EAGAIN becomes WOULDBLOCK, so wslay stops reading until
    // the next pump.
    static ssize_t receive(wslay_event_context* context, std::uint8_t* buffer, std::size_t length, int, void* data)
    {
        auto& connection = *static_cast<WebSocketConnection*>(data);
        if (!connection.m_alreadyRead.empty()) {
            // Bounded by wslay's buffer: with 100 leftover bytes and a request for 64, 64 go now
            // and the remaining 36 go on the next call.
            const std::size_t count = std::min(length, connection.m_alreadyRead.size());
            std::memcpy(buffer, connection.m_alreadyRead.data(), count);
            connection.m_alreadyRead.erase(0, count);
            return static_cast<ssize_t>(count);
        }
        for (;;) {
            // MSG_DONTWAIT keeps wslay's read from blocking whatever the socket's mode; all
            // waiting happens in pump's poll.
            const ssize_t count = recv(connection.m_socket, buffer, length, MSG_DONTWAIT);
            if (count > 0)
                return count;
            if (count < 0 && errno == EINTR)
                continue;
            wslay_event_set_error(context, count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)
                                               ? WSLAY_ERR_WOULDBLOCK
                                               : WSLAY_ERR_CALLBACK_FAILURE);
            return -1;
        }
    }

    static ssize_t send(wslay_event_context* context, const std::uint8_t* bytes, std::size_t length, int, void* data)
    {
        auto& connection = *static_cast<WebSocketConnection*>(data);
        for (;;) {
            // MSG_NOSIGNAL turns a vanished peer into EPIPE rather than SIGPIPE. A partial count
            // is returned as it is, and wslay keeps the rest queued for the next send.
            const ssize_t count = ::send(connection.m_socket, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count >= 0)
                return count;
            if (errno == EINTR)
                continue;
            wslay_event_set_error(context, errno == EAGAIN || errno == EWOULDBLOCK ? WSLAY_ERR_WOULDBLOCK
                                                                                   : WSLAY_ERR_CALLBACK_FAILURE);
            return -1;
        }
    }

    // Called only for whole messages, so fragments have already been joined. The payload is copied
    // into the queue because arg->msg belongs to wslay.
    static void message(wslay_event_context*, const wslay_event_on_msg_recv_arg* arg, void* data)
    {
        auto& connection = *static_cast<WebSocketConnection*>(data);
        if (arg->opcode != WSLAY_TEXT_FRAME && arg->opcode != WSLAY_BINARY_FRAME)
            return; // pings are answered and a close is noted by wslay itself
        connection.m_received.push_back(
            {arg->opcode == WSLAY_BINARY_FRAME, std::string(reinterpret_cast<const char*>(arg->msg), arg->msg_length)});
    }
};

WebSocketConnection::WebSocketConnection(int socket, std::string alreadyRead, std::size_t maxMessageBytes,
                                         const std::atomic<bool>& stopping)
    : m_socket(socket), m_alreadyRead(std::move(alreadyRead)), m_stopping(stopping)
{
    // The slots are, in order: receive, send, four callbacks left unset, and message. `this` is
    // the data pointer that each callback casts back to the connection.
    const wslay_event_callbacks callbacks{&WebSocketCallbacks::receive, &WebSocketCallbacks::send, nullptr, nullptr,
                                          nullptr, nullptr, &WebSocketCallbacks::message};
    // On failure the connection is born broken: every method returns before touching the null
    // context, and the destructor skips freeing it.
    if (wslay_event_context_server_init(&m_context, &callbacks, this) != 0) {
        m_context = nullptr;
        m_broken = true;
        return;
    }
    wslay_event_config_set_max_recv_msg_length(m_context, maxMessageBytes);
}

WebSocketConnection::~WebSocketConnection()
{
    if (m_context)
        wslay_event_context_free(m_context);
}

bool WebSocketConnection::pump(std::chrono::milliseconds timeout)
{
    if (m_broken)
        return false;
    // Each pump decides afresh from wslay's wishes, because a received ping or close frame can
    // queue a reply that needs writing.
    const bool wantRead = wslay_event_want_read(m_context);
    const bool wantWrite = wslay_event_want_write(m_context);
    if (!wantRead && !wantWrite) {
        m_broken = true; // both sides have closed
        return false;
    }
    // When wslay wants to read and leftover bytes are waiting, poll would not see them and could
    // wait out the whole timeout, so it is skipped.
    if (!wantRead || m_alreadyRead.empty()) {
        pollfd waiting{m_socket, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
        const int ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno != EINTR) {
            m_broken = true;
            return false;
        }
        // A timeout, or a poll interrupted by a signal, means nothing moved but the connection
        // still stands.
        if (ready <= 0)
            return true;
        if (waiting.revents & (POLLERR | POLLNVAL)) {
            m_broken = true;
            return false;
        }
    }
    // want_write is asked again after reading, so a pong or close reply that the read just queued
    // goes out in the same pump.
    if ((wantRead && wslay_event_recv(m_context) != 0) || (wslay_event_want_write(m_context) && wslay_event_send(m_context) != 0)) {
        m_broken = true;
        return false;
    }
    return true;
}

WebSocketConnection::Wait WebSocketConnection::receive(Message& message, std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so each slice shortens what is left. For a 600 ms timeout the
    // slices are 250, 250 and then about 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_received.empty()) {
        if (m_broken || m_stopping || wslay_event_get_close_received(m_context))
            return Wait::Closed;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Wait::TimedOut;
        // In slices, so that a service shutting down is noticed soon.
        if (!pump(std::min(left, std::chrono::milliseconds(250))))
            return m_received.empty() ? Wait::Closed : Wait::Message;
    }
    message = std::move(m_received.front());
    m_received.pop_front();
    return Wait::Message;
}

// If the message cannot be queued, the connection is not marked broken; only a failed send or poll
// marks it.
bool WebSocketConnection::sendText(std::string_view text)
{
    if (m_broken)
        return false;
    const wslay_event_msg queued{WSLAY_TEXT_FRAME, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    if (wslay_event_queue_msg(m_context, &queued) != 0)
        return false;
    // Written out now: a slow reader holds up its own stream, which waits for the socket.
    while (wslay_event_want_write(m_context)) {
        if (wslay_event_send(m_context) != 0) {
            m_broken = true;
            return false;
        }
        if (!wslay_event_want_write(m_context))
            break;
        // Waits up to 10 seconds for room in the socket. A timeout, an error or a hangup counts as
        // a broken connection.
        pollfd waiting{m_socket, POLLOUT, 0};
        if (poll(&waiting, 1, 10000) <= 0 || (waiting.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            m_broken = true;
            return false;
        }
    }
    return true;
}

// Pumps in 100 ms slices for at most 2 seconds, until the client's close frame arrives or the
// connection breaks. The final send flushes whatever is still queued, which may include wslay's
// reply to the client's close.
void WebSocketConnection::close(std::uint16_t status, std::string_view reason)
{
    if (m_broken)
        return;
    wslay_event_queue_close(m_context, status, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!m_broken && !wslay_event_get_close_received(m_context) && std::chrono::steady_clock::now() < deadline)
        pump(std::chrono::milliseconds(100));
    if (!m_broken)
        wslay_event_send(m_context);
}

} // namespace quillsay::server
