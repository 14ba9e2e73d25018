#pragma once

#include "platform/KeyEventPoster.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace quillsay {

namespace wayland {
class PortalKeyPoster;
}

// The paste keys of a Wayland session: through the desktop's RemoteDesktop portal when it offers a
// keyboard, else through the next backend the session has. Whether the portal offers one is found
// out by its first session start, off the main thread (a hung portal would otherwise hold the start
// of the app); until the answer is in, a paste waits for it a little, then goes through the other
// backend. That backend is made only when first needed.
class PortalKeysWithFallback final : public KeyEventPoster {
public:
    struct Fallback {
        std::unique_ptr<KeyEventPoster> keys;
        QString name;
    };
    PortalKeysWithFallback(std::unique_ptr<wayland::PortalKeyPoster> portal, std::function<Fallback()> makeFallback,
                           std::chrono::milliseconds portalWait);
    ~PortalKeysWithFallback() override;

    wayland::PortalKeyPoster* portal() const { return m_portal.get(); }

    bool releaseHeldModifiers() override { return chosen().releaseHeldModifiers(); }
    bool waitUntilKeysReleased(std::chrono::milliseconds timeout) override { return chosen().waitUntilKeysReleased(timeout); }
    bool post(Key key, bool down) override { return chosen().post(key, down); }
    void flush() override { chosen().flush(); }

private:
    KeyEventPoster& chosen();

    std::unique_ptr<wayland::PortalKeyPoster> m_portal;
    std::function<Fallback()> m_makeFallback;
    std::chrono::milliseconds m_portalWait;
    std::mutex m_mutex;
    std::unique_ptr<KeyEventPoster> m_fallback;
};

} // namespace quillsay
