#include "state/AppState.h"

#include "platform/AudioRecorder.h"
#include "platform/KeyEventMonitor.h"
#include "platform/LoginItem.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "service/Environment.h"
#include "state/DictationStream.h"
#include "state/QueueOnMain.h"
#include "state/ScreenContextGathering.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QStandardPaths>
#include <QPointer>
#include <QThreadPool>

#include <cstdio>
#include <thread>

namespace quillsay {
namespace {

// Assigns and reports whether the value changed, so a signal is emitted only for real changes.
template <typename T>
bool assign(T& field, const T& value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

AppState::AppState(const AppStateCollaborators& collaborators, QObject* parent)
    : QObject(parent),
      m_defaults(collaborators.defaults),
      m_secrets(collaborators.secrets),
      m_analytics(collaborators.analytics),
      m_loginItem(collaborators.loginItem),
      m_settingsPresenter(collaborators.settingsPresenter),
      m_alerts(collaborators.alerts),
      m_context(collaborators.context),
      m_clipboard(collaborators.clipboard),
      m_http(collaborators.http),
      m_urlOpener(collaborators.urlOpener),
      m_origins(collaborators.origins),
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
      m_localService(collaborators.localService),
      m_serviceChoiceEnabled(collaborators.serviceChoiceEnabled),
      m_recorderCreation(std::make_unique<QThreadPool>()),
      m_screenContextReading(std::make_unique<QThreadPool>()),
      m_microphoneOpenLimit(collaborators.microphoneOpenLimit),
      m_readAccessTokenInBackground(collaborators.readAccessTokenInBackground),
      m_recordingFiles(!collaborators.recordingsFolder.isEmpty()
                           ? collaborators.recordingsFolder
                           : QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                                 + QStringLiteral("/quillsay/recordings"))
{
    Q_ASSERT(m_defaults && m_secrets);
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

    m_currentLocale = QLocale::system().name();

    // Loading gives the fields their first values directly: nothing is written back and no
    // analytics are sent for it.
    loadStoredSettings();
    if (m_serviceChoiceEnabled && !m_origins) {
        if (const auto choice = storedServiceChoice(*m_defaults))
            m_origins = originsForChoice(*choice, *m_defaults);
    }

    if (collaborators.makeRecordingPanelController)
        m_recordingPanelController = collaborators.makeRecordingPanelController(*this);

    if (m_startAtLogin)
        enableLaunchAtLogin();
    else
        disableLaunchAtLogin();

    m_history->loadHistory();
    m_dictionary->loadDictionary();

    // Sets hotKey, which registers it, gives it its action and saves it back.
    loadShortcut();

    m_permissions->checkPermissions();
    m_permissions->watchPermissionChanges();

    // With a token read in the background, the rest waits for the token.
    if (!m_accessTokenPending)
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
    if (m_serviceChoiceEnabled && serviceChoice() == ServiceChoice::thisComputer)
        connectLocalService();
    if (!m_accessToken) {
        openSettings(SettingsPage::account);
    } else {
        const bool allGranted = m_permissions->missingPermissions().first;
        startUpAccountRefresh();
        if (!allGranted)
            openSettings(SettingsPage::permissions);
    }
}

void AppState::readStoredAccessToken(bool inBackground)
{
    if (!inBackground) {
        m_accessToken = m_secrets->read(settingsKey::accessToken);
        return;
    }
    // A keyring that does not answer (or waits for an unlock) would hold the whole start for as
    // long as its D-Bus calls take. The read gets a thread of its own, not one of the shared pool,
    // because it may never end; the answer comes back on the main thread.
    m_accessTokenPending = true;
    QPointer<AppState> self(this);
    SecretStore* secrets = m_secrets;
    std::thread([self, secrets] {
        const std::optional<QString> token = secrets->read(settingsKey::accessToken);
        queueOnMain(self, [token](AppState& state) { state.storedAccessTokenArrived(token); });
    }).detach();
}

void AppState::storedAccessTokenArrived(const std::optional<QString>& token)
{
    // A sign-in or sign-out made meanwhile is newer than what the keyring held at start.
    if (!m_accessTokenPending)
        return;
    m_accessTokenPending = false;
    // Given directly, as the other stored values were: nothing is written back.
    if (m_accessToken != token) {
        m_accessToken = token;
        emit accessTokenChanged();
    }
    finishStartUp();
}

void AppState::loadStoredSettings()
{
    const SettingsStore& store = *m_defaults;
    readStoredAccessToken(m_readAccessTokenInBackground);
    m_playSoundEffects = store.boolean(settingsKey::playSoundEffects).value_or(true);
    m_holdToTalk = store.boolean(settingsKey::shortcutHoldToTalk).value_or(false);
    m_useScreenContext = store.boolean(settingsKey::useScreenContext).value_or(false);
    if (auto raw = store.string(settingsKey::selectedMode))
        m_selectedMode = talkModeFromRawValue(*raw).value_or(TalkMode::standard);

    if (auto data = store.data(settingsKey::userData)) {
        auto decoded = decodeRecord<UserResponse>(data->toStdString());
        if (decoded) {
            m_user = *decoded;
            if (m_analytics)
                m_analytics->identifyUser(*m_user);
        }
    }

    m_periodStartDate = store.integer(settingsKey::periodStartDate);
    m_periodEndDate = store.integer(settingsKey::periodEndDate);
    m_periodWordsUsed = store.integer(settingsKey::periodWordsUsed);
    m_periodWordsLimit = store.integer(settingsKey::periodWordsLimit);
    m_lifetimeWordsUsed = store.integer(settingsKey::lifetimeWordsUsed);
    m_startAtLogin = store.boolean(settingsKey::startAtLogin).value_or(true);
    // The stored entitlement is written for the record but deliberately not read back.
}

void AppState::assignStoredInteger(std::optional<std::int64_t>& field, std::optional<std::int64_t> value,
                                   const QString& key, void (AppState::*changed)())
{
    const bool differs = assign(field, value);
    // An absent value removes the key; zero is a value like any other.
    if (value)
        m_defaults->setInteger(key, *value);
    else
        m_defaults->remove(key);
    if (differs)
        emit(this->*changed)();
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

void AppState::setPlaySoundEffects(bool value)
{
    const bool changed = assign(m_playSoundEffects, value);
    m_defaults->setBoolean(settingsKey::playSoundEffects, value);
    if (m_analytics)
        m_analytics->trackSettingChanged(QStringLiteral("sound_effects"), value);
    if (changed)
        emit playSoundEffectsChanged();
}

void AppState::setSelectedMode(TalkMode mode)
{
    const bool changed = assign(m_selectedMode, mode);
    m_defaults->setString(settingsKey::selectedMode, rawValue(mode));
    if (changed)
        emit selectedModeChanged();
}

void AppState::chooseModeForDictation(TalkMode mode)
{
    setSelectedMode(mode);
    if (m_isRecording || m_startingRecording)
        m_dictationMode = {mode, true, false};
    else
        m_applicationModes->chooseForNextDictation(mode);
}

void AppState::setUseScreenContext(bool value)
{
    const bool changed = assign(m_useScreenContext, value);
    m_defaults->setBoolean(settingsKey::useScreenContext, value);
    if (m_analytics)
        m_analytics->trackSettingChanged(QStringLiteral("screen_context"), value);
    if (changed)
        emit useScreenContextChanged();
}

void AppState::setAccessToken(const std::optional<QString>& token)
{
    m_accessTokenPending = false;
    const bool changed = assign(m_accessToken, token);
    // The token lives in the secret store, never in the settings file.
    const bool saved = token ? m_secrets->store(settingsKey::accessToken, *token)
                             : m_secrets->remove(settingsKey::accessToken);
    if (!saved)
        std::printf("❌ Could not %s the access token in the secret store\n", token ? "save" : "remove");
    if (changed)
        emit accessTokenChanged();
}

void AppState::setUser(const std::optional<UserResponse>& user)
{
    const bool changed = assign(m_user, user);
    // An absent user is stored as the JSON literal null, which reads back as no user.
    const QByteArray encoded = user ? QByteArray::fromStdString(encodeRecord(*user)) : QByteArrayLiteral("null");
    m_defaults->setData(settingsKey::userData, encoded);
    if (changed)
        emit userChanged();
}

void AppState::setPeriodStartDate(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_periodStartDate, value, settingsKey::periodStartDate, &AppState::periodStartDateChanged);
}

void AppState::setPeriodEndDate(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_periodEndDate, value, settingsKey::periodEndDate, &AppState::periodEndDateChanged);
}

void AppState::setPeriodWordsUsed(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_periodWordsUsed, value, settingsKey::periodWordsUsed, &AppState::periodWordsUsedChanged);
}

void AppState::setPeriodWordsLimit(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_periodWordsLimit, value, settingsKey::periodWordsLimit, &AppState::periodWordsLimitChanged);
}

void AppState::setLifetimeWordsUsed(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_lifetimeWordsUsed, value, settingsKey::lifetimeWordsUsed, &AppState::lifetimeWordsUsedChanged);
}

void AppState::setStartAtLogin(bool value)
{
    const bool changed = assign(m_startAtLogin, value);
    m_defaults->setBoolean(settingsKey::startAtLogin, value);
    if (value)
        enableLaunchAtLogin();
    else
        disableLaunchAtLogin();
    if (changed)
        emit startAtLoginChanged();
}

void AppState::setDriftnoteEntitlement(const std::optional<DriftnoteEntitlement>& entitlement)
{
    const bool changed = assign(m_driftnoteEntitlement, entitlement);
    const QByteArray encoded =
        entitlement ? QByteArray::fromStdString(encodeRecord(*entitlement)) : QByteArrayLiteral("null");
    m_defaults->setData(settingsKey::driftnoteEntitlement, encoded);
    if (changed)
        emit driftnoteEntitlementChanged();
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

QString AppState::authenticatedWebURL(const QString& path) const
{
    QString url = QString::fromStdString(serviceOrigins().webBaseURL) + path;
    // Any user of the computer can read the address a browser is started with.
    if (m_accessToken && !isOwnService())
        url += QStringLiteral("?accessToken=") + *m_accessToken;
    return url;
}

void AppState::openSettings(SettingsPage page)
{
    m_permissions->checkPermissions();
    QString source = QStringLiteral("user-click");
    if (!m_user) {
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

void AppState::enableLaunchAtLogin()
{
    if (!m_loginItem || m_loginItem->status() == LoginItem::Status::enabled)
        return;
    const QString error = m_loginItem->registerItem();
    if (!error.isEmpty())
        std::printf("Failed to register app for launch at login: %s\n", qUtf8Printable(error));
}

void AppState::disableLaunchAtLogin()
{
    if (!m_loginItem || m_loginItem->status() != LoginItem::Status::enabled)
        return;
    const QString error = m_loginItem->unregisterItem();
    if (!error.isEmpty())
        std::printf("Failed to unregister app for launch at login: %s\n", qUtf8Printable(error));
}

void AppState::localeDidChange()
{
    QMetaObject::invokeMethod(this, &AppState::updateLocale, Qt::QueuedConnection);
}

void AppState::updateLocale()
{
    const QString identifier = QLocale::system().name();
    if (assign(m_currentLocale, identifier))
        emit currentLocaleChanged();
    std::printf("Locale changed to: %s\n", qUtf8Printable(identifier));
}

} // namespace quillsay
