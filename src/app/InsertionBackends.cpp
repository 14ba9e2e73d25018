/*
 * Picks, once at start, the clipboard, paste-key and workspace backends that pasting uses, and
 * fills one InsertionBackends with them. chooseInsertionBackends decides on the session kind; on
 * Wayland the keys, clipboard and workspace helpers run in that order and all write into the same
 * struct, including its shared problem text. pasteTiming then turns the clipboard flags into wait
 * times, and insertionChoiceLine reports the outcome.
 */
#include "app/InsertionBackends.h"

#include "app/PortalKeysWithFallback.h"

#include "platform/KeyEventPoster.h"
#include "platform/Clipboard.h"
#include "platform/Workspace.h"
#include "platform/wayland/AtspiWorkspace.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/PortalKeyPoster.h"
#include "platform/wayland/VirtualKeyboardKeyPoster.h"
#include "platform/x11/ActiveWindowWatcher.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyPoster.h"
#include "platform/x11/X11Workspace.h"

#include <QDBusConnection>
#include <QGuiApplication>

namespace quillsay {
namespace {

// The session kind is judged only by WAYLAND_DISPLAY being set.
bool isWaylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// The X11 backends, as an X11 session has always had them.
void chooseX11(InsertionBackends& chosen, QObject* parent)
{
    auto workspace = std::make_unique<x11::X11Workspace>();
    auto clipboard = std::make_unique<x11::X11Clipboard>();
    auto keys = std::make_unique<x11::X11KeyPoster>();
    // Even when a probe fails, all three backends are still installed, so callers never get a null
    // backend; only problem records the failure.
    if (!clipboard->isAvailable() || !keys->isAvailable() || !workspace->isAvailable())
        chosen.problem = QStringLiteral("no X11 display with the XTEST extension");
    // The raw pointer is taken before the move; it stays valid because the object keeps living
    // inside chosen.workspace.
    x11::X11Workspace* frontmost = workspace.get();
    chosen.frontmostProcess = [frontmost] { return frontmost->frontmostProcess(); };
    chosen.workspace = std::move(workspace);
    chosen.clipboard = std::move(clipboard);
    chosen.keys = std::move(keys);
    chosen.keysName = QStringLiteral("XTest");
    chosen.clipboardName = QStringLiteral("X11 clipboard");
    // The watcher is made only when Qt itself runs on xcb; otherwise watchActiveApplication stays
    // empty. It is owned by parent, not by the struct.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto* watcher = new x11::ActiveWindowWatcher(parent);
        chosen.watchActiveApplication = [watcher](QObject* receiver, std::function<void()> changed) {
            QObject::connect(watcher, &x11::ActiveWindowWatcher::activeApplicationChanged, receiver, std::move(changed));
        };
    }
}

// The keys without the portal: the virtual-keyboard protocol, then XTest (XWayland windows only).
PortalKeysWithFallback::Fallback fallbackKeys(QString* problem)
{
    // The virtual keyboard must both offer its protocol and report ready; either failing falls
    // through to XTest.
    if (wayland::VirtualKeyboardKeyPoster::isAvailable()) {
        auto keys = std::make_unique<wayland::VirtualKeyboardKeyPoster>();
        if (keys->isReady())
            return {std::move(keys), QStringLiteral("virtual keyboard")};
    }
    auto keys = std::make_unique<x11::X11KeyPoster>();
    if (keys->isAvailable())
        return {std::move(keys), QStringLiteral("XTest (X11 windows only)")};
    // problem is written only when the caller passed a place for it.
    if (problem)
        *problem = QStringLiteral("this desktop offers no way to send the paste keys (no RemoteDesktop portal, "
                                  "no virtual keyboard, no XWayland)");
    // The XTest poster is returned even when unavailable, so keys is never null; the name "none"
    // marks it.
    return {std::move(keys), QStringLiteral("none")};
}

void chooseWaylandKeys(InsertionBackends& chosen, SettingsStore* state)
{
    // Where there is a session bus, the portal may offer a keyboard: what it offers is asked by
    // the session start the app makes off the main thread, never here.
    if (QDBusConnection::sessionBus().isConnected()) {
        auto portal = std::make_unique<wayland::PortalKeyPoster>(state);
        // The pointer is kept for the Permissions page before the wrapper takes ownership of the
        // portal poster.
        chosen.portalKeys = portal.get();
        chosen.keys = std::make_unique<PortalKeysWithFallback>(
            std::move(portal), [] { return fallbackKeys(nullptr); }, wayland::PortalKeyPoster::Options{}.pasteWait);
        chosen.keysName = QStringLiteral("RemoteDesktop portal (or the next backend when it offers no keyboard)");
        return;
    }
    // Without a session bus there is no portal, so the fallback is chosen now and may set problem.
    PortalKeysWithFallback::Fallback fallback = fallbackKeys(&chosen.problem);
    chosen.keys = std::move(fallback.keys);
    chosen.keysName = fallback.name;
}

void chooseWaylandClipboard(InsertionBackends& chosen)
{
    if (!wayland::DataControlClipboard::availableProtocol().isEmpty()) {
        auto clipboard = std::make_unique<wayland::DataControlClipboard>();
        // A protocol being advertised is not enough; the instance must also be usable.
        if (clipboard->isAvailable()) {
            chosen.clipboard = std::move(clipboard);
            chosen.clipboardName = QStringLiteral("data-control clipboard");
            chosen.clipboardThroughDataControl = true;
            return;
        }
    }
    auto clipboard = std::make_unique<x11::X11Clipboard>();
    const bool available = clipboard->isAvailable();
    chosen.clipboard = std::move(clipboard);
    chosen.clipboardName = available ? QStringLiteral("X11 clipboard through XWayland") : QStringLiteral("none");
    // At most one of compositorCopiesTheClipboard and clipboardThroughDataControl ends up true,
    // since the data-control path returns early.
    chosen.compositorCopiesTheClipboard = available;
    // A reason already set by the keys is kept, so the first failure found is the one reported.
    if (!available && chosen.problem.isEmpty())
        chosen.problem = QStringLiteral("this desktop offers no clipboard Quillsay can reach (no data-control "
                                        "protocol, no XWayland)");
}

// XWayland's windows, where there is XWayland.
std::unique_ptr<x11::X11Workspace> xWaylandWorkspace()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    auto x = std::make_unique<x11::X11Workspace>();
    // nullptr when DISPLAY is unset or no X server answers.
    return x->isAvailable() ? std::move(x) : nullptr;
}

void chooseWaylandWorkspace(InsertionBackends& chosen)
{
    std::unique_ptr<x11::X11Workspace> xWindows = xWaylandWorkspace();
    // Recorded before the move into create, after which xWindows is empty.
    const bool watchX = xWindows != nullptr;
    if (std::unique_ptr<wayland::AtspiWorkspace> workspace = wayland::AtspiWorkspace::create(std::move(xWindows))) {
        if (watchX) {
            // X applications that are not on the accessibility bus (xterm) change only XWayland's hints.
            auto* watcher = new x11::ActiveWindowWatcher(workspace.get());
            QObject::connect(watcher, &x11::ActiveWindowWatcher::activeApplicationChanged, workspace.get(),
                             &wayland::AtspiWorkspace::activeWindowMayHaveChanged);
        }
        wayland::AtspiWorkspace* frontmost = workspace.get();
        chosen.frontmostProcess = [frontmost] { return frontmost->frontmostProcess(); };
        chosen.watchActiveApplication = [frontmost](QObject* receiver, std::function<void()> changed) {
            QObject::connect(frontmost, &wayland::AtspiWorkspace::activeApplicationChanged, receiver, std::move(changed));
        };
        chosen.workspace = std::move(workspace);
        return;
    }
    // Without the accessibility bus only X windows can be told apart.
    auto workspace = std::make_unique<x11::X11Workspace>();
    // On this path watchActiveApplication stays empty: nothing reports front-application changes.
    x11::X11Workspace* frontmost = workspace.get();
    chosen.frontmostProcess = [frontmost] { return frontmost->frontmostProcess(); };
    chosen.workspace = std::move(workspace);
}

} // namespace

// Example: on the XWayland clipboard path a paste waits 250 ms for the compositor's read, plus a
// 100 ms delivery margin; on data-control only a 60 ms margin is added; otherwise Timing's
// defaults stand.
ContextService::Timing pasteTiming(const InsertionBackends& backends)
{
    ContextService::Timing timing;
    if (backends.compositorCopiesTheClipboard) {
        timing.desktopReadWait = std::chrono::milliseconds(250);
        // Used only where no focused field shows the text arriving.
        timing.deliveryMargin = std::chrono::milliseconds(100);
        timing.readThroughBridge = true;
    } else if (backends.clipboardThroughDataControl) {
        // A GTK reader that has emptied the pipe still has to see its end and keep the text.
        timing.deliveryMargin = std::chrono::milliseconds(60);
    }
    return timing;
}

InsertionBackends chooseInsertionBackends(SettingsStore* state, QObject* parent)
{
    InsertionBackends chosen;
    // The X11 path returns early; on Wayland keys go before the clipboard so that their problem
    // wins over the clipboard's.
    if (!isWaylandSession()) {
        chooseX11(chosen, parent);
        return chosen;
    }
    chooseWaylandKeys(chosen, state);
    chooseWaylandClipboard(chosen);
    chooseWaylandWorkspace(chosen);
    return chosen;
}

QString insertionChoiceLine(const InsertionBackends& backends)
{
    // Example: "📋 Insertion: XTest + X11 clipboard", with the problem appended only when one was
    // recorded.
    QString line = QStringLiteral("📋 Insertion: ") + backends.keysName + QStringLiteral(" + ") + backends.clipboardName;
    if (!backends.problem.isEmpty())
        line += QStringLiteral(" — text cannot be pasted into other applications: ") + backends.problem;
    return line;
}

} // namespace quillsay
