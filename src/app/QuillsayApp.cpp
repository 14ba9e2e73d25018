#include "app/QuillsayApp.h"

#include "analytics/AnalyticsService.h"
#include "app/AppDelegate.h"
#include "app/InsertionBackends.h"
#include "platform/wayland/PortalKeyPoster.h"
#include "platform/Workspace.h"
#include "platform/Clipboard.h"
#include "platform/KeyEventPoster.h"
#include "app/SwitchableKeyMonitor.h"
#include "app/TrayIcon.h"
#include "app/MessageBoxAlerts.h"
#include "app/QuillsayApplication.h"
#include "context/ContextService.h"
#include "platform/Logger.h"
#include "platform/PermissionService.h"
#include "platform/StorageFailureNotice.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/desktop/AutostartLoginItem.h"
#include "platform/desktop/DesktopPermissionProbe.h"
#include "app/SettingsWindowController.h"
#include "platform/SettingsStore.h"
#include "platform/desktop/FeedUpdater.h"
#include "hotkey/HotKey.h"
#include "platform/audio/PulseAudioRecorder.h"
#include "platform/audio/PulseSoundPlayer.h"
#include "platform/desktop/DesktopUrlOpener.h"
#include "platform/desktop/InstanceChannel.h"
#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/LocalServiceGate.h"
#include "platform/desktop/LocalServiceProcess.h"
#include "platform/desktop/MachineInfo.h"
#include "platform/desktop/NetworkHttpSession.h"
#include "platform/desktop/Paths.h"
#include "platform/desktop/SecretStores.h"
#include "service/Environment.h"
#include "platform/wayland/PortalEscapeMonitor.h"
#include "platform/wayland/PortalHotKeyRegistrar.h"
#include "platform/x11/X11HotKeyRegistrar.h"
#include "platform/x11/XInputKeyMonitor.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/History.h"
#include "state/ProductionOrigins.h"
#include "state/RecognitionChoice.h"
#include "state/ServiceChoice.h"
#include "state/ServiceConnection.h"
#include "state/Settings.h"
#include "views/RecordingPanelController.h"
#include "views/SettingsView.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>

#include <chrono>

#include <cstdio>

#include <malloc.h>

namespace quillsay {
namespace {

QPointer<AppState> g_sharedState;

QString noTrayHint()
{
    return QStringLiteral(
        "This desktop shows no tray icons, so Quillsay's icon is hidden and this window is its way in. On GNOME, "
        "turn on the AppIndicator extension (Debian package gnome-shell-extension-appindicator) and the icon "
        "appears. Alt+Space still dictates; where the desktop keeps Alt+Space for itself, bind the command "
        "\"quillsay --toggle\" to a key in the desktop's keyboard settings.");
}

// Where "Check for Updates…" looks: $QUILLSAY_UPDATE_FEED_URL, else the settings file's
// "settings.updateFeedURL", else the project's release feed.
QUrl updateFeedURL(const SettingsStore& defaults)
{
    QString feed = qEnvironmentVariable("QUILLSAY_UPDATE_FEED_URL");
    if (feed.isEmpty())
        feed = defaults.string(QStringLiteral("settings.updateFeedURL")).value_or(QString());
    if (feed.isEmpty())
        feed = QStringLiteral("https://quillsay.app/releases/linux.json");
    return QUrl(feed);
}

// The shared analytics facade is set up from the settings and this machine's description before
// anything can record an event.
void configureAnalytics(const SettingsStore& settings, SettingsStore& identityStore)
{
    analytics::AnalyticsConfiguration configuration;
    analytics::applySettings(configuration, settings);
    configuration.databaseFolder = desktop::cacheFolder();
    configuration.identityStore = &identityStore;
    const desktop::MachineInfo machine = desktop::readMachineInfo();
    configuration.device.osVersion = machine.osVersion.toStdString();
    configuration.device.manufacturer = machine.manufacturer.toStdString();
    configuration.device.model = machine.model.toStdString();
    configuration.device.appVersion = QUILLSAY_VERSION;
    configuration.device.appBuild = QUILLSAY_VERSION;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        configuration.device.screenWidth = screen->size().width();
        configuration.device.screenHeight = screen->size().height();
    }
    analytics::AnalyticsService::configure(std::move(configuration));
}

// Why the remote keyboard did not paste, in words for the result card; empty when it has nothing
// to add to the failure.
QString remoteControlPasteHint(const wayland::PortalKeyPoster& portal)
{
    if (portal.isAsking())
        return QStringLiteral("The desktop is asking whether to allow remote interaction. Allowing it lets "
                              "Quillsay paste by itself; until then, use Insert or Copy.");
    if (portal.failure() == wayland::PortalKeyPoster::Failure::refused)
        return QStringLiteral("Remote interaction was not allowed, so Quillsay cannot paste by itself. Allow it "
                              "under Remote Control on the Permissions page.");
    return {};
}

} // namespace

QuillsayApp::QuillsayApp(QObject* parent) : QObject(parent)
{
    desktop::tightenPrivateFolders();
    Logger::setSharedFolder(desktop::logFolder());
    m_alerts = std::make_unique<MessageBoxAlerts>();
    // A child of this object, so it outlives every store that reports to it.
    auto* storageFailures = new StorageFailureNotice(*m_alerts, this);
    m_defaults = std::make_unique<desktop::JsonDefaultsStore>(desktop::JsonDefaultsStore::suitePath());
    m_defaults->setWriteFailureHandler(storageFailures->handler());
    // Outside development mode, the service the user chose (the hosted one until they choose).
    setProductionOrigins(chosenServiceOrigins(*m_defaults));
    // Named as the General page and a later choice name it: development, or the stored choice.
    const std::optional<ServiceChoice> storedChoice = storedServiceChoice(*m_defaults);
    std::printf("🔗 Service: %s (%s)\n", serviceBaseURL().c_str(),
                isDevelopmentEnvironment()
                    ? "development"
                    : qUtf8Printable(serviceChoiceValue(storedChoice.value_or(ServiceChoice::hosted))));

    m_secrets = desktop::createDesktopSecretStore(storageFailures->handler());
    m_network = std::make_unique<desktop::NetworkHttpSession>();
    m_http = std::make_unique<desktop::LocalServiceGate>(
        *m_network, QUrl(QString::fromStdString(localServiceOrigins().serviceBaseURL)));
    m_urlOpener = std::make_unique<desktop::DesktopUrlOpener>();
    // A build started by scripts/run must not put its build folder's executable into the
    // session's autostart, nor take away the entry of an installed Quillsay.
    if (qEnvironmentVariableIsEmpty("QUILLSAY_NO_LAUNCH_AT_LOGIN"))
        m_loginItem = std::make_unique<desktop::AutostartLoginItem>();
    else
        std::printf("ℹ️ Launch at login left as it is for this run (QUILLSAY_NO_LAUNCH_AT_LOGIN)\n");
    auto permissionProbe = std::make_unique<desktop::DesktopPermissionProbe>();
    m_permissionService = std::make_unique<PermissionService>();
    // The probe looks off the main thread; what it finds later is picked up by a re-check.
    connect(permissionProbe.get(), &desktop::DesktopPermissionProbe::statusesChanged, m_permissionService.get(),
            &PermissionService::notifyPermissionChange);
    m_permissionProbe = std::move(permissionProbe);

    m_analyticsDefaults = std::make_unique<desktop::JsonDefaultsStore>(
        desktop::JsonDefaultsStore::suitePath(QStringLiteral("Analytics")));
    m_analyticsDefaults->setWriteFailureHandler(storageFailures->handler());
    configureAnalytics(*m_defaults, *m_analyticsDefaults);
    auto& analytics = analytics::AnalyticsService::shared();
    std::printf("📊 Analytics: %s\n", analytics.client().serverURL().c_str());
    // What is queued is stored before the process ends; delivery resumes at the next start.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [] { analytics::AnalyticsService::shared().client().shutdown(); });
    m_insertion = chooseInsertionBackends(m_defaults.get(), this);
    std::printf("%s\n", qUtf8Printable(insertionChoiceLine(m_insertion)));
    atspi::AtspiAccessibility::Options accessibilityOptions;
    accessibilityOptions.activeWindowProcess = m_insertion.frontmostProcess;
    m_accessibility = std::make_unique<atspi::AtspiAccessibility>(accessibilityOptions);
    m_contextService = std::make_unique<ContextService>(
        ContextService::Seams{m_accessibility.get(), m_insertion.clipboard.get(), m_insertion.keys.get(),
                              m_insertion.workspace.get(), m_alerts.get(), nullptr},
        pasteTiming(m_insertion));

    if (QCoreApplication::applicationVersion().isEmpty())
        QCoreApplication::setApplicationVersion(QStringLiteral(QUILLSAY_VERSION));
    if (QApplication::windowIcon().isNull())
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quillsay.svg")));
    UrlOpener* opener = m_urlOpener.get();
    m_updater = std::make_unique<desktop::FeedUpdater>(updateFeedURL(*m_defaults), QCoreApplication::applicationVersion(),
                                                       m_alerts.get(), [opener](const QUrl& url) { opener->openURL(url); });
    SettingsServices services = desktopSettingsServices(m_updater.get());
    if (wayland::PortalKeyPoster* portal = m_insertion.portalKeys) {
        // The remote-control session starts now rather than at the first paste: where the desktop
        // asks, its dialog comes when Quillsay starts instead of over the text being dictated into,
        // and the keyboard the desktop makes for it is ready before the first chord.
        QThreadPool::globalInstance()->start([portal] {
            if (portal->requestConsent())
                std::printf("🔑 Remote control allowed by the desktop\n");
            else
                std::printf("⚠️ Remote control not allowed: %s\n", qUtf8Printable(portal->failureReason()));
            std::fflush(stdout);
        });
        // A consent dialog nobody answered must not hold the quit for minutes.
        connect(qApp, &QCoreApplication::aboutToQuit, portal, [portal] { portal->abandonWaiting(); });
        services.remoteControlAllowed = [portal] { return portal->hasSession(); };
        services.requestRemoteControl = [portal](std::function<void(bool, const QString&)> done) {
            // The desktop's dialog waits for the user: the answer is awaited off the main thread.
            QThreadPool::globalInstance()->start([portal, done = std::move(done)] {
                const bool allowed = portal->requestConsent();
                const QString reason = portal->failureReason();
                QMetaObject::invokeMethod(qApp, [done, allowed, reason] { done(allowed, reason); }, Qt::QueuedConnection);
            });
        };
    }
    const bool waylandSession = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                                || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
    // Said in the shortcut page once the desktop has made clear it gives applications no global
    // shortcut; shared with every settings window made before or after.
    auto shortcutHint = std::make_shared<QString>();
    m_settingsPresenter = std::make_unique<DesktopSettingsPresenter>(
        [this, services, shortcutHint](AppState& state, SettingsPage page) -> QWidget* {
            SettingsServices withMore = services;
            withMore.shortcutUnavailableHint = *shortcutHint;
            withMore.recognition = m_recognition.get();
            withMore.engineLookups = m_network.get();
            auto* view = new SettingsView(state, page, withMore);
            if (QSystemTrayIcon::isSystemTrayAvailable())
                return view;
            // Without a tray the settings window is the only way into Quillsay: say how to get one.
            auto* content = new QWidget;
            auto* layout = new QVBoxLayout(content);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            auto* hint = new QLabel(noTrayHint(), content);
            hint->setObjectName(QStringLiteral("noTrayHint"));
            hint->setWordWrap(true);
            hint->setTextFormat(Qt::PlainText);
            hint->setContentsMargins(12, 8, 12, 8);
            hint->setStyleSheet(QStringLiteral("background: #fff4e0; color: #5c3b00;"));
            layout->addWidget(hint);
            view->setParent(content);
            layout->addWidget(view, 1);
            return content;
        },
        isDevelopmentEnvironment());
    // Global keys need X11 (also under XWayland); elsewhere the shortcut and Escape are
    // unavailable and `quillsay --toggle` bound in the desktop's settings takes the shortcut's place.
    // In a Wayland session the X11 grab fires only while an X11 window has the focus: there the
    // desktop's GlobalShortcuts portal, where it has one, takes over when it answers, which the
    // start does not wait for.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto registrar = std::make_unique<x11::X11HotKeyRegistrar>();
        if (registrar->isConnected())
            m_hotKeyRegistrar = std::move(registrar);
        m_keyMonitor = std::make_unique<x11::XInputKeyMonitor>();
    }
    m_chosenKeyMonitor = std::make_unique<SwitchableKeyMonitor>(m_keyMonitor.get());
    m_hotKeys = std::make_unique<HotKeysController>(m_hotKeyRegistrar.get());
    m_recorders = std::make_unique<audio::PulseAudioRecorderFactory>();
    m_sounds = std::make_unique<audio::PulseSoundPlayer>();

    AppStateCollaborators collaborators;
    collaborators.defaults = m_defaults.get();
    collaborators.secrets = m_secrets.get();
    collaborators.readAccessTokenInBackground = true;
    collaborators.analytics = &analytics;
    collaborators.http = m_http.get();
    collaborators.streamRecordings = true;
    collaborators.urlOpener = m_urlOpener.get();
    collaborators.loginItem = m_loginItem.get();
    collaborators.permissions = m_permissionProbe.get();
    collaborators.permissionService = m_permissionService.get();
    collaborators.alerts = m_alerts.get();
    collaborators.settingsPresenter = m_settingsPresenter.get();
    collaborators.context = m_contextService.get();
    collaborators.clipboard = m_insertion.clipboard.get();
    collaborators.workspace = m_insertion.workspace.get();
    if (wayland::PortalKeyPoster* portal = m_insertion.portalKeys)
        collaborators.pasteHint = [portal] { return remoteControlPasteHint(*portal); };
    // In a Wayland session the panel is an XWayland window, and some compositors (Sway) give every
    // new managed X window the keyboard, which would take it from the field being dictated into.
    const bool unmanagedPanel = waylandSession;
    collaborators.makeRecordingPanelController = [unmanagedPanel](AppState& state) {
        QPointer<DictationSession> weak(&state.session());
        RecordingPanelActions actions;
        actions.stopRecording = [weak] {
            if (weak)
                weak->toggleRecording();
        };
        actions.cancelRecording = [weak] {
            if (weak)
                weak->cancelRecording();
        };
        actions.dismissResult = [weak] {
            if (weak)
                weak->dismissTranscriptionResult();
        };
        actions.copyResult = [weak] {
            if (weak)
                weak->copyTranscriptionResult();
        };
        actions.insertText = [weak](const QString& text) { return weak && weak->insertTranscriptionText(text); };
        actions.dismissNotice = [weak] {
            if (weak)
                weak->dismissFailureNotice();
        };
        actions.sendAgain = [weak] {
            if (weak)
                weak->sendRecordingAgain();
        };
        return std::make_unique<RecordingPanelController>(state.session(), state.settings(), std::move(actions),
                                                          unmanagedPanel);
    };
    collaborators.recorders = m_recorders.get();
    collaborators.recordingsFolder = desktop::cacheFolder() + QStringLiteral("/recordings");
    collaborators.keyMonitor = m_chosenKeyMonitor.get();
    collaborators.hotKeys = m_hotKeys.get();
    collaborators.sounds = m_sounds.get();
    m_localService = std::make_unique<desktop::LocalServiceProcess>(QString(), m_network.get());
    collaborators.localService = m_localService.get();
    collaborators.serviceChoiceEnabled = !isDevelopmentEnvironment();
    // The recogniser the user chose goes on the service's command line before its first start;
    // its keys follow once the keyring answers.
    giveStoredRecognitionOptions(*m_defaults, *m_localService, desktop::serviceKeysFolder());
    m_state = std::make_unique<AppState>(collaborators);
    m_recognition = std::make_unique<RecognitionChoice>(*m_state, *m_secrets, *m_localService, desktop::serviceKeysFolder(),
                                                        *m_http);
    g_sharedState = m_state.get();
    if (auto* application = qobject_cast<QuillsayApplication*>(qApp))
        connect(application, &QuillsayApplication::localeChanged, &m_state->settings(), &Settings::localeDidChange);
    m_appDelegate = std::make_unique<AppDelegate>(&QuillsayApp::sharedState, desktop::instanceSocketPath());

    reportShortcut();
    connect(&m_state->session(), &DictationSession::hotKeyChanged, this, &QuillsayApp::reportShortcut);
    if (waylandSession)
        openPortalShortcuts(shortcutHint);
    // Analytics go where the dictations go: a user who chooses this computer sends nothing out.
    connect(&m_state->service(), &ServiceConnection::serviceChoiceChanged, this, [this] {
        analytics::AnalyticsService::shared().followService(m_state->service().origins());
    });

    // A dictation's buffers (the recording, the upload, the answer) are freed when it ends, but
    // glibc keeps freed memory in its arenas: once the app has been idle a while after a dictation,
    // what is free goes back to the system.
    auto* trim = new QTimer(this);
    trim->setSingleShot(true);
    trim->setInterval(std::chrono::seconds(20));
    connect(trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
    const auto trimWhenIdle = [this, trim] {
        if (!m_state->session().isRecording() && !m_state->session().isUploading())
            trim->start();
    };
    connect(&m_state->session(), &DictationSession::isRecordingChanged, this, trimWhenIdle);
    connect(&m_state->session(), &DictationSession::isUploadingChanged, this, trimWhenIdle);

    // History "Insert" pastes into the application the user came from, which the desktop's
    // active-window changes tell.
    if (m_insertion.watchActiveApplication) {
        AppState* state = m_state.get();
        m_insertion.watchActiveApplication(state, [state] { state->history().frontmostApplicationDidChange(); });
    }
    m_state->history().frontmostApplicationDidChange();

    QPointer<DictationSession> session(&m_state->session());
    // `quillsay --toggle` from another process does what the shortcut does.
    m_appDelegate->setToggleHandler([session] {
        std::printf("🔄 Dictation toggled by another quillsay process\n");
        std::fflush(stdout);
        if (session)
            session->toggleRecording();
    });

    MenuActions menuActions;
    menuActions.toggleRecording = [session] {
        if (session)
            session->toggleRecording();
    };
    QPointer<AppState> state(m_state.get());
    menuActions.openSettings = [state] {
        if (state)
            state->openSettings(SettingsPage::account);
    };
    m_trayIcon = std::make_unique<TrayIcon>(m_state->session(), m_state->settings(), std::move(menuActions),
                                            isDevelopmentEnvironment());
    connect(m_trayIcon.get(), &TrayIcon::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::printf("⚠️ No system tray is available on this desktop; the Quillsay icon appears when one starts.\n");
        // Signed out, the window is already open on the sign-in view; signed in, it opens here.
        if (m_state->account().accessToken() || m_state->account().isAccessTokenPending())
            m_state->openSettings(SettingsPage::account);
    }
    m_trayIcon->trayIcon()->show();
    std::fflush(stdout);
}

QuillsayApp::~QuillsayApp()
{
    // The delegate and the state go before the session whose completions they wait for.
    m_appDelegate.reset();
    m_trayIcon.reset();
    // A keyring that never answered still has the store in use on the reading thread: the store
    // is left to the end of the process rather than destroyed under it.
    if (m_state && m_state->account().isAccessTokenPending())
        (void)m_secrets.release();
    m_recognition.reset();
    m_state.reset();
    // A service Quillsay started as its child ends with it.
    m_localService.reset();
    // The client writes the identity into m_analyticsDefaults: it stops before that store goes.
    analytics::AnalyticsService::shared().client().shutdown();
    m_settingsPresenter.reset();
}

void QuillsayApp::openPortalShortcuts(std::shared_ptr<QString> unavailableHint)
{
    m_portalHotKeys = std::make_unique<wayland::PortalHotKeyRegistrar>();
    connect(m_portalHotKeys.get(), &wayland::PortalHotKeyRegistrar::ready, this, [this, unavailableHint](bool success) {
        if (!success) {
            *unavailableHint = QStringLiteral(
                "This desktop does not give applications a global shortcut, so the shortcut below works only while "
                "a window of an X11 application has the focus. To dictate anywhere, bind the command "
                "\"quillsay --toggle\" to a key in the desktop's keyboard settings: each press starts or stops a "
                "dictation.");
            std::printf("⚠️ Shortcut: the desktop's GlobalShortcuts portal made no session: %s\n",
                        qUtf8Printable(m_portalHotKeys->session().failureReason()));
            std::printf("⌨️ Shortcut: this Wayland session gives applications no global shortcut; bind \"quillsay --toggle\" "
                        "to a key in the desktop's keyboard settings\n");
            std::fflush(stdout);
            return;
        }
        auto escape = std::make_unique<wayland::PortalEscapeMonitor>();
        connect(escape.get(), &wayland::PortalEscapeMonitor::escapeBound, this, [](bool bound, const QString& detail) {
            if (bound)
                std::printf("⎋ Escape cancels this dictation (bound by the desktop as %s)\n", qUtf8Printable(detail));
            else
                std::printf("⚠️ Escape is not bound for this dictation: %s\n",
                            qUtf8Printable(detail.isEmpty() ? QStringLiteral("the desktop bound no key") : detail));
            std::fflush(stdout);
        });
        m_portalEscape = std::move(escape);
        m_chosenKeyMonitor->setBackend(m_portalEscape.get());
        std::printf("⌨️ Shortcut: through the desktop's GlobalShortcuts portal\n");
        std::fflush(stdout);
        // The hot key leaves the X11 grab for the desktop's shortcut (and says what it bound).
        m_hotKeys->moveToRegistrar(m_portalHotKeys.get());
    });
    m_portalHotKeys->openLater(DictationSession::storedShortcut(*m_defaults));
}

void QuillsayApp::reportShortcut()
{
    const HotKey* hotKey = m_state->session().hotKey();
    if (!hotKey)
        return;
    const QString combo = hotKey->displayName();
    // The user is not interrupted; the shortcut page reads the same state from the hot key.
    if (hotKey->registrationFailure() == HotKeyRegistrar::Failure::none && !hotKey->boundTrigger().isEmpty())
        std::printf("✅ Shortcut %s bound by the desktop (Quillsay's choice: %s)\n", qUtf8Printable(combo),
                    qUtf8Printable(hotKey->keyCombo().displayName()));
    else if (hotKey->registrationFailure() == HotKeyRegistrar::Failure::none)
        std::printf("✅ Shortcut %s registered\n", qUtf8Printable(combo));
    else
        std::printf("❌ Shortcut %s is not available: %s\n", qUtf8Printable(combo),
                    qUtf8Printable(hotKey->registrationMessage()));
    std::fflush(stdout);
}

AppState* QuillsayApp::sharedState() { return g_sharedState.data(); }

} // namespace quillsay
