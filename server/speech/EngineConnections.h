#pragma once

// The HTTP clients the service talks to one recognition engine through. A client keeps its
// connection (and TLS session) open after an answer, so the next dictation skips the connect and
// the handshake; a client serves one request at a time, so requests that run at once (several
// dictations, the pieces of a long one) each take their own, and it comes back for the next one.

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillsay::server {

class EngineConnections {
public:
    // keepAlive false: every request opens a connection of its own and closes it after the answer.
    // At most `idle` clients wait for the next request; more are closed when their request ends.
    EngineConnections(std::string origin, std::optional<std::string> key, bool keepAlive, std::size_t idle);

    // One client, the caller's alone until the lease ends.
    class Lease {
    public:
        Lease(EngineConnections& owner, std::unique_ptr<httplib::Client> client);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        httplib::Client& client() { return *m_client; }
        // The connection was open from an earlier request: the engine may have closed its end
        // meanwhile, so a request that broke before any answer may be sent again on a new one.
        bool reused() const { return m_reused; }
        // The client is not to be used again (its request broke or was stopped).
        void discard() { m_discarded = true; }

    private:
        EngineConnections& m_owner;
        std::unique_ptr<httplib::Client> m_client;
        bool m_reused;
        bool m_discarded = false;
    };

    Lease take();

private:
    void giveBack(std::unique_ptr<httplib::Client> client);

    const std::string m_origin;
    const std::optional<std::string> m_key;
    const bool m_keepAlive;
    const std::size_t m_idleLimit;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<httplib::Client>> m_idle;
};

} // namespace quillsay::server
