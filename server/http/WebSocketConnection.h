#pragma once

// A WebSocket connection (RFC 6455) on a socket the HTTP listener has handed over after its 101
// answer. The frames, masking, fragments, pings and the closing handshake are wslay's; this only
// moves bytes between it and the socket, one thread at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

struct wslay_event_context;

namespace quillsay::server {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string webSocketAccept(std::string_view clientKey);

class WebSocketConnection {
public:
    // `alreadyRead`: bytes the listener read past the request head (the first frames, perhaps).
    // Messages longer than maxMessageBytes end the connection (status 1009). Once `stopping` is
    // set (the service is shutting down) the connection counts as closed by the client.
    WebSocketConnection(int socket, std::string alreadyRead, std::size_t maxMessageBytes,
                        const std::atomic<bool>& stopping);
    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    struct Message {
        bool binary = false;
        std::string data;
    };
    enum class Wait { Message, TimedOut, Closed };
    // The next message, waiting for it at most `timeout`. Closed once the client closed the
    // connection or it broke.
    Wait receive(Message& message, std::chrono::milliseconds timeout);
    // False when the connection is gone. Returns once the message is in the socket's buffer.
    bool sendText(std::string_view text);
    // Sends a close frame and waits a moment for the client's.
    void close(std::uint16_t status, std::string_view reason = {});
    bool isOpen() const { return !m_broken; }

private:
    friend struct WebSocketCallbacks;
    // Moves what can move now, or waits up to `timeout` for the socket; false when it broke.
    bool pump(std::chrono::milliseconds timeout);

    int m_socket;
    std::string m_alreadyRead;
    const std::atomic<bool>& m_stopping;
    wslay_event_context* m_context = nullptr;
    std::deque<Message> m_received;
    bool m_broken = false;
};

} // namespace quillsay::server
