#pragma once

#include "platform/Workspace.h"

#include <mutex>

struct xcb_connection_t;

namespace quillsay::x11 {

// The frontmost application from the window manager's hints (_NET_ACTIVE_WINDOW, _NET_WM_PID,
// WM_CLASS), activation by the _NET_ACTIVE_WINDOW client message, URLs through the desktop.
class X11Workspace final : public Workspace {
public:
    X11Workspace();
    ~X11Workspace() override;

    bool isAvailable() const { return m_connection != nullptr; }

    std::optional<RunningApplication> frontmostApplication() override;
    // The process of the active window; safe from any thread.
    std::optional<qint64> frontmostProcess();
    // Brings the window to the front and waits until it holds the keyboard (the X input focus is on
    // it or inside it); false when that did not happen within half a second.
    bool activate(const RunningApplication& application) override;
    bool openURL(const QUrl& url) override;

private:
    std::uint32_t atom(const char* name);
    std::uint32_t activeWindow();
    bool holdsInputFocus(std::uint32_t window);

    xcb_connection_t* m_connection = nullptr;
    std::uint32_t m_root = 0;
    std::mutex m_mutex;
};

} // namespace quillsay::x11
