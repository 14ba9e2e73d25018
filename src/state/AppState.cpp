/*
 * Builds the app's state from its collaborators, creating each piece in the order its dependencies
 * need and wiring the pieces' requests for a settings page back to openSettings. It then loads the
 * stored history, dictionary and shortcut, checks permissions and starts watching them.
 * finishStartUp runs at once or, when the token is read in the background, once it arrives.
 * openSettings is the one way to the settings window: it re-checks permissions, forces the account
 * page when nobody is signed in, records the view and hands the page to the presenter.
 */
#include "state/AppState.h"

#include "platform/Logger.h"
#include "platform/SettingsStore.h"
#include "service/Environment.h"
#include "state/Account.h"
#include "state/ApplicationModes.h"
#include "state/Diagnostics.h"
#include "state/DictationSession.h"
#include "state/DictionaryStore.h"
#include "state/History.h"
#include "state/Permissions.h"
#include "state/QueueOnMain.h"
#include "state/RecordingFiles.h"
#include "state/ServiceConnection.h"
#include "state/Settings.h"

#include <QStandardPaths>

namespace quillsay {

// The recording files are made in the initializer list because History and DictationSession below
// take their pointer. An empty recordingsFolder falls back to the cache location plus
// "/quillsay/recordings".
AppState::AppState(const AppStateCollaborators& collaborators, QObject* parent)
    : QObject(parent),
      m_defaults(collaborators.defaults),
      m_analytics(collaborators.analytics),
      m_settingsPresenter(collaborators.settingsPresenter),
      m_recordingFiles(std::make_unique<RecordingFiles>(
          !collaborators.recordingsFolder.isEmpty()
              ? collaborators.recordingsFolder
              : QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                    + QStringLiteral("/quillsay/recordings")))
{
    // Both are required, but Q_ASSERT checks this only in debug builds; DictionaryStore and
    // ApplicationModes dereference m_defaults right away.
    Q_ASSERT(m_defaults && collaborators.secrets);
    m_dictionary = std::make_unique<DictionaryStore>(*m_defaults);
    m_applicationModes = std::make_unique<ApplicationModes>(*m_defaults);
    m_permissions = std::make_unique<Permissions>(Permissions::Seams{
        collaborators.permissions, m_analytics, collaborators.alerts, collaborators.permissionService});
    // Routing the request through openSettings gives it the same signed-out redirect and page-view
    // event as every other opening.
    connect(m_permissions.get(), &Permissions::permissionsPageWanted, this,
            [this] { openSettings(SettingsPage::permissions); });
    m_history = std::make_unique<History>(History::Seams{m_defaults, m_recordingFiles.get(), collaborators.clipboard,
                                                         collaborators.context, collaborators.workspace});

    // Analytics is optional here: every use in this file is guarded by a null check.
    if (m_analytics)
        m_analytics->track(QStringLiteral("App Init"));

    // The pieces read their stored values directly: nothing is written back and no analytics are
    // sent for it.
    m_service = std::make_unique<ServiceConnection>(ServiceConnection::Seams{
        m_defaults, collaborators.origins, collaborators.localService, collaborators.serviceChoiceEnabled});
    // Account takes the ServiceConnection pointer, so it must be created after m_service.
    m_account = std::make_unique<Account>(Account::Seams{m_defaults, collaborators.secrets, m_service.get(), m_analytics,
                                                         collaborators.http, collaborators.urlOpener,
                                                         collaborators.requestTimeout,
                                                         collaborators.readAccessTokenInBackground});
    m_settings = std::make_unique<Settings>(Settings::Seams{m_defaults, m_analytics, collaborators.loginItem});
    m_session = std::make_unique<DictationSession>(DictationSession::Seams{
        m_defaults, m_account.get(), m_service.get(), m_settings.get(), m_permissions.get(), m_history.get(),
        m_dictionary.get(), m_applicationModes.get(), m_recordingFiles.get(), m_analytics, collaborators.alerts,
        collaborators.context, collaborators.clipboard, collaborators.http, collaborators.requestTimeout,
        collaborators.recorders, collaborators.keyMonitor, collaborators.hotKeys, collaborators.sounds,
        collaborators.upload, collaborators.streamRecordings, collaborators.workspace, collaborators.pasteHint,
        collaborators.microphoneOpenLimit});
    connect(m_session.get(), &DictationSession::settingsPageWanted, this, &AppState::openSettings);
    // The first screen after signing in says what is left to do: a permission to grant, or a
    // shortcut that another program holds (its card offers the ways out).
    connect(m_account.get(), &Account::signedIn, this, [this] {
        // missingPermissions().first is read as "all granted" (finishStartUp names it so). The
        // page opens when something is missing or the shortcut is taken.
        if (!m_permissions->missingPermissions().first || m_session->isShortcutTaken())
            openSettings(SettingsPage::permissions);
    });

    // The factory gets the state while it is still being constructed: every piece exists, but
    // history, dictionary and shortcut are not yet loaded.
    if (collaborators.makeRecordingPanelController)
        m_session->setRecordingPanelController(collaborators.makeRecordingPanelController(*this));

    m_history->loadHistory();
    m_dictionary->loadDictionary();

    // Sets hotKey, which registers it, gives it its action and saves it back.
    m_session->loadShortcut();

    // Checked before finishStartUp, so its missingPermissions() reading is current.
    m_permissions->checkPermissions();
    m_permissions->watchPermissionChanges();

    // With a token read in the background, the rest waits for the token.
    if (m_account->isAccessTokenPending())
        connect(m_account.get(), &Account::storedAccessTokenRead, this, &AppState::finishStartUp);
    else
        finishStartUp();
}

AppState::~AppState() = default;

// Runs once, either from the constructor or from storedAccessTokenRead. With no token it shows the
// account page. With a token it starts the refresh and opens the permissions page only when
// something is missing.
void AppState::finishStartUp()
{
    // The service on this computer runs while Quillsay does; it signs in by itself when needed.
    if (m_service->canChooseService() && m_service->serviceChoice() == ServiceChoice::thisComputer)
        m_service->connectLocalService();
    // openSettings would also force the account page whenever user() is empty, even when a token
    // exists.
    if (!m_account->accessToken()) {
        openSettings(SettingsPage::account);
    } else {
        const bool allGranted = m_permissions->missingPermissions().first;
        m_account->refreshAtStartUp();
        if (!allGranted)
            openSettings(SettingsPage::permissions);
    }
}

void AppState::openSettings(SettingsPage page)
{
    // Re-checked first so the missing-permissions test below reads fresh state.
    m_permissions->checkPermissions();
    QString source = QStringLiteral("user-click");
    // Example: signed out and asking for the permissions page gives the account page with source
    // "unauthenticated". Signed in, permissions page, microphone missing gives
    // "missing-permissions". Anything else stays "user-click".
    if (!m_account->user()) {
        page = SettingsPage::account;
        source = QStringLiteral("unauthenticated");
    } else if (page == SettingsPage::permissions && !m_permissions->missingPermissions().first) {
        source = QStringLiteral("missing-permissions");
    }
    // The view is recorded even when no presenter is set.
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
        // Both steps go through queueOnMain in this order: the account page is requested before
        // the refresh starts.
        queueOnMain(this, [](AppState& self) { self.openSettings(SettingsPage::account); });
        queueOnMain(this, [](AppState& self) {
            Logger::print(QStringLiteral("🔄 Starting account refresh"));
            self.account().refreshAccount();
        });
    } else if (host == QLatin1String("oauth-callback")) {
        Logger::print(QStringLiteral("✅ Processing OAuth callback"));
        m_account->handleOAuthCallback(url);
    } else {
        // Any other host is only logged, with the URL's details one line each.
        Logger::print(QStringLiteral("⚠️ Unhandled URL scheme: "));
        for (const QString& line : urlDetailLines(url))
            Logger::print(line);
    }
}

} // namespace quillsay
