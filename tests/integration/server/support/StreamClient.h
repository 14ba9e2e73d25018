#pragma once

// A client of the service's recording stream (/talk/stream) built on QtWebSockets, the library the
// app uses, with blocking waits so that tests read in order. Needs a QCoreApplication.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QWebSocket;

namespace quillsay::testing {

class StreamClient {
public:
    StreamClient();
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Opens the stream with the token as a bearer token; false when the handshake failed.
    bool open(int apiPort, const std::string& token);

    // The first message: the upload's text fields (strings), with "type": "start".
    void start(nlohmann::json fields = nlohmann::json::object());
    // 16-bit little-endian samples in messages of `samplesPerMessage`.
    void sendAudio(std::span<const std::int16_t> samples, std::size_t samplesPerMessage = 1600);
    void end();
    void cancel();
    // Drops the connection without a closing handshake, as a crashed or disconnected app would.
    void drop();

    // The next message from the service; nothing when none came in time or the stream closed.
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Messages until the answer; the partial ones are kept in partials().
    std::optional<nlohmann::json> answer(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    const std::vector<nlohmann::json>& partials() const { return m_partials; }
    // Waits until the service has closed the connection.
    bool waitUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    void sendJson(const nlohmann::json& message);
    void flush();

    std::unique_ptr<QWebSocket> m_socket;
    std::vector<std::string> m_received;
    std::vector<nlohmann::json> m_partials;
    bool m_closed = false;
};

// What the service stores per account, read as the user meets it: /talk/usage over the API.
std::int64_t wordsUsedThisMonth(int apiPort, const std::string& token);

} // namespace quillsay::testing
