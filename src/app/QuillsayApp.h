#pragma once

#include "app/InsertionBackends.h"

#include <QObject>

#include <QString>

#include <memory>

namespace quillsay {

class Alerts;
class AppDelegate;
class AppState;
class ContextService;
class AudioRecorderFactory;
class HotKeyRegistrar;
class HotKeysController;
class KeyEventMonitor;
class LocalServiceLauncher;
class RecognitionChoice;
class HttpSession;
class LoginItem;
class TrayIcon;
class PermissionProbe;
class PermissionService;
class SecretStore;
class DesktopSettingsPresenter;
class Updater;
class SoundPlayer;
class UrlOpener;
class SettingsStore;
class SwitchableKeyMonitor;
namespace atspi {
class AtspiAccessibility;
}
namespace wayland {
class PortalHotKeyRegistrar;
}

// Composes the app: the stores, the desktop backends, the one AppState and the tray icon.
class QuillsayApp : public QObject {
    Q_OBJECT

public:
    explicit QuillsayApp(QObject* parent = nullptr);
    ~QuillsayApp() override;

    AppState& state() { return *m_state; }
    TrayIcon& trayIcon() { return *m_trayIcon; }
    ContextService& contextService() { return *m_contextService; }
    AppDelegate& appDelegate() { return *m_appDelegate; }

    // The process-wide AppState, for handlers that the platform calls without context.
    static AppState* sharedState();

private:
    void reportShortcut();
    // Asks the desktop's GlobalShortcuts portal for the shortcut without waiting for its answer;
    // the hot key moves to it once it is bound.
    void openPortalShortcuts(std::shared_ptr<QString> unavailableHint);

    std::unique_ptr<SettingsStore> m_defaults;
    std::unique_ptr<SecretStore> m_secrets;
    std::unique_ptr<HttpSession> m_network;
    std::unique_ptr<HttpSession> m_http; // m_network behind the proof of the service on this computer
    std::unique_ptr<UrlOpener> m_urlOpener;
    std::unique_ptr<LoginItem> m_loginItem;
    std::unique_ptr<PermissionProbe> m_permissionProbe;
    std::unique_ptr<PermissionService> m_permissionService;
    std::unique_ptr<Alerts> m_alerts;
    std::unique_ptr<Updater> m_updater;
    std::unique_ptr<DesktopSettingsPresenter> m_settingsPresenter;
    std::unique_ptr<SettingsStore> m_analyticsDefaults; // the "Analytics" suite
    // The focused field and the paste: AT-SPI for reading, the X clipboard and XTEST for pasting.
    // The workspace first: the accessibility thread asks it for the active window until it ends.
    std::unique_ptr<atspi::AtspiAccessibility> m_accessibility;
    InsertionBackends m_insertion;
    std::unique_ptr<ContextService> m_contextService;
    // The backends outlive AppState, which holds the hot key and the recorder.
    std::unique_ptr<HotKeyRegistrar> m_hotKeyRegistrar; // the X11 grab
    std::unique_ptr<wayland::PortalHotKeyRegistrar> m_portalHotKeys;
    std::unique_ptr<KeyEventMonitor> m_keyMonitor; // the X11 monitor
    std::unique_ptr<KeyEventMonitor> m_portalEscape;
    std::unique_ptr<SwitchableKeyMonitor> m_chosenKeyMonitor;
    std::unique_ptr<HotKeysController> m_hotKeys;
    std::unique_ptr<AudioRecorderFactory> m_recorders;
    std::unique_ptr<SoundPlayer> m_sounds;
    std::unique_ptr<LocalServiceLauncher> m_localService; // the service on this computer
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<RecognitionChoice> m_recognition; // the recogniser of the service on this computer
    std::unique_ptr<TrayIcon> m_trayIcon;
    std::unique_ptr<AppDelegate> m_appDelegate;
};

} // namespace quillsay
