#pragma once

#include "hotkey/HotKey.h"
#include "service/UploadBody.h"
#include "state/ApplicationModes.h"
#include "state/Collaborators.h"
#include "state/SettingsPage.h"
#include "state/TalkMode.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QThreadPool;
class QTimer;

namespace quillsay {

class Account;
class Alerts;
class AudioRecorder;
class AudioRecorderFactory;
class Clipboard;
class DictationStream;
class DictionaryStore;
class History;
struct HistoryItem;
class HttpSession;
struct HttpResult;
class KeyEventMonitor;
class Permissions;
class RecordingFiles;
class ScreenContextGathering;
class ServiceConnection;
class Settings;
class SettingsStore;
class SoundPlayer;

// A dictation that ended without text: what the panel tells the user, and whether the kept
// recording can be sent again from there.
struct FailureNotice {
    QString message;
    QString detail;
    bool canSendAgain = false;

    bool operator==(const FailureNotice&) const = default;
};

// The dictation session: the global shortcut, the recording, its stream or upload, where the text
// goes when it comes back, and what the panel shows meanwhile (the result card, the failure
// notice). It lives on the main thread; every change of a published field emits that field's
// change signal.
class DictationSession : public QObject {
    Q_OBJECT

public:
    struct Seams {
        // The pieces of the app state a dictation works over; all required.
        SettingsStore* defaults = nullptr;
        Account* account = nullptr;
        ServiceConnection* service = nullptr;
        Settings* settings = nullptr;
        Permissions* permissions = nullptr;
        History* history = nullptr;
        DictionaryStore* dictionary = nullptr;
        ApplicationModes* applicationModes = nullptr;
        RecordingFiles* recordingFiles = nullptr;
        // The desktop's side; each may be absent (see AppStateCollaborators).
        AnalyticsRecorder* analytics = nullptr;
        Alerts* alerts = nullptr;
        TextContextSource* context = nullptr;
        Clipboard* clipboard = nullptr;
        HttpSession* http = nullptr;
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
        AudioRecorderFactory* recorders = nullptr;
        KeyEventMonitor* keyMonitor = nullptr;
        HotKeysController* hotKeys = nullptr;
        SoundPlayer* sounds = nullptr;
        UploadSink* upload = nullptr;
        bool streamRecordings = false;
        Workspace* workspace = nullptr;
        std::function<QString()> pasteHint;
        std::chrono::milliseconds microphoneOpenLimit = std::chrono::seconds(5);
    };
    explicit DictationSession(const Seams& seams, QObject* parent = nullptr);
    ~DictationSession() override;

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

    // The mode picked in the tray or the panel: selected, and used by the dictation under way or
    // else the next one, whatever the per-application table says.
    void chooseModeForDictation(TalkMode mode);
    // The mode an upload goes with: the one the application dictated into chose, or the one
    // selected now.
    TalkMode modeToSend(const RecordingUpload& upload) const;
    const std::optional<QString>& transcriptionResult() const { return m_transcriptionResult; }
    void setTranscriptionResult(const std::optional<QString>& text);
    // Why the text in the result card was not pasted, when the desktop's side can say (one line
    // under the text); empty otherwise. Changes come with transcriptionResultChanged().
    const QString& transcriptionResultNote() const { return m_transcriptionResultNote; }
    bool showingTranscriptionResult() const { return m_showingTranscriptionResult; }
    void setShowingTranscriptionResult(bool value);
    const std::optional<FailureNotice>& failureNotice() const { return m_failureNotice; }
    void setFailureNotice(const std::optional<FailureNotice>& notice);

    // The registered global shortcut (DictationSessionShortcut.cpp). Assigning one gives it the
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

    // The recording (DictationSession.cpp).
    void toggleRecording();
    void startRecording();
    void stopRecording();
    void cancelRecording();
    void cancelUpload();
    // A recorder is being created off the main thread for a recording that has not started yet.
    bool isStartingRecording() const { return m_startingRecording; }
    // The recording stream to our own service and the words it heard so far
    // (DictationSessionStream.cpp).
    DictationStream& dictationStream() const { return *m_dictationStream; }

    // The upload and its answer (DictationSessionUpload.cpp).
    void uploadRecording(const RecordingUpload& upload);
    // Queued: puts the text up in the panel with Copy and Insert, and the note under it.
    void showTranscriptionResult(const QString& text, const QString& note = {});
    // The panel's Copy: copies the pending text as plain text, then dismisses it.
    void copyTranscriptionResult();
    // The panel's Insert: pastes the text it shows at the cursor of the focused field; false when
    // nothing took it (the text then stays in the panel).
    bool insertTranscriptionText(const QString& text);
    void showQuotaExceededAlert();
    void dismissTranscriptionResult();
    // A dictation that could not start or whose upload brought no text: the panel shows the message
    // (DictationSessionNotice.cpp). A new recording or the close button dismisses it.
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
    bool hasRecorder() const { return m_recorder != nullptr; }
    bool hasEscapeKeyMonitor() const { return m_escapeKeyMonitor.has_value(); }
    bool hasDurationTimer() const { return m_durationTimer != nullptr; }

    // The floating panel the session shows and hides; absent when this build or test runs
    // without one.
    RecordingPanelPresenter* recordingPanelController() const { return m_recordingPanelController.get(); }
    void setRecordingPanelController(std::unique_ptr<RecordingPanelPresenter> controller);

    // Unpublished fields.
    std::optional<TextContext> capturedTextContext;
    std::optional<QString> currentRecordingLocale;
    bool uploadCancelledByUser = false;

signals:
    void hotKeyChanged();
    void holdToTalkChanged();
    void isRecordingNewShortcutChanged();
    void recordingDurationChanged();
    void currentAudioLevelChanged();
    void isRecordingChanged();
    void isUploadingChanged();
    void transcriptionResultChanged();
    void showingTranscriptionResultChanged();
    void failureNoticeChanged();
    // A press while signed out, or Upgrade in the quota alert: the settings window opens on a page.
    void settingsPageWanted(SettingsPage page);

private:
    // Recording steps (DictationSession.cpp).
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
    // The recording stream (DictationSessionStream.cpp): opened with the recording when the service
    // is our own; at the stop its answer is handled as the upload's, or false: the file is uploaded.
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
    // The service on this computer that Quillsay started ended by itself, or runs again: a
    // failure notice about it says so.
    void localServiceRunningChanged(bool running);
    // Nothing left for the panel to show: no recording, no upload, no result, no notice.
    bool panelIsIdle() const;
    // Gives the current hot key the toggleRecording action (DictationSessionShortcut.cpp).
    void attachHotKeyAction();

    SettingsStore* m_defaults;
    Account* m_account;
    ServiceConnection* m_service;
    Settings* m_settings;
    Permissions* m_permissions;
    History* m_history;
    DictionaryStore* m_dictionary;
    ApplicationModes* m_applicationModes;
    RecordingFiles& m_recordingFiles;
    AnalyticsRecorder* m_analytics;
    Alerts* m_alerts;
    TextContextSource* m_context;
    Clipboard* m_clipboard;
    HttpSession* m_http;
    std::chrono::milliseconds m_requestTimeout;
    AudioRecorderFactory* m_recorders;
    KeyEventMonitor* m_keyMonitor;
    HotKeysController* m_hotKeys;
    SoundPlayer* m_sounds;
    std::function<QString()> m_pasteHint;
    UploadSink* m_upload;
    bool m_streamRecordings;
    std::unique_ptr<DictationStream> m_dictationStream;
    Workspace* m_workspace;
    std::unique_ptr<RecordingPanelPresenter> m_recordingPanelController;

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
    std::optional<std::chrono::steady_clock::time_point> m_recordingStartTime;
    QTimer* m_durationTimer = nullptr;
    std::optional<int> m_escapeKeyMonitor;

    bool m_isRecordingNewShortcut = false;
    double m_recordingDuration = 0;
    double m_currentAudioLevel = 0;
    bool m_isRecording = false;
    bool m_isUploading = false;
    bool m_holdToTalk = false;
    // The press that started the current recording while hold-to-talk is on, and when it came.
    bool m_pressStartedRecording = false;
    std::chrono::steady_clock::time_point m_shortcutPressedAt;
    std::optional<QString> m_transcriptionResult;
    QString m_transcriptionResultNote;
    bool m_showingTranscriptionResult = false;
    // The mode of the dictation under way, decided when it started.
    DictationMode m_dictationMode;
    std::optional<FailureNotice> m_failureNotice;
    // The history item of the dictation the failure notice is about, when it can be sent again.
    std::optional<QUuid> m_noticeHistoryItem;
};

} // namespace quillsay
