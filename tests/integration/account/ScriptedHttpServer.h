#pragma once

// A small HTTP server on loopback that answers each path as a test scripts it, including the
// ways a real service never misbehaves: wrong statuses, bodies that do not decode, answers that
// are not HTTP, connections reset or left hanging, bodies far too large or dripped a byte at a time,
// and redirects to elsewhere.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillsay::testing {

struct ScriptedAnswer {
    enum class Kind { respond, raw, reset, stall, endless, drip };
    Kind kind = Kind::respond;
    int status = 200;
    std::string body;      // respond and drip: the body; raw: the bytes sent as they are
    std::string location;  // respond: a Location header when not empty
    int dripIntervalMs = 0;

    static ScriptedAnswer respond(int status, std::string body) { return make(Kind::respond, status, std::move(body)); }
    static ScriptedAnswer raw(std::string bytes) { return make(Kind::raw, 0, std::move(bytes)); }
    static ScriptedAnswer reset() { return make(Kind::reset, 0, {}); }
    static ScriptedAnswer stall() { return make(Kind::stall, 0, {}); }
    // Announces a 1 GiB body and keeps sending until the client goes away.
    static ScriptedAnswer endless() { return make(Kind::endless, 200, {}); }
    static ScriptedAnswer redirect(int status, std::string location)
    {
        ScriptedAnswer answer = make(Kind::respond, status, "{}");
        answer.location = std::move(location);
        return answer;
    }
    // Sends the head at once, then the body one byte per interval until it is done or the client
    // goes away.
    static ScriptedAnswer drip(int status, std::string body, int intervalMs)
    {
        ScriptedAnswer answer = make(Kind::drip, status, std::move(body));
        answer.dripIntervalMs = intervalMs;
        return answer;
    }

private:
    static ScriptedAnswer make(Kind kind, int status, std::string body)
    {
        ScriptedAnswer answer;
        answer.kind = kind;
        answer.status = status;
        answer.body = std::move(body);
        return answer;
    }
};

struct ScriptedRequest {
    std::string method;
    std::string path;  // with the query
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class ScriptedHttpServer {
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();

    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // The answer for a path (without the query); unscripted paths answer 404.
    void script(const std::string& path, ScriptedAnswer answer);
    std::vector<ScriptedRequest> requests();
    // Connections accepted so far, whether or not a whole request came over them.
    int connections() const { return m_connections; }
    // Dripped answers whose last byte was sent.
    int dripsFinished() const { return m_dripsFinished; }

private:
    void run();
    void serve(int client);
    // Appends what the client sends next; false when it has gone or the server stops.
    bool readMore(int client, std::string& buffer);
    ScriptedAnswer answerFor(const std::string& path);

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_connections = 0;
    std::atomic<int> m_dripsFinished = 0;
    std::mutex m_mutex;
    std::map<std::string, ScriptedAnswer> m_answers;
    std::vector<ScriptedRequest> m_requests;
    std::vector<std::thread> m_clients;
    std::thread m_thread;
};

} // namespace quillsay::testing
