/*
 * Forwards each key call either to the portal's poster, when it says it offers a keyboard, or to a
 * fallback that is built once on first need.
 */
#include "app/PortalKeysWithFallback.h"

#include "platform/wayland/PortalKeyPoster.h"

#include <cstdio>

namespace quillsay {

PortalKeysWithFallback::PortalKeysWithFallback(std::unique_ptr<wayland::PortalKeyPoster> portal,
                                               std::function<Fallback()> makeFallback, std::chrono::milliseconds portalWait)
    : m_portal(std::move(portal)), m_makeFallback(std::move(makeFallback)), m_portalWait(portalWait)
{
}

PortalKeysWithFallback::~PortalKeysWithFallback() = default;

KeyEventPoster& PortalKeysWithFallback::chosen()
{
    // Asked on every call: an unanswered portal counts as no keyboard, and a later yes switches
    // back to the portal.
    if (m_portal->offersKeyboard(m_portalWait).value_or(false))
        return *m_portal;
    std::lock_guard lock(m_mutex);
    // The mutex makes concurrent first calls build and log a single fallback.
    if (!m_fallback) {
        Fallback fallback = m_makeFallback();
        std::printf("📋 Paste keys: %s (the desktop's portal offers no keyboard, or has not said so)\n",
                    qUtf8Printable(fallback.name));
        std::fflush(stdout);
        m_fallback = std::move(fallback.keys);
    }
    return *m_fallback;
}

} // namespace quillsay
