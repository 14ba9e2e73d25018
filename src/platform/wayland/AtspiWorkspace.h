#pragma once

#include "platform/Workspace.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace quillsay::wayland {

// A top-level window as the accessibility bus shows it.
struct AccessibleWindow {
    QString busName;         // its application's connection on the accessibility bus
    QString path;            // the window's object path there
    QString applicationName; // what the toolkit calls the application ("gedit", "konsole")
    std::int64_t processId = 0;

    bool operator==(const AccessibleWindow&) const = default;
};

// Where the active window is read from: the accessibility bus in the app, a script in unit tests.
class ActiveWindowSource {
public:
    virtual ~ActiveWindowSource() = default;
    // The top-level window whose state is ACTIVE, Quillsay's own windows left out.
    virtual std::optional<AccessibleWindow> activeWindow() = 0;
};

// The workspace of a Wayland session. The compositor tells no client which window is in front,
// but every toolkit on the accessibility bus marks its active window ACTIVE: that window's
// application is the frontmost one. X windows (through XWayland) are still read from XWayland's
// _NET_ACTIVE_WINDOW, which also knows their class names and can bring them back.
class AtspiWorkspace final : public QObject, public Workspace {
    Q_OBJECT

public:
    // xWindows is the workspace of XWayland's display, or none when there is no XWayland.
    AtspiWorkspace(std::unique_ptr<ActiveWindowSource> windows, std::unique_ptr<Workspace> xWindows,
                   QObject* parent = nullptr);
    ~AtspiWorkspace() override;

    // The session's accessibility bus, with its change notices feeding activeApplicationChanged,
    // and xWindows for XWayland's display (the composer also feeds that display's changes to
    // activeWindowMayHaveChanged). Null when the accessibility bus is not running.
    static std::unique_ptr<AtspiWorkspace> create(std::unique_ptr<Workspace> xWindows, QObject* parent = nullptr);

    std::optional<RunningApplication> frontmostApplication() override;
    // The process of the frontmost application; safe from any thread.
    std::optional<qint64> frontmostProcess();
    // True when the application's window holds the keyboard when this returns. An X window is
    // brought back through XWayland; a native Wayland window only counts when it still is the
    // active one (see the definition for why).
    bool activate(const RunningApplication& application) override;
    bool openURL(const QUrl& url) override;

    // The windowId given to an accessible window: stable for the window's life, and never an X
    // window's id (those are below 2^32), so activate() knows which kind it has.
    static std::uint64_t windowIdentity(const AccessibleWindow& window);

public slots:
    // Called when a window was activated or deactivated somewhere: says activeApplicationChanged
    // when the frontmost application is now another one (or none).
    void activeWindowMayHaveChanged();

signals:
    // Another application was activated, or the active one lost the focus to nothing. Switching
    // between two windows of one application is not a change.
    void activeApplicationChanged();

private:
    std::unique_ptr<ActiveWindowSource> m_windows;
    std::unique_ptr<Workspace> m_xWindows;
    std::optional<std::int64_t> m_lastProcess;
    bool m_knowsLast = false;
};

} // namespace quillsay::wayland
