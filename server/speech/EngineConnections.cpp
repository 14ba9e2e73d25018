#include "speech/EngineConnections.h"

#include <utility>

namespace quillsay::server {

EngineConnections::EngineConnections(std::string origin, std::optional<std::string> key, bool keepAlive,
                                     std::size_t idle)
    : m_origin(std::move(origin)), m_key(std::move(key)), m_keepAlive(keepAlive), m_idleLimit(idle)
{
}

EngineConnections::Lease::Lease(EngineConnections& owner, std::unique_ptr<httplib::Client> client)
    : m_owner(owner), m_client(std::move(client)), m_reused(m_client->is_socket_open() != 0)
{
}

EngineConnections::Lease::~Lease()
{
    if (!m_discarded)
        m_owner.giveBack(std::move(m_client));
}

EngineConnections::Lease EngineConnections::take()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<httplib::Client> client = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(client));
        }
    }
    auto client = std::make_unique<httplib::Client>(m_origin);
    client->set_keep_alive(m_keepAlive);
    // The head and the body go in separate writes: without this, the body of a request on a kept
    // connection waits for the engine's delayed acknowledgement of the head (40 ms on Linux).
    client->set_tcp_nodelay(true);
    if (m_key)
        client->set_bearer_token_auth(m_key->c_str());
    return Lease(*this, std::move(client));
}

void EngineConnections::giveBack(std::unique_ptr<httplib::Client> client)
{
    if (!m_keepAlive || client->is_socket_open() == 0)
        return; // nothing worth keeping: the next request connects anew either way
    std::lock_guard lock(m_mutex);
    if (m_idle.size() < m_idleLimit)
        m_idle.push_back(std::move(client));
}

} // namespace quillsay::server
