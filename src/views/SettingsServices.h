#pragma once

#include <QString>

#include <functional>

namespace quillsay {

class HttpSession;
class RecognitionChoice;
class Updater;

// The permission whose desktop settings a "Grant Access" button opens.
enum class PermissionPane { microphone, accessibility };

// What the settings window needs from the app besides AppState.
struct SettingsServices {
    // The update command shown by the General page and the sign-in view; absent: it stays disabled.
    Updater* updater = nullptr;
    // Opens the desktop's settings for a permission; absent: a denied permission's button does nothing.
    std::function<void(PermissionPane)> openSystemSettings;
    // Whether the desktop's accessibility switch is off, so that asking for accessibility turns it
    // on from inside Quillsay; absent: it is never off.
    std::function<bool()> accessibilitySwitchIsOff;
    // Where the desktop gives Quillsay no global shortcut: what the Shortcut page tells the user to
    // do instead; empty: the shortcut works everywhere.
    QString shortcutUnavailableHint;
    // Where the paste keys go through the desktop's remote control (a Wayland session's
    // RemoteDesktop portal), which the user must allow: whether it is allowed now, and the request
    // that asks the desktop (the completion runs on the main thread). Both empty elsewhere.
    std::function<bool()> remoteControlAllowed;
    std::function<void(std::function<void(bool allowed, const QString& reason)>)> requestRemoteControl;
    // The recogniser and polishing of the service on this computer, and the network session that
    // looks for recognition servers on this computer; absent: the General page does not offer them.
    RecognitionChoice* recognition = nullptr;
    HttpSession* engineLookups = nullptr;
};

} // namespace quillsay
