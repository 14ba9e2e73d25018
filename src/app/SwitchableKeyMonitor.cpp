#include "app/SwitchableKeyMonitor.h"

namespace quillsay {

std::optional<KeyEventMonitor::Token> SwitchableKeyMonitor::addGlobalKeyDownMonitor(Handler handler)
{
    if (!m_backend)
        return std::nullopt;
    const std::optional<Token> token = m_backend->addGlobalKeyDownMonitor(std::move(handler));
    if (!token)
        return std::nullopt;
    // Tokens of our own: two backends may hand out the same number.
    m_added[++m_lastToken] = Added{m_backend, *token};
    return m_lastToken;
}

void SwitchableKeyMonitor::removeMonitor(Token token)
{
    const auto added = m_added.find(token);
    if (added == m_added.end())
        return;
    added->second.backend->removeMonitor(added->second.token);
    m_added.erase(added);
}

} // namespace quillsay
