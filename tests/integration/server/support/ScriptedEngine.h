#pragma once

// A stand-in for an OpenAI-compatible transcription server: a real HTTP/1.1 listener on
// loopback that keeps every request exactly as it arrived (head and body bytes, nothing parsed
// away) and answers each as the test scripts it, including with no answer at all. It closes every
// connection after its answer, unless told to keep them open for further requests as most servers
// do. It serves as a stand-in for an OpenAI-compatible chat server just as well.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillsay::testing {

struct EngineRequest {
    std::string method;
    std::string target;                        // path and query as sent
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;                          // the bytes after the head, exactly
    std::string header(const std::string& lowerCaseName) const;
};

struct EngineReply {
    int status = 200;
    std::string body = R"({"text":""})";
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Closes the connection without a word once the request is read.
    bool hangUp = false;
    // Says nothing until the engine is released or destroyed (for the service's time limit).
    bool stall = false;
    // Answers only after this long (or once released), as a slow server does.
    std::chrono::milliseconds delay{0};
    // A success whose announced body is this many bytes: a transcription that never ends, written
    // in pieces for as long as the reader takes them (see streamedBytes()).
    std::size_t streamBytes = 0;
    // With keep-alive: the connection is closed after this answer without the answer saying so,
    // as a server does with a kept connection whose idle time ran out.
    bool closeQuietlyAfter = false;

    static EngineReply answer(int status, std::string body, std::string contentType = "application/json",
                              std::vector<std::pair<std::string, std::string>> headers = {})
    {
        EngineReply reply;
        reply.status = status;
        reply.body = std::move(body);
        reply.contentType = std::move(contentType);
        reply.headers = std::move(headers);
        return reply;
    }
    static EngineReply hangingUp()
    {
        EngineReply reply;
        reply.hangUp = true;
        return reply;
    }
    static EngineReply stalling()
    {
        EngineReply reply;
        reply.stall = true;
        return reply;
    }
    static EngineReply delayed(std::chrono::milliseconds wait, EngineReply reply)
    {
        reply.delay = wait;
        return reply;
    }
    static EngineReply streaming(std::size_t bytes)
    {
        EngineReply reply;
        reply.streamBytes = bytes;
        return reply;
    }
};

class ScriptedEngine {
public:
    using Script = std::function<EngineReply(const EngineRequest&)>;
    explicit ScriptedEngine(Script script);
    ~ScriptedEngine();
    ScriptedEngine(const ScriptedEngine&) = delete;
    ScriptedEngine& operator=(const ScriptedEngine&) = delete;

    int port() const { return m_port; }
    // The API base a service is pointed at: http://127.0.0.1:PORT/v1
    std::string url() const;
    std::vector<EngineRequest> requests() const;
    // Answers keep their connection open for the next request (HTTP/1.1 keep-alive).
    void setKeepAlive(bool on);
    // Connections the engine accepted so far.
    std::size_t connectionsAccepted() const;
    void setScript(Script script);
    // Lets stalled requests go (their connections are closed unanswered).
    void release();
    // The body bytes of streamed answers the readers took (or the kernel buffered for them) before
    // they stopped reading or the whole body was written.
    std::size_t streamedBytes() const;

private:
    void acceptLoop();
    void serve(int connection);
    void streamAnswer(int connection, std::size_t bytes);

    int m_listener = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_releasing = false;
    bool m_keepAlive = false;
    bool m_stopping = false;
    std::size_t m_accepted = 0;
    std::vector<int> m_open; // connections being served, shut down when the engine goes
    Script m_script;
    std::vector<EngineRequest> m_requests;
    std::size_t m_streamed = 0;
    std::vector<std::thread> m_connections;
    std::thread m_acceptor;
};

// The parts of a multipart/form-data body in order, split at the boundary, each with its header
// block and its content; nothing when the framing is broken.
struct FormPart {
    std::string headers; // the header lines as sent, CRLF-separated, without the blank line
    std::string content;
};
std::optional<std::vector<FormPart>> splitMultipart(const std::string& body, const std::string& boundary);

} // namespace quillsay::testing
