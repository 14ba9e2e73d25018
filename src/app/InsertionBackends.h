#pragma once

#include "context/ContextService.h"
#include "platform/KeyEventPoster.h"
#include "platform/Clipboard.h"
#include "platform/Workspace.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillsay {

class SettingsStore;

namespace wayland {
class PortalKeyPoster;
}

// What pasting needs from the desktop — the clipboard, the keys of the paste chord and the
// application in front — each served by the best backend this session offers, chosen once at
// start. An X11 session gets the X11 backends; a Wayland session gets, per concern, the first
// that answers its availability probe:
//   keys:       RemoteDesktop portal, then the virtual-keyboard protocol, then XTest (reaches
//               XWayland windows only); what the portal offers is found out off the main thread
//               (see PortalKeysWithFallback), so a hung portal never holds the start;
//   clipboard:  a data-control protocol, then the X clipboard (XWayland passes it on);
//   workspace:  the accessibility bus's active window, X windows through XWayland.
struct InsertionBackends {
    std::unique_ptr<Clipboard> clipboard;
    std::unique_ptr<KeyEventPoster> keys;
    std::unique_ptr<Workspace> workspace;
    // The process of the frontmost application, for the focused-field search; safe from any thread.
    std::function<std::optional<qint64>()> frontmostProcess;
    // Calls changed, in receiver's thread, whenever another application comes to the front;
    // empty when nothing watches.
    std::function<void(QObject* receiver, std::function<void()> changed)> watchActiveApplication;
    // The portal's key poster when it was chosen: the Permissions page asks it for consent.
    wayland::PortalKeyPoster* portalKeys = nullptr;

    // The compositor copies every new X clipboard for its Wayland side as soon as it is taken
    // (GNOME keeps that copy so the clipboard outlives its owner): that read is not the target's.
    bool compositorCopiesTheClipboard = false;
    // The clipboard is the compositor's own, through its data-control protocol.
    bool clipboardThroughDataControl = false;

    QString keysName;      // e.g. "RemoteDesktop portal"
    QString clipboardName; // e.g. "data-control clipboard"
    // Why text cannot be pasted into other applications at all; empty when it can.
    QString problem;
};

// Probes the session and builds the chosen backends. state keeps the portal's restore token.
InsertionBackends chooseInsertionBackends(SettingsStore* state, QObject* parent);

// How a paste waits on these backends: a compositor that bridges the X clipboard reads every new
// one itself and hands the text on to the target after its own read.
ContextService::Timing pasteTiming(const InsertionBackends& backends);

// The one console line that says what was chosen.
QString insertionChoiceLine(const InsertionBackends& backends);

} // namespace quillsay
