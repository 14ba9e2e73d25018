/*
 * Serves KeyEventMonitor for Escape alone by owning a GlobalShortcutsSession. The first handler
 * added opens the session without waiting, offering the cancel shortcut with Escape as its
 * preferred trigger, and removing the last one closes it. Each activation of that shortcut is
 * passed to every registered handler as keyCode::escape, and the desktop's answer to the opening
 * is reported through escapeBound().
 */
#include "platform/wayland/PortalEscapeMonitor.h"

#include "hotkey/Key.h"

namespace quillsay::wayland {

PortalEscapeMonitor::PortalEscapeMonitor(GlobalShortcutsSession::Options options, QString token, QObject* parent)
    : QObject(parent), m_session(options), m_token(std::move(token))
{
    connect(&m_session, &GlobalShortcutsSession::activated, this, [this](const QString& id) {
        if (id != shortcutId)
            return;
        // A handler may remove itself (the dictation it cancels stops the monitor).
        const std::map<Token, Handler> handlers = m_handlers;
        for (const auto& [token, handler] : handlers) {
            // A handler removed by an earlier one in this same round is skipped.
            if (m_handlers.count(token))
                handler(keyCode::escape);
        }
    });
    connect(&m_session, &GlobalShortcutsSession::opened, this, [this](bool success) {
        const std::optional<PortalShortcut> shortcut = m_session.shortcut(shortcutId);
        const QString trigger = shortcut ? shortcut->triggerDescription() : QString();
        // Bound only when the session opened and the desktop named a key. On success the second
        // argument is the key, possibly empty; on failure it is the session's reason.
        emit escapeBound(success && !trigger.isEmpty(), success ? trigger : m_session.failureReason());
    });
}

PortalEscapeMonitor::~PortalEscapeMonitor() = default;

std::optional<KeyEventMonitor::Token> PortalEscapeMonitor::addGlobalKeyDownMonitor(Handler handler)
{
    // Tokens start at 1 and only grow, so a removed token is never handed out again.
    const Token token = ++m_lastToken;
    const bool first = m_handlers.empty();
    m_handlers[token] = std::move(handler);
    // Not waited for: the dictation starts at once, and Escape works from the desktop's answer on.
    if (first)
        m_session.openLater(m_token,
                            {{shortcutId,
                              {{QStringLiteral("description"), QStringLiteral("Cancel the dictation")},
                               {QStringLiteral("preferred_trigger"), QStringLiteral("Escape")}}}});
    return token;
}

void PortalEscapeMonitor::removeMonitor(Token token)
{
    // An unknown token removes nothing and closes nothing. The session closes only when a real
    // removal empties the map.
    if (m_handlers.erase(token) && m_handlers.empty())
        m_session.close();
}

} // namespace quillsay::wayland
