#pragma once

#include "hotkey/HotKey.h"
#include "service/Environment.h"
#include "service/Records.h"
#include "service/UploadBody.h"
#include "state/AccountTypes.h"
#include "state/Collaborators.h"
#include "state/ApplicationModes.h"
#include "state/DictionaryStore.h"
#include "state/History.h"
#include "state/HistoryItem.h"
#include "platform/PermissionStatus.h"
#include "state/Permissions.h"
#include "state/RecordingFiles.h"
#include "state/ServiceChoice.h"
#include "state/SettingsKeys.h"
#include "state/SettingsPage.h"
#include "state/TalkMode.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QThreadPool;
class QTimer;

namespace quillsay {

class ScreenContextGathering;
class DictationStream;
class Alerts;
class AudioRecorder;
class AudioRecorderFactory;
class KeyEventMonitor;
class HttpSession;
struct HttpResult;
class LocalServiceLauncher;
class LoginItem;
class Clipboard;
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
    // Makes the recording panel's controller during creation; AppState owns it.
    std::function<std::unique_ptr<RecordingPanelPresenter>(AppState&)> makeRecordingPanelController;
    // The recording session.
    AudioRecorderFactory* recorders = nullptr;
    KeyEventMonitor* keyMonitor = nullptr;
    HotKeysController* hotKeys = nullptr; // absent: the shortcut is not registered
    SoundPlayer* sounds = nullptr;
    UploadSink* upload = nullptr;  // absent: AppState uploads to "/talk" itself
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

// How far the service on this computer is from a signed-in user.
struct LocalServiceStatus {
    enum class Phase { idle, starting, signingIn, ready, failed };
    Phase phase = Phase::idle;
    QString message; // what went wrong, when failed

    bool operator==(const LocalServiceStatus&) const = default;
};

// A dictation that ended without text: what the panel tells the user, and whether the kept
// recording can be sent again from there.
struct FailureNotice {
    QString message;
    QString detail;
    bool canSendAgain = false;

    bool operator==(const FailureNotice&) const = default;
};

// The one central object of Quillsay: the observable state the views draw, the persisted settings
// and the long-lived helpers. It lives on the main thread; every change of a published field
// emits that field's change signal.
class AppState : public QObject {
    Q_OBJECT

public:
    explicit AppState(const AppStateCollaborators& collaborators, QObject* parent = nullptr);
    ~AppState() override;

    // Published fields.
    bool isRecordingNewShortcut() const { return m_isRecordingNewShortcut; }
    void setIsRecordingNewShortcut(bool value);
    double recordingDuration() const { return m_recordingDuration; }
    void setRecordingDuration(double seconds);
    double currentAudioLevel() const { return m_currentAudioLevel; }
    void setCurrentAudioLevel(double level);
    bool isRecording() const { return m_isRecording; }
    void setIsRecording(bool value);
    bool isUploading() const { return m_isUploading; }
    void setIsUploading(bool value);

    bool playSoundEffects() const { return m_playSoundEffects; }
    void setPlaySoundEffects(bool value);
    TalkMode selectedMode() const { return m_selectedMode; }
    void setSelectedMode(TalkMode mode);
    // The mode picked in the tray or the panel: selected, and used by the dictation under way or
    // else the next one, whatever the per-application table says.
    void chooseModeForDictation(TalkMode mode);
    // The mode an upload goes with: the one the application dictated into chose, or the one
    // selected now.
    TalkMode modeToSend(const RecordingUpload& upload) const { return upload.applicationMode.value_or(m_selectedMode); }
    bool useScreenContext() const { return m_useScreenContext; }
    void setUseScreenContext(bool value);
    const std::optional<QString>& accessToken() const { return m_accessToken; }
    void setAccessToken(const std::optional<QString>& token);
    // The stored token is still being read from the secret store: neither signed in nor out yet.
    bool isAccessTokenPending() const { return m_accessTokenPending; }

    const std::optional<UserResponse>& user() const { return m_user; }
    void setUser(const std::optional<UserResponse>& user);
    std::optional<std::int64_t> periodStartDate() const { return m_periodStartDate; }
    void setPeriodStartDate(std::optional<std::int64_t> value);
    std::optional<std::int64_t> periodEndDate() const { return m_periodEndDate; }
    void setPeriodEndDate(std::optional<std::int64_t> value);
    std::optional<std::int64_t> periodWordsUsed() const { return m_periodWordsUsed; }
    void setPeriodWordsUsed(std::optional<std::int64_t> value);
    std::optional<std::int64_t> periodWordsLimit() const { return m_periodWordsLimit; }
    void setPeriodWordsLimit(std::optional<std::int64_t> value);
    std::optional<std::int64_t> lifetimeWordsUsed() const { return m_lifetimeWordsUsed; }
    void setLifetimeWordsUsed(std::optional<std::int64_t> value);
    bool startAtLogin() const { return m_startAtLogin; }
    void setStartAtLogin(bool value);

    const std::optional<DriftnoteEntitlement>& driftnoteEntitlement() const { return m_driftnoteEntitlement; }
    void setDriftnoteEntitlement(const std::optional<DriftnoteEntitlement>& entitlement);

    const QString& currentLocale() const { return m_currentLocale; }
    const std::optional<QString>& transcriptionResult() const { return m_transcriptionResult; }
    void setTranscriptionResult(const std::optional<QString>& text);
    // Why the text in the result card was not pasted, when the desktop's side can say (one line
    // under the text); empty otherwise. Changes come with transcriptionResultChanged().
    const QString& transcriptionResultNote() const { return m_transcriptionResultNote; }
    bool showingTranscriptionResult() const { return m_showingTranscriptionResult; }
    void setShowingTranscriptionResult(bool value);
    const std::optional<FailureNotice>& failureNotice() const { return m_failureNotice; }
    void setFailureNotice(const std::optional<FailureNotice>& notice);

    // The registered global shortcut (AppStateShortcut.cpp). Assigning one gives it the
    // toggleRecording action, takes the action from the previous one and saves the shortcut.
    HotKey* hotKey() const { return m_hotKey.get(); }
    void setHotKey(std::unique_ptr<HotKey> hotKey);
    void loadShortcut();
    // The combination the settings hold (Option+Space when they hold none or a broken one).
    static KeyCombo storedShortcut(const SettingsStore& defaults);
    void saveShortcut();
    void updateShortcut(const std::optional<KeyCombo>& keyCombo);
    // Another program holds the shortcut (a window manager that keeps Alt+Space): pressing it never
    // reaches Quillsay.
    bool isShortcutTaken() const;
    // Hold-to-talk: holding the shortcut records and letting go sends; a press shorter than
    // holdToTalkTapLimit still starts a recording that the next press stops.
    static constexpr std::chrono::milliseconds holdToTalkTapLimit{300};
    bool holdToTalk() const { return m_holdToTalk; }
    void setHoldToTalk(bool value);
    // The shortcut's key went down / came up (the hot key's handlers; public for other triggers
    // of the same shortcut, such as a desktop's shortcut service).
    void shortcutPressed();
    void shortcutReleased();

    // The recording session (AppStateRecording.cpp).
    void toggleRecording();
    void startRecording();
    void stopRecording();
    void cancelRecording();
    void cancelUpload();
    // A recorder is being created off the main thread for a recording that has not started yet.
    bool isStartingRecording() const { return m_startingRecording; }
    // The recording stream to our own service and the words it heard so far (AppStateStream.cpp).
    DictationStream& dictationStream() const { return *m_dictationStream; }

    // The upload and its answer (AppStateUpload.cpp).
    void uploadRecording(const RecordingUpload& upload);
    // Queued: puts the text up in the panel with Copy and Insert, and the note under it.
    void showTranscriptionResult(const QString& text, const QString& note = {});
    // Copies the pending text as plain text, then dismisses it.
    void copyTranscriptionResult();
    // The panel's Insert: pastes the text it shows at the cursor of the focused field; false when
    // nothing took it (the text then stays in the panel).
    bool insertTranscriptionText(const QString& text);
    void showQuotaExceededAlert();
    void dismissTranscriptionResult();
    // A dictation that could not start or whose upload brought no text: the panel shows the message
    // (AppStateNotice.cpp). A new recording or the close button dismisses it.
    void showFailureNotice(const QString& message);
    void dismissFailureNotice();
    // Sends the recording of the notice's dictation once more, with the context it was made in;
    // the text goes where the user is now.
    void sendRecordingAgain();
    // Sends a "not transcribed" history item's recording once more; its text, when it comes, takes
    // the item's place and shows in the panel.
    void sendHistoryItemAgain(const HistoryItem& item);
    // A new file for the next recording; empty when the recordings folder cannot be made.
    QString makeRecordingPath();
    const RecordingFiles& recordingFiles() const { return m_recordingFiles; }
    bool hasRecorder() const { return m_recorder != nullptr; }
    bool hasEscapeKeyMonitor() const { return m_escapeKeyMonitor.has_value(); }
    bool hasDurationTimer() const { return m_durationTimer != nullptr; }

    // Unpublished fields.
    std::optional<TextContext> capturedTextContext;
    std::optional<QString> currentRecordingLocale;
    bool uploadCancelledByUser = false;
    std::optional<QString> oauthCodeVerifier;
    std::optional<QString> oauthState;

    SettingsStore& defaults() const { return *m_defaults; }
    // Absent when this build or test runs without a panel.
    RecordingPanelPresenter* recordingPanelController() const { return m_recordingPanelController.get(); }

    // webBaseURL + path, with "?accessToken=" and the stored token appended when signed in to the
    // hosted service. Our own service (this computer, a server) never gets the token in an
    // address: its pages open with a one-time code instead (openAccountWebPage).
    QString authenticatedWebURL(const QString& path) const;
    // Opens a page of the account in the browser, signed in: through authenticatedWebURL, or, for
    // our own service, with a one-time code the service gives for the token. A code that does not
    // come is said in a notification, and no page opens.
    void openAccountWebPage(const QString& path);

    // Opens the settings window on a page; signed out, always on the account page.
    void openSettings(SettingsPage page);
    // The settings window's helpers (AppStateSettings.cpp): a web page in the default browser
    // (false when the address is not an absolute URL or nothing opened it), and the page-view
    // event of its sidebar.
    bool openWebPage(const QString& address);
    void trackSettingsView(SettingsPage page, const QString& source);

    // The microphone and accessibility permissions.
    Permissions& permissions() const { return *m_permissions; }

    void enableLaunchAtLogin();
    void disableLaunchAtLogin();

    // The transcription history.
    History& history() const { return *m_history; }

    // The user's dictionary.
    DictionaryStore& dictionary() const { return *m_dictionary; }

    // "In this application, use this mode".
    ApplicationModes& applicationModes() const { return *m_applicationModes; }
    // Whether uploads carry the dictionary (AppStateLocalService.cpp): only to our own service (this
    // computer, a server, or development mode's local one), never to the hosted service.
    bool uploadsCarryDictionary() const;

    // Account (AppStateAccount.cpp). Completions run on the main thread.
    // Signs in by e-mail; the completion gets no error on success. The account state is applied
    // in a queued main-thread turn after the completion has been called.
    void login(const QString& email, const QString& password,
               std::function<void(const std::optional<AccountError>&)> completion = {});
    // Never fails to its caller; a refused token signs the user out.
    void fetchUser(std::function<void()> completion = {});
    void fetchUsageStats(std::function<void(const AccountOutcome<UsageStatsResponse>&)> completion = {});
    // Applies the counters in a queued main-thread turn, also when called on the main thread.
    void updateUsage(const UsageStatsResponse& usage);
    void signOut();
    void refreshAccount(std::function<void()> completion = {});

    // Partner sign-in and incoming quillsay:// URLs (AppStateOAuth.cpp).
    void handleURL(const QUrl& url);
    void startDriftnoteOAuth();
    void handleOAuthCallback(const QUrl& url);
    void exchangeOAuthCode(const QString& code, const QString& verifier,
                           std::function<void(const std::optional<QuillsayAuthResponse>&, const OAuthError&)> completion);
    void handleOAuthSuccess(const QuillsayAuthResponse& response);
    void handleOAuthFailure(const OAuthError& error);
    void showNotification(const QString& title, const QString& message);

    // The origins this object talks to.
    const ServiceOrigins& serviceOrigins() const;

    // The service choice and the service on this computer (AppStateLocalService.cpp).
    bool canChooseService() const { return m_serviceChoiceEnabled; }
    bool isLocalServiceInstalled() const;
    // The stored choice; absent until the user makes one (the hosted service is used meanwhile).
    std::optional<ServiceChoice> serviceChoice() const;
    // Switches to a service: signs out of the previous one when it changes, stores the choice and,
    // for this computer, starts the service and signs in by itself. Gives what is wrong instead
    // (a refused address), or an empty text.
    QString chooseService(ServiceChoice choice, const QString& serverAddress = {});
    const LocalServiceStatus& localServiceStatus() const { return m_localServiceStatus; }
    // Starts the service on this computer and signs in to it unless a token is stored.
    void connectLocalService();

public slots:
    // Called for the desktop's locale-change notification; the update runs on the main thread.
    void localeDidChange();
    void updateLocale();

signals:
    void hotKeyChanged();
    void holdToTalkChanged();
    void isRecordingNewShortcutChanged();
    void recordingDurationChanged();
    void currentAudioLevelChanged();
    void isRecordingChanged();
    void isUploadingChanged();
    void playSoundEffectsChanged();
    void selectedModeChanged();
    void useScreenContextChanged();
    void accessTokenChanged();
    void userChanged();
    void periodStartDateChanged();
    void periodEndDateChanged();
    void periodWordsUsedChanged();
    void periodWordsLimitChanged();
    void lifetimeWordsUsedChanged();
    void startAtLoginChanged();
    void driftnoteEntitlementChanged();
    void currentLocaleChanged();
    void transcriptionResultChanged();
    void showingTranscriptionResultChanged();
    void failureNoticeChanged();
    void serviceChoiceChanged();
    void localServiceStatusChanged();

private:
    void loadStoredSettings();

    // Recording session steps (AppStateRecording.cpp).
    void finishRecording(const std::optional<QString>& cutReason = std::nullopt);
    void isRecordingDidSet();
    void isUploadingDidSet();
    void startDurationTimer();
    void stopDurationTimer();
    void startEscapeKeyMonitor();
    void stopEscapeKeyMonitor();
    void startLevelTimer();
    // The recorder stopped taking audio by itself: the recording ends now, and what it holds waits
    // in the history and the notice for Send Again.
    void recordingInterrupted(const QString& why);
    // The text of a recording the sound was cut from arrived: the panel says it is only a part.
    void showCutNotice(const QString& reason);
    void recorderCreated(std::uint64_t attempt, std::unique_ptr<AudioRecorder> recorder, const QString& error);
    // Ends the screen context read for the recording that was thrown away, and forgets it.
    void dropScreenContext();
    void handOverToUpload(const RecordingUpload& upload);
    // The recording stream (AppStateStream.cpp): opened with the recording when the service is our
    // own; at the stop its answer is handled as the upload's, or false: the file is uploaded.
    void beginStreamedDictation();
    bool finishStreamedDictation(const RecordingUpload& upload);
    // The text fields a dictation sends, to "/talk" or at the start of its stream.
    UploadFields uploadFields(const RecordingUpload& upload) const;
    UploadFields startFields(const RecordingUpload& known) const;
    // What the answer to an upload needs from the moment the recording stopped.
    struct UploadOutcomeContext {
        std::chrono::steady_clock::time_point stopTime;
        bool hasTextFocus = false;
        std::optional<RunningApplication> frontmostApplication;
        RecordingUpload upload; // kept whole so that a failed one can be sent again
    };
    void handleUploadResponse(const HttpResult& result, const UploadOutcomeContext& outcome);
    void showNetworkFailureAlert();
    // The notice for an upload that brought no text; with canSendAgain the recording is kept for
    // "Send Again".
    void showUploadFailure(const QString& message, const QString& detail, const RecordingUpload& upload,
                           bool canSendAgain);
    void resendRecording(const HistoryItem& item, bool toWhereTheUserIs);
    // The service on this computer that Quillsay started ended by itself, or answers again.
    void localServiceChildChanged(bool running, const QString& message);
    // For a failure notice: a sentence saying the service on this computer is being started again,
    // when it is.
    QString localServiceRestartNote() const;
    // Nothing left for the panel to show: no recording, no upload, no result, no notice.
    bool panelIsIdle() const;
    // Gives the current hot key the toggleRecording action (AppStateShortcut.cpp).
    void attachHotKeyAction();
    void startUpAccountRefresh();
    void setLocalServiceStatus(LocalServiceStatus::Phase phase, const QString& message = {});
    // The service in use is one of ours (this computer, or a server the user named).
    bool isOwnService() const;
    void signInToLocalService();
    void createLocalAccount(int attempt);
    void signInLocally(const QString& email, const QString& password, bool mayCreateAccount);
    void readStoredAccessToken(bool inBackground);
    void storedAccessTokenArrived(const std::optional<QString>& token);
    // The last creation step: the sign-in or permissions window, and the account refresh.
    void finishStartUp();
    void assignStoredInteger(std::optional<std::int64_t>& field, std::optional<std::int64_t> value, const QString& key,
                             void (AppState::*changed)());

    SettingsStore* m_defaults;
    SecretStore* m_secrets;
    AnalyticsRecorder* m_analytics;
    LoginItem* m_loginItem;
    SettingsPresenter* m_settingsPresenter;
    Alerts* m_alerts;
    TextContextSource* m_context;
    Clipboard* m_clipboard;
    HttpSession* m_http;
    UrlOpener* m_urlOpener;
    std::optional<ServiceOrigins> m_origins;
    std::chrono::milliseconds m_requestTimeout;
    std::unique_ptr<RecordingPanelPresenter> m_recordingPanelController;
    AudioRecorderFactory* m_recorders;
    KeyEventMonitor* m_keyMonitor;
    HotKeysController* m_hotKeys;
    SoundPlayer* m_sounds;
    std::function<QString()> m_pasteHint;
    UploadSink* m_upload;
    bool m_streamRecordings;
    std::unique_ptr<DictationStream> m_dictationStream;
    Workspace* m_workspace;
    LocalServiceLauncher* m_localService;
    bool m_serviceChoiceEnabled;
    LocalServiceStatus m_localServiceStatus;

    std::unique_ptr<HotKey> m_hotKey;
    std::unique_ptr<AudioRecorder> m_recorder;
    // Tells a level timer whether the recording it was started for is still the current one.
    std::uint64_t m_recordingSerial = 0;
    // Recorders are created here, off the main thread; the pool waits for them when it goes.
    std::unique_ptr<QThreadPool> m_recorderCreation;
    // The screen context of the current recording, read from its start (with screen context on).
    std::shared_ptr<ScreenContextGathering> m_screenContext;
    std::unique_ptr<QThreadPool> m_screenContextReading;
    // Numbers each recorder request, so one that was cancelled while it was being made is dropped.
    std::uint64_t m_recorderAttempt = 0;
    bool m_startingRecording = false;
    std::chrono::milliseconds m_microphoneOpenLimit;
    bool m_accessTokenPending = false;
    bool m_readAccessTokenInBackground = false;
    std::optional<std::chrono::steady_clock::time_point> m_recordingStartTime;
    QTimer* m_durationTimer = nullptr;
    std::optional<int> m_escapeKeyMonitor;

    bool m_isRecordingNewShortcut = false;
    double m_recordingDuration = 0;
    double m_currentAudioLevel = 0;
    bool m_isRecording = false;
    bool m_isUploading = false;
    bool m_playSoundEffects = true;
    bool m_holdToTalk = false;
    // The press that started the current recording while hold-to-talk is on, and when it came.
    bool m_pressStartedRecording = false;
    std::chrono::steady_clock::time_point m_shortcutPressedAt;
    TalkMode m_selectedMode = TalkMode::standard;
    bool m_useScreenContext = false;
    std::optional<QString> m_accessToken;
    std::optional<UserResponse> m_user;
    std::optional<std::int64_t> m_periodStartDate;
    std::optional<std::int64_t> m_periodEndDate;
    std::optional<std::int64_t> m_periodWordsUsed;
    std::optional<std::int64_t> m_periodWordsLimit;
    std::optional<std::int64_t> m_lifetimeWordsUsed;
    bool m_startAtLogin = true;
    std::optional<DriftnoteEntitlement> m_driftnoteEntitlement;
    QString m_currentLocale;
    std::optional<QString> m_transcriptionResult;
    QString m_transcriptionResultNote;
    bool m_showingTranscriptionResult = false;
    RecordingFiles m_recordingFiles;
    std::unique_ptr<History> m_history;
    std::unique_ptr<DictionaryStore> m_dictionary;
    std::unique_ptr<ApplicationModes> m_applicationModes;
    // The mode of the dictation under way, decided when it started.
    DictationMode m_dictationMode;
    std::unique_ptr<Permissions> m_permissions;
    std::optional<FailureNotice> m_failureNotice;
    // The history item of the dictation the failure notice is about, when it can be sent again.
    std::optional<QUuid> m_noticeHistoryItem;
    // The child service on this computer ended by itself and is being started again.
    bool m_localServiceRestarting = false;
};

} // namespace quillsay
