#include "state/AppState.h"

#include "platform/AudioRecorder.h"
#include "platform/KeyEventMonitor.h"
#include "platform/Logger.h"
#include "platform/SettingsStore.h"
#include "service/Environment.h"
#include "state/DictationStream.h"
#include "state/Assign.h"
#include "state/Diagnostics.h"
#include "state/QueueOnMain.h"
#include "state/ScreenContextGathering.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStandardPaths>
#include <QPointer>
#include <QThreadPool>

#include <cstdio>

namespace quillsay {

AppState::AppState(const AppStateCollaborators& collaborators, QObject* parent)
    : QObject(parent),
      m_defaults(collaborators.defaults),
      m_analytics(collaborators.analytics),
      m_settingsPresenter(collaborators.settingsPresenter),
      m_alerts(collaborators.alerts),
      m_context(collaborators.context),
      m_clipboard(collaborators.clipboard),
      m_http(collaborators.http),
      m_requestTimeout(collaborators.requestTimeout),
      m_recorders(collaborators.recorders),
      m_keyMonitor(collaborators.keyMonitor),
      m_hotKeys(collaborators.hotKeys),
      m_sounds(collaborators.sounds),
      m_pasteHint(collaborators.pasteHint),
      m_upload(collaborators.upload),
      m_streamRecordings(collaborators.streamRecordings),
      m_dictationStream(std::make_unique<DictationStream>(*collaborators.defaults)),
      m_workspace(collaborators.workspace),
      m_recorderCreation(std::make_unique<QThreadPool>()),
      m_screenContextReading(std::make_unique<QThreadPool>()),
      m_microphoneOpenLimit(collaborators.microphoneOpenLimit),
      m_recordingFiles(!collaborators.recordingsFolder.isEmpty()
                           ? collaborators.recordingsFolder
                           : QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                                 + QStringLiteral("/quillsay/recordings"))
{
    Q_ASSERT(m_defaults && collaborators.secrets);
    m_dictionary = std::make_unique<DictionaryStore>(*m_defaults);
    m_applicationModes = std::make_unique<ApplicationModes>(*m_defaults);
    m_permissions = std::make_unique<Permissions>(Permissions::Seams{
        collaborators.permissions, m_analytics, m_alerts, collaborators.permissionService});
    connect(m_permissions.get(), &Permissions::permissionsPageWanted, this,
            [this] { openSettings(SettingsPage::permissions); });
    m_history = std::make_unique<History>(
        History::Seams{m_defaults, &m_recordingFiles, m_clipboard, m_context, m_workspace});
    // A failure notice offers its recording from the history: when the item goes, so does the offer.
    connect(m_history.get(), &History::historyItemsLeaving, this, [this](const QList<QUuid>& ids) {
        if (m_noticeHistoryItem && (ids.isEmpty() || ids.contains(*m_noticeHistoryItem)))
            dismissFailureNotice();
    });
    // A start that outlived its limit may still hold a thread; a new press gets one of its own.
    m_recorderCreation->setMaxThreadCount(8);
    // A read that was told to end may still be finishing its element when the next one starts.
    m_screenContextReading->setMaxThreadCount(4);

    if (m_analytics)
        m_analytics->track(QStringLiteral("App Init"));

    // The pieces read their stored values directly: nothing is written back and no analytics are
    // sent for it.
    m_service = std::make_unique<ServiceConnection>(ServiceConnection::Seams{
        m_defaults, collaborators.origins, collaborators.localService, collaborators.serviceChoiceEnabled});
    m_account = std::make_unique<Account>(Account::Seams{m_defaults, collaborators.secrets, m_service.get(), m_analytics,
                                                         m_http, collaborators.urlOpener, m_requestTimeout,
                                                         collaborators.readAccessTokenInBackground});
    m_holdToTalk = m_defaults->boolean(settingsKey::shortcutHoldToTalk).value_or(false);
    m_settings = std::make_unique<Settings>(Settings::Seams{m_defaults, m_analytics, collaborators.loginItem});
    // The first screen after signing in says what is left to do: a permission to grant, or a
    // shortcut that another program holds (its card offers the ways out).
    connect(m_account.get(), &Account::signedIn, this, [this] {
        if (!m_permissions->missingPermissions().first || isShortcutTaken())
            openSettings(SettingsPage::permissions);
    });
    connect(m_service.get(), &ServiceConnection::localServiceRunningChanged, this, &AppState::localServiceRunningChanged);

    if (collaborators.makeRecordingPanelController)
        m_recordingPanelController = collaborators.makeRecordingPanelController(*this);

    m_history->loadHistory();
    m_dictionary->loadDictionary();

    // Sets hotKey, which registers it, gives it its action and saves it back.
    loadShortcut();

    m_permissions->checkPermissions();
    m_permissions->watchPermissionChanges();

    // With a token read in the background, the rest waits for the token.
    if (m_account->isAccessTokenPending())
        connect(m_account.get(), &Account::storedAccessTokenRead, this, &AppState::finishStartUp);
    else
        finishStartUp();
}

AppState::~AppState()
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

void AppState::finishStartUp()
{
    // The service on this computer runs while Quillsay does; it signs in by itself when needed.
    if (m_service->canChooseService() && m_service->serviceChoice() == ServiceChoice::thisComputer)
        m_service->connectLocalService();
    if (!m_account->accessToken()) {
        openSettings(SettingsPage::account);
    } else {
        const bool allGranted = m_permissions->missingPermissions().first;
        m_account->refreshAtStartUp();
        if (!allGranted)
            openSettings(SettingsPage::permissions);
    }
}

void AppState::setIsRecordingNewShortcut(bool value)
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

void AppState::setRecordingDuration(double seconds)
{
    if (assign(m_recordingDuration, seconds))
        emit recordingDurationChanged();
}

void AppState::setCurrentAudioLevel(double level)
{
    if (assign(m_currentAudioLevel, level))
        emit currentAudioLevelChanged();
}

// Both flags run their side effects on every assignment, also when the value does not change.
void AppState::setIsRecording(bool value)
{
    const bool changed = assign(m_isRecording, value);
    isRecordingDidSet();
    if (changed)
        emit isRecordingChanged();
}

void AppState::setIsUploading(bool value)
{
    const bool changed = assign(m_isUploading, value);
    isUploadingDidSet();
    if (changed)
        emit isUploadingChanged();
}

void AppState::chooseModeForDictation(TalkMode mode)
{
    m_settings->setSelectedMode(mode);
    if (m_isRecording || m_startingRecording)
        m_dictationMode = {mode, true, false};
    else
        m_applicationModes->chooseForNextDictation(mode);
}

TalkMode AppState::modeToSend(const RecordingUpload& upload) const
{
    return upload.applicationMode.value_or(m_settings->selectedMode());
}

void AppState::setTranscriptionResult(const std::optional<QString>& text)
{
    if (assign(m_transcriptionResult, text))
        emit transcriptionResultChanged();
}

void AppState::setShowingTranscriptionResult(bool value)
{
    if (assign(m_showingTranscriptionResult, value))
        emit showingTranscriptionResultChanged();
}

void AppState::openSettings(SettingsPage page)
{
    m_permissions->checkPermissions();
    QString source = QStringLiteral("user-click");
    if (!m_account->user()) {
        page = SettingsPage::account;
        source = QStringLiteral("unauthenticated");
    } else if (page == SettingsPage::permissions && !m_permissions->missingPermissions().first) {
        source = QStringLiteral("missing-permissions");
    }
    if (m_analytics)
        m_analytics->trackSettingsView(title(page), source);
    if (m_settingsPresenter)
        m_settingsPresenter->presentSettings(*this, page);
}

void AppState::trackSettingsView(SettingsPage page, const QString& source)
{
    if (m_analytics)
        m_analytics->trackSettingsView(title(page), source);
}

void AppState::handleURL(const QUrl& url)
{
    Logger::print(QStringLiteral(" AppState handling URL: ") + printableURL(url));
    const QString host = url.host();
    if (host == QLatin1String("refresh-account")) {
        Logger::print(QStringLiteral("✅ Processing refresh-account request"));
        queueOnMain(this, [](AppState& self) { self.openSettings(SettingsPage::account); });
        queueOnMain(this, [](AppState& self) {
            Logger::print(QStringLiteral("🔄 Starting account refresh"));
            self.account().refreshAccount();
        });
    } else if (host == QLatin1String("oauth-callback")) {
        Logger::print(QStringLiteral("✅ Processing OAuth callback"));
        m_account->handleOAuthCallback(url);
    } else {
        Logger::print(QStringLiteral("⚠️ Unhandled URL scheme: "));
        for (const QString& line : urlDetailLines(url))
            Logger::print(line);
    }
}

void AppState::localServiceRunningChanged(bool running)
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

} // namespace quillsay
