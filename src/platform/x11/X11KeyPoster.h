#pragma once

#include "platform/KeyEventPoster.h"

#include <mutex>

struct _XDisplay;

namespace quillsay::x11 {

// Key events through the XTEST extension on a connection of its own. The letter of a chord is
// the key that produces it in the keyboard layout active at that moment (XKB), so Control+V works
// on any layout.
class X11KeyPoster final : public KeyEventPoster {
public:
    X11KeyPoster();
    ~X11KeyPoster() override;

    bool isAvailable() const { return m_display != nullptr; }

    bool releaseHeldModifiers() override;
    bool waitUntilKeysReleased(std::chrono::milliseconds timeout) override;
    bool post(Key key, bool down) override;
    void flush() override;

    // The key code that types keysym in the active layout (0 when none does).
    unsigned keycodeFor(unsigned long keysym);

private:
    ::_XDisplay* m_display = nullptr;
    std::mutex m_mutex;
    unsigned m_letterV = 0;
    unsigned m_letterC = 0;
};

} // namespace quillsay::x11
