#pragma once

#include "service/Environment.h"
#include "state/Collaborators.h"
#include "state/SettingsPage.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quillsay {

class Account;
class Alerts;
class ApplicationModes;
class AudioRecorderFactory;
class KeyEventMonitor;
class HttpSession;
class LocalServiceLauncher;
class LoginItem;
class Clipboard;
class DictationSession;
class DictionaryStore;
class History;
class HotKeysController;
class Permissions;
class RecordingFiles;
class ServiceConnection;
class Settings;
class PermissionProbe;
class PermissionService;
class SecretStore;
class SoundPlayer;
class UrlOpener;
class SettingsStore;

struct AppStateCollaborators {
    SettingsStore* defaults = nullptr;  // required: where every setting lives
    SecretStore* secrets = nullptr;    // required: where the access token lives
    AnalyticsRecorder* analytics = nullptr;
    LoginItem* loginItem = nullptr;
    SettingsPresenter* settingsPresenter = nullptr;
    PermissionProbe* permissions = nullptr;
    Alerts* alerts = nullptr;
    TextContextSource* context = nullptr;
    Clipboard* clipboard = nullptr; // the clipboard, for copying history items
    PermissionService* permissionService = nullptr; // re-checks the permissions on its events
    HttpSession* http = nullptr;         // the service requests; without it they fail as unreachable
    UrlOpener* urlOpener = nullptr;      // the default browser
    // Where the service, its web pages and the partner's authorize page are; absent: chosen by
    // the "ENVIRONMENT" variable.
    std::optional<ServiceOrigins> origins;
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    // Makes the recording panel's controller during creation; the dictation session owns it.
    std::function<std::unique_ptr<RecordingPanelPresenter>(AppState&)> makeRecordingPanelController;
    // The recording session.
    AudioRecorderFactory* recorders = nullptr;
    KeyEventMonitor* keyMonitor = nullptr;
    HotKeysController* hotKeys = nullptr; // absent: the shortcut is not registered
    SoundPlayer* sounds = nullptr;
    UploadSink* upload = nullptr;  // absent: the session uploads to "/talk" itself
    // Dictations to our own service go over its recording stream while they are recorded.
    bool streamRecordings = false;
    Workspace* workspace = nullptr; // the frontmost application, reactivated before the paste
    // Reads the stored access token on a thread of its own and finishes the start-up when it
    // arrives, so a keyring that does not answer cannot hold up the start. An in-memory store
    // answers at once and may be read directly.
    bool readAccessTokenInBackground = false;
    // The service on this computer; absent: "This computer" cannot be chosen.
    LocalServiceLauncher* localService = nullptr;
    // The user chooses the service (not in development mode, whose origins are fixed).
    bool serviceChoiceEnabled = false;
    // Where recordings are kept until their text arrives; absent: quillsay/recordings in the
    // user's cache folder.
    QString recordingsFolder;
    // Why a paste just failed, when the desktop's side knows more than the failure (it is still
    // asking the user to allow remote interaction): a line for the result card; empty for nothing.
    std::function<QString()> pasteHint;
    // How long the microphone may take to open before the start counts as failed; a sound server
    // that never answers must not leave the shortcut dead until a restart.
    std::chrono::milliseconds microphoneOpenLimit = std::chrono::seconds(5);
};

// Quillsay's state: owns its pieces (the account, the service in use, the settings, the history,
// the dictionary, the permissions and the dictation session), wires them together and starts the
// app up. It lives on the main thread.
class AppState : public QObject {
    Q_OBJECT

public:
    explicit AppState(const AppStateCollaborators& collaborators, QObject* parent = nullptr);
    ~AppState() override;

    SettingsStore& defaults() const { return *m_defaults; }

    // Opens the settings window on a page; signed out, always on the account page.
    void openSettings(SettingsPage page);
    // The page-view event of the settings window's sidebar.
    void trackSettingsView(SettingsPage page, const QString& source);

    // Who is signed in, to which service, and the preferences.
    Account& account() const { return *m_account; }
    ServiceConnection& service() const { return *m_service; }
    Settings& settings() const { return *m_settings; }

    // The microphone and accessibility permissions.
    Permissions& permissions() const { return *m_permissions; }

    // The transcription history.
    History& history() const { return *m_history; }
    // The recordings kept until their text arrives, shared by the session and the history.
    const RecordingFiles& recordingFiles() const { return *m_recordingFiles; }

    // The user's dictionary.
    DictionaryStore& dictionary() const { return *m_dictionary; }
    // "In this application, use this mode".
    ApplicationModes& applicationModes() const { return *m_applicationModes; }

    // The shortcut, the recording, the upload and what the panel shows.
    DictationSession& session() const { return *m_session; }

    // Incoming quillsay:// URLs: an account refresh, or the partner sign-in coming back.
    void handleURL(const QUrl& url);

private:
    // The last creation step: the sign-in or permissions window, and the account refresh.
    void finishStartUp();

    SettingsStore* m_defaults;
    AnalyticsRecorder* m_analytics;
    SettingsPresenter* m_settingsPresenter;
    std::unique_ptr<ServiceConnection> m_service;
    std::unique_ptr<Account> m_account;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<RecordingFiles> m_recordingFiles;
    std::unique_ptr<History> m_history;
    std::unique_ptr<DictionaryStore> m_dictionary;
    std::unique_ptr<ApplicationModes> m_applicationModes;
    std::unique_ptr<Permissions> m_permissions;
    // Works over all the pieces above, so it goes first.
    std::unique_ptr<DictationSession> m_session;
};

} // namespace quillsay
