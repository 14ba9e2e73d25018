// The dictation session: its published fields, and the recording from the hot key to the moment
// a finished recording goes to the upload.

#include "state/DictationSession.h"

#include "hotkey/Key.h"
#include "platform/AudioRecorder.h"
#include "platform/HttpSession.h"
#include "platform/KeyEventMonitor.h"
#include "platform/Logger.h"
#include "platform/SoundPlayer.h"
#include "platform/Workspace.h"
#include "platform/SettingsStore.h"
#include "state/Account.h"
#include "state/Assign.h"
#include "state/DictationStream.h"
#include "state/History.h"
#include "state/Permissions.h"
#include "state/QueueOnMain.h"
#include "state/RecordingFiles.h"
#include "state/ScreenContextGathering.h"
#include "state/ServiceConnection.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

namespace quillsay {
namespace {

constexpr int levelIntervalMs = 50;
constexpr int durationIntervalMs = 1000;

using Clock = std::chrono::steady_clock;

} // namespace

DictationSession::DictationSession(const Seams& seams, QObject* parent)
    : QObject(parent),
      m_defaults(seams.defaults),
      m_account(seams.account),
      m_service(seams.service),
      m_settings(seams.settings),
      m_permissions(seams.permissions),
      m_history(seams.history),
      m_dictionary(seams.dictionary),
      m_applicationModes(seams.applicationModes),
      m_recordingFiles(*seams.recordingFiles),
      m_analytics(seams.analytics),
      m_alerts(seams.alerts),
      m_context(seams.context),
      m_clipboard(seams.clipboard),
      m_http(seams.http),
      m_requestTimeout(seams.requestTimeout),
      m_recorders(seams.recorders),
      m_keyMonitor(seams.keyMonitor),
      m_hotKeys(seams.hotKeys),
      m_sounds(seams.sounds),
      m_pasteHint(seams.pasteHint),
      m_upload(seams.upload),
      m_streamRecordings(seams.streamRecordings),
      m_dictationStream(std::make_unique<DictationStream>(*seams.defaults)),
      m_workspace(seams.workspace),
      m_recorderCreation(std::make_unique<QThreadPool>()),
      m_screenContextReading(std::make_unique<QThreadPool>()),
      m_microphoneOpenLimit(seams.microphoneOpenLimit)
{
    Q_ASSERT(m_defaults && m_account && m_service && m_settings && m_permissions && m_history && m_dictionary
             && m_applicationModes);
    // A failure notice offers its recording from the history: when the item goes, so does the offer.
    connect(m_history, &History::historyItemsLeaving, this, [this](const QList<QUuid>& ids) {
        if (m_noticeHistoryItem && (ids.isEmpty() || ids.contains(*m_noticeHistoryItem)))
            dismissFailureNotice();
    });
    // A start that outlived its limit may still hold a thread; a new press gets one of its own.
    m_recorderCreation->setMaxThreadCount(8);
    // A read that was told to end may still be finishing its element when the next one starts.
    m_screenContextReading->setMaxThreadCount(4);
    m_holdToTalk = m_defaults->boolean(settingsKey::shortcutHoldToTalk).value_or(false);
    connect(m_service, &ServiceConnection::localServiceRunningChanged, this,
            &DictationSession::localServiceRunningChanged);
}

DictationSession::~DictationSession()
{
    stopEscapeKeyMonitor();
    // A recorder still being made is dropped by its completion; the pool's thread is waited for,
    // but not forever: a sound server stuck mid-answer must not keep Quit from ending the app.
    if (!m_recorderCreation->waitForDone(3000))
        (void)m_recorderCreation.release();
    m_recorderCreation.reset();
    // The same for a screen context read held up by an application that does not answer.
    dropScreenContext();
    if (!m_screenContextReading->waitForDone(3000))
        (void)m_screenContextReading.release();
    m_screenContextReading.reset();
}

void DictationSession::setRecordingPanelController(std::unique_ptr<RecordingPanelPresenter> controller)
{
    m_recordingPanelController = std::move(controller);
}

void DictationSession::setIsRecordingNewShortcut(bool value)
{
    if (!assign(m_isRecordingNewShortcut, value))
        return;
    // While a new shortcut is being recorded the current one does nothing; it stays registered.
    if (value) {
        if (m_hotKey)
            m_hotKey->keyDownHandler = {};
    } else {
        attachHotKeyAction();
    }
    emit isRecordingNewShortcutChanged();
}

void DictationSession::setRecordingDuration(double seconds)
{
    if (assign(m_recordingDuration, seconds))
        emit recordingDurationChanged();
}

void DictationSession::setCurrentAudioLevel(double level)
{
    if (assign(m_currentAudioLevel, level))
        emit currentAudioLevelChanged();
}

// Both flags run their side effects on every assignment, also when the value does not change.
void DictationSession::setIsRecording(bool value)
{
    const bool changed = assign(m_isRecording, value);
    isRecordingDidSet();
    if (changed)
        emit isRecordingChanged();
}

void DictationSession::setIsUploading(bool value)
{
    const bool changed = assign(m_isUploading, value);
    isUploadingDidSet();
    if (changed)
        emit isUploadingChanged();
}

void DictationSession::chooseModeForDictation(TalkMode mode)
{
    m_settings->setSelectedMode(mode);
    if (m_isRecording || m_startingRecording)
        m_dictationMode = {mode, true, false};
    else
        m_applicationModes->chooseForNextDictation(mode);
}

TalkMode DictationSession::modeToSend(const RecordingUpload& upload) const
{
    return upload.applicationMode.value_or(m_settings->selectedMode());
}

void DictationSession::setTranscriptionResult(const std::optional<QString>& text)
{
    if (assign(m_transcriptionResult, text))
        emit transcriptionResultChanged();
}

void DictationSession::setShowingTranscriptionResult(bool value)
{
    if (assign(m_showingTranscriptionResult, value))
        emit showingTranscriptionResultChanged();
}

void DictationSession::localServiceRunningChanged(bool running)
{
    // A dictation that failed because the service went away says what became of the service.
    std::optional<FailureNotice> notice = m_failureNotice;
    if (!notice || !notice->canSendAgain)
        return;
    const QString& restarting = ServiceConnection::restartingNote();
    if (!running && !notice->detail.contains(restarting))
        notice->detail += QStringLiteral(" ") + restarting;
    else if (running)
        notice->detail.replace(restarting, ServiceConnection::backNote());
    setFailureNotice(notice);
}

QString DictationSession::makeRecordingPath()
{
    // Recordings whose text never came are kept for a while, not for ever; those the history
    // offers to send again stay until the user deletes their item.
    QSet<QString> offered;
    for (const HistoryItem& item : m_history->historyItems()) {
        if (item.notTranscribed)
            offered.insert(QDir::cleanPath(item.notTranscribed->file));
    }
    m_recordingFiles.pruneOlderThan(std::chrono::hours(24 * 7), offered);
    return m_recordingFiles.newRecordingPath();
}

void DictationSession::toggleRecording()
{
    // Until the keyring hands over the stored token the user is neither signed in nor out: the
    // sign-in view would be wrong, and a recording could not be uploaded.
    if (m_account->isAccessTokenPending()) {
        showFailureNotice(QStringLiteral("Recording could not start: still waiting for the keyring to return your sign-in"));
        return;
    }
    if (!m_account->accessToken()) {
        emit settingsPageWanted(SettingsPage::account);
        return;
    }
    if (m_isRecording) {
        stopRecording();
        return;
    }
    const auto [allGranted, missing] = m_permissions->missingPermissions();
    if (!allGranted) {
        m_permissions->showPermissionsAlert(missing);
        return;
    }
    // Both queue their work, so it lands in the order cancel, dismiss, then start's queued part.
    if (m_isUploading)
        cancelUpload();
    dismissTranscriptionResult();
    startRecording();
}

void DictationSession::startRecording()
{
    if (m_permissions->microphonePermissionStatus() != PermissionStatus::authorized) {
        m_permissions->requestMicrophonePermission();
        return;
    }
    // A press while the recorder of the previous one is still being made: that one either starts
    // or says why it could not.
    if (m_startingRecording)
        return;
    currentRecordingLocale = m_settings->currentLocale();
    Logger::print(QStringLiteral("Current keyboard language: ") + m_settings->currentLocale());

    if (!m_recorders) {
        recorderCreated(m_recorderAttempt, nullptr, QStringLiteral("no audio recorder is available"));
        return;
    }
    // Opening the microphone talks to the sound server, which may be slow or not answer at all:
    // it happens off the main thread (the recorder gives up after its own time limit) and the
    // rest of the start follows on the main thread. Capture begins as soon as the recorder
    // exists, so the field's context read meanwhile costs no audio.
    const QString path = makeRecordingPath();
    if (path.isEmpty()) {
        showFailureNotice(QStringLiteral("Recording could not start: the folder for recordings cannot be made (")
                          + m_recordingFiles.folder() + QStringLiteral(")"));
        return;
    }
    m_startingRecording = true;
    const std::uint64_t attempt = ++m_recorderAttempt;
    AudioRecorderFactory* recorders = m_recorders;
    QPointer<DictationSession> weak(this);
    m_recorderCreation->start([weak, recorders, path, attempt] {
        AudioRecorderFactory::Result created = recorders->create(path, AudioRecorderSettings{});
        if (created.recorder) {
            created.recorder->prepareToRecord();
            created.recorder->setMeteringEnabled(true);
        } else {
            QFile::remove(path); // a fresh name of ours: whatever the failed start left there is nothing
        }
        // Shared, so a recorder whose session has gone is still stopped when the call is dropped.
        auto result = std::make_shared<AudioRecorderFactory::Result>(std::move(created));
        queueOnMain(weak, [attempt, result](DictationSession& session) {
            session.recorderCreated(attempt, std::move(result->recorder), result->errorDescription);
        });
    });

    // A recorder that never arrives (a sound server stuck mid-answer) would otherwise leave every
    // later press ignored: past the limit the start has failed, and whatever comes late is dropped.
    QTimer::singleShot(m_microphoneOpenLimit, this, [this, attempt] {
        if (!m_startingRecording || attempt != m_recorderAttempt)
            return;
        ++m_recorderAttempt;
        m_startingRecording = false;
        const QString seconds = QString::number(m_microphoneOpenLimit.count() / 1000.0, 'g', 3);
        Logger::print(QStringLiteral("Failed to start recording: the microphone did not open within ") + seconds
                  + QStringLiteral(" s"));
        showFailureNotice(QStringLiteral("Recording could not start: the sound server did not open the microphone in time"));
    });

    // The application dictated into decides the mode, unless the tray or the panel chose one.
    m_dictationMode = m_applicationModes->modeForDictation(
        m_settings->selectedMode(), m_workspace ? m_workspace->frontmostApplication() : std::nullopt);

    // The focused field as it is before the user speaks, with the cursor marker in its text.
    capturedTextContext = m_context ? m_context->getTextContextWithCursor() : TextContext{};

    // The screen context is read while the user speaks, after the field's context so as not to
    // hold that up; the stop sends what was read by then.
    dropScreenContext();
    if (m_settings->useScreenContext() && m_context)
        m_screenContext = ScreenContextGathering::start(*m_context, *m_screenContextReading);
}

void DictationSession::dropScreenContext()
{
    if (m_screenContext)
        m_screenContext->stop();
    m_screenContext.reset();
}

void DictationSession::recorderCreated(std::uint64_t attempt, std::unique_ptr<AudioRecorder> recorder, const QString& error)
{
    // A cancel while the recorder was being made, or a newer request: this one is not wanted.
    if (attempt != m_recorderAttempt) {
        if (recorder) {
            recorder->stop();
            m_recordingFiles.discard(recorder->fileURL());
        }
        return;
    }
    m_startingRecording = false;
    if (!recorder) {
        dropScreenContext();
        Logger::print(QStringLiteral("Failed to start recording: ") + error);
        showFailureNotice(QStringLiteral("Recording could not start: ") + error);
        return;
    }
    if (m_recorder)
        m_recorder->stop();
    m_recorder = std::move(recorder);
    ++m_recordingSerial;
    beginStreamedDictation();
    m_recorder->record();

    if (m_settings->playSoundEffects() && m_sounds)
        m_sounds->play(QStringLiteral("Blow"));

    startLevelTimer();

    queueOnMain(this, [](DictationSession& state) {
        state.setIsRecording(true);
        if (state.m_analytics)
            state.m_analytics->track(QStringLiteral("App Recording Started"));
    });
}

void DictationSession::startLevelTimer()
{
    // Each timer belongs to one recording and ends at its first tick after that recording, even
    // when a new recording has started in between.
    auto* timer = new QTimer(this);
    timer->setInterval(levelIntervalMs);
    const std::uint64_t serial = m_recordingSerial;
    QPointer<DictationSession> weak(this);
    connect(timer, &QTimer::timeout, this, [weak, timer, serial] {
        if (!weak || !weak->m_recorder || !weak->m_isRecording || weak->m_recordingSerial != serial) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        if (const std::optional<RecordingInterruption> interruption = weak->m_recorder->interruption()) {
            if (interruption->cause == RecordingInterruption::Cause::fileNotWritten)
                weak->recordingInterrupted(interruption->reason);
            else
                weak->finishRecording(interruption->reason); // what was heard until the cut is transcribed
            return;
        }
        weak->m_recorder->updateMeters();
        const double power = weak->m_recorder->averagePower(0);
        weak->setCurrentAudioLevel(std::clamp(std::pow(10.0, power / 20.0), 0.0, 1.0));
    });
    timer->start();
}

void DictationSession::recordingInterrupted(const QString& why)
{
    dropScreenContext();
    m_dictationStream->cancel(); // Send Again uploads what was kept
    setIsRecording(false);
    stopEscapeKeyMonitor();
    // Stopping completes the file, so what was written until now can be played and sent.
    m_recorder->stop();
    RecordingUpload upload;
    upload.fileURL = m_recorder->fileURL();
    m_recorder.reset();
    upload.stopTime = Clock::now();
    upload.locale = currentRecordingLocale;
    upload.mode = m_dictationMode.mode;
    if (m_dictationMode.byApplication)
        upload.applicationMode = m_dictationMode.mode;
    upload.finalFullStop = m_dictationMode.finalFullStop;
    if (capturedTextContext) {
        upload.fullText = capturedTextContext->text;
        upload.selectedText = capturedTextContext->selectedText;
    }
    showUploadFailure(why, QStringLiteral("What was recorded until then is kept: Send Again sends it."), upload, true);
}

void DictationSession::isRecordingDidSet()
{
    if (m_isRecording) {
        setTranscriptionResult(std::nullopt);
        setShowingTranscriptionResult(false);
        m_noticeHistoryItem.reset();
        setFailureNotice(std::nullopt);
        startDurationTimer();
        startEscapeKeyMonitor();
        if (m_recordingPanelController)
            m_recordingPanelController->showPanel();
    } else {
        stopDurationTimer();
        setCurrentAudioLevel(0);
    }
}

void DictationSession::isUploadingDidSet()
{
    if (m_isUploading) {
        if (!m_isRecording && m_recordingPanelController)
            m_recordingPanelController->showPanel();
    } else {
        stopEscapeKeyMonitor();
        if (panelIsIdle() && m_recordingPanelController)
            m_recordingPanelController->hidePanel();
    }
}

void DictationSession::startDurationTimer()
{
    // A restart while a timer runs replaces it rather than leaving the old one ticking.
    delete m_durationTimer;
    m_recordingStartTime = Clock::now();
    setRecordingDuration(0);
    m_durationTimer = new QTimer(this);
    m_durationTimer->setInterval(durationIntervalMs);
    QPointer<DictationSession> weak(this);
    connect(m_durationTimer, &QTimer::timeout, this, [weak] {
        if (!weak || !weak->m_recordingStartTime)
            return;
        const std::chrono::duration<double> elapsed = Clock::now() - *weak->m_recordingStartTime;
        weak->setRecordingDuration(elapsed.count());
    });
    m_durationTimer->start();
}

void DictationSession::stopDurationTimer()
{
    delete m_durationTimer;
    m_durationTimer = nullptr;
    m_recordingStartTime.reset();
    setRecordingDuration(0);
}

void DictationSession::startEscapeKeyMonitor()
{
    if (m_escapeKeyMonitor || !m_keyMonitor)
        return;
    QPointer<DictationSession> weak(this);
    m_escapeKeyMonitor = m_keyMonitor->addGlobalKeyDownMonitor([weak](std::uint16_t keyCode) {
        if (weak && keyCode == keyCode::escape && (weak->m_isRecording || weak->m_isUploading))
            weak->cancelRecording();
    });
}

void DictationSession::stopEscapeKeyMonitor()
{
    if (!m_escapeKeyMonitor)
        return;
    if (m_keyMonitor)
        m_keyMonitor->removeMonitor(*m_escapeKeyMonitor);
    m_escapeKeyMonitor.reset();
}

void DictationSession::stopRecording()
{
    queueOnMain(this, [](DictationSession& state) { state.finishRecording(); });
}

void DictationSession::finishRecording(const std::optional<QString>& cutReason)
{
    const double duration = m_recordingDuration;
    if (m_isRecording && m_analytics)
        m_analytics->track(QStringLiteral("App Recording Stopped"), {{QStringLiteral("duration_seconds"), duration}});
    setIsRecording(false);
    // What the screen context read holds at the stop goes with the upload; it is not waited for.
    std::shared_ptr<ScreenContextGathering> gathering = std::exchange(m_screenContext, nullptr);
    if (gathering)
        gathering->stop();
    if (!m_recorder)
        return;
    m_recorder->stop();
    const QString fileURL = m_recorder->fileURL();
    m_recorder.reset();
    const Clock::time_point stopTime = Clock::now();

    RecordingUpload upload;
    upload.fileURL = fileURL;
    upload.stopTime = stopTime;
    upload.durationSeconds = duration;
    upload.locale = currentRecordingLocale;
    upload.mode = m_dictationMode.mode;
    if (m_dictationMode.byApplication)
        upload.applicationMode = m_dictationMode.mode;
    upload.finalFullStop = m_dictationMode.finalFullStop;
    upload.cutReason = cutReason;
    // The text goes back into the application the user was dictating into, even if another one
    // is in front when the answer comes.
    if (m_workspace)
        upload.frontmostApplication = m_workspace->frontmostApplication();

    const std::optional<TextContext> captured = capturedTextContext;
    const bool withScreenContext = m_settings->useScreenContext();
    TextContextSource* context = m_context;
    QPointer<DictationSession> weak(this);

    // Gathering the contexts can block on a slow application, so it runs off the main thread and
    // touches nothing of this object; the result comes back through the main queue.
    QThreadPool::globalInstance()->start(
        [weak, upload, captured, withScreenContext, context, gathering]() mutable {
            const TextContext uploadContext =
                captured ? *captured : (context ? context->getTextContextWithCursor() : TextContext{});
            TextContext focusContext = context ? context->getCurrentTextContext() : TextContext{};
            // While the shortcut's key is down, the X server's grab takes the focus from the field for
            // a moment; a field that had it at the start is asked once more after that moment.
            if (context && !focusContext.hasTextFocus && uploadContext.hasTextFocus) {
                QThread::msleep(150);
                focusContext = context->getCurrentTextContext();
            }
            std::optional<QString> screen;
            // Screen context switched on during the recording has nothing read yet: it is read now.
            if (withScreenContext && gathering)
                screen = gathering->result();
            else if (withScreenContext && context)
                screen = context->captureScreenContext();
            upload.fullText = uploadContext.text;
            upload.selectedText = uploadContext.selectedText;
            upload.hasTextFocus = focusContext.hasTextFocus;
            upload.screenContext = screen;
            queueOnMain(weak, [upload](DictationSession& session) {
                const std::chrono::duration<double> elapsed = Clock::now() - upload.stopTime;
                Logger::print(QStringLiteral("⏱ [Latency] Context captured in %1ms")
                              .arg(static_cast<long long>(elapsed.count() * 1000)));
                session.handOverToUpload(upload);
            });
        },
        QThread::HighPriority);
}

void DictationSession::handOverToUpload(const RecordingUpload& upload)
{
    if (finishStreamedDictation(upload))
        return;
    if (m_upload)
        m_upload->uploadRecording(*this, upload);
    else
        uploadRecording(upload);
}

void DictationSession::cancelRecording()
{
    queueOnMain(this, [](DictationSession& state) {
        // A recorder still being made is dropped when it arrives.
        if (state.m_startingRecording) {
            state.m_startingRecording = false;
            ++state.m_recorderAttempt;
        }
        if (state.m_isRecording && state.m_analytics)
            state.m_analytics->track(QStringLiteral("App Recording Cancelled"));
        state.dropScreenContext();
        // A stream waiting for its answer is ended by cancelUpload, as the user's cancel.
        if (state.m_isUploading)
            state.cancelUpload();
        else
            state.m_dictationStream->cancel();
        state.setIsRecording(false);
        // Nothing is uploaded; the user threw the recording away, so its file goes too.
        if (state.m_recorder) {
            state.m_recorder->stop();
            const QString file = state.m_recorder->fileURL();
            state.m_recorder.reset();
            state.m_recordingFiles.discard(file);
        }
        state.setTranscriptionResult(std::nullopt);
        state.setShowingTranscriptionResult(false);
        state.stopEscapeKeyMonitor();
        if (state.panelIsIdle() && state.m_recordingPanelController)
            state.m_recordingPanelController->hidePanel();
    });
}

void DictationSession::cancelUpload()
{
    queueOnMain(this, [](DictationSession& state) {
        state.uploadCancelledByUser = true;
        state.setIsUploading(false);
        state.setTranscriptionResult(std::nullopt);
        state.setShowingTranscriptionResult(false);
        state.m_dictationStream->cancel();
        if (state.m_upload)
            state.m_upload->cancelTalkRequests();
        else if (state.m_http)
            state.m_http->cancelTasksWithPathContaining(QStringLiteral("/talk"));
    });
}

void DictationSession::dismissTranscriptionResult()
{
    queueOnMain(this, [](DictationSession& state) {
        state.setTranscriptionResult(std::nullopt);
        state.setShowingTranscriptionResult(false);
        if (state.panelIsIdle() && state.m_recordingPanelController)
            state.m_recordingPanelController->hidePanel();
    });
}

} // namespace quillsay
