#include "app/QuillsayApp.h"

#include "app/InstanceChannel.h"
#include "app/MenuBarIcon.h"
#include "hotkey/HotKey.h"
#include "platform/audio/PulseAudioRecorder.h"
#include "platform/audio/PulseSoundPlayer.h"
#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/SecretStores.h"
#include "service/Environment.h"
#include "platform/x11/X11HotKeyRegistrar.h"
#include "platform/x11/XInputKeyMonitor.h"
#include "state/AppState.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QSystemTrayIcon>

#include <cstdio>

namespace quillsay {
namespace {

QPointer<AppState> g_sharedState;

// Production origins are deployment values; a packager or an administrator may point them elsewhere.
void applyProductionOrigins(const UserDefaults& defaults)
{
    ServiceOrigins origins = defaultProductionOrigins();
    auto take = [&defaults](const char* key, std::string& target) {
        if (auto value = defaults.string(QString::fromLatin1(key)); value && !value->isEmpty())
            target = value->toStdString();
    };
    take("settings.productionServiceBaseURL", origins.serviceBaseURL);
    take("settings.productionWebBaseURL", origins.webBaseURL);
    take("settings.productionPartnerAuthorizeURL", origins.partnerAuthorizeURL);
    take("settings.productionAnalyticsBaseURL", origins.analyticsBaseURL);
    setProductionOrigins(origins);
}

} // namespace

QuillsayApp::QuillsayApp(QObject* parent) : QObject(parent)
{
    m_defaults = std::make_unique<desktop::JsonDefaultsStore>(desktop::JsonDefaultsStore::suitePath());
    applyProductionOrigins(*m_defaults);
    std::printf("🔗 Service: %s (%s)\n", serviceBaseURL().c_str(),
                isDevelopmentEnvironment() ? "development" : "production");

    m_secrets = desktop::createDesktopSecretStore();

    // Global keys need X11 (also under XWayland); elsewhere the shortcut and Escape are
    // unavailable and `quillsay --toggle` bound in the desktop's settings takes the shortcut's place.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto registrar = std::make_unique<x11::X11HotKeyRegistrar>();
        if (registrar->isConnected())
            m_hotKeyRegistrar = std::move(registrar);
        m_keyMonitor = std::make_unique<x11::XInputKeyMonitor>();
    }
    HotKeysController::shared().setRegistrar(m_hotKeyRegistrar.get());
    m_recorders = std::make_unique<audio::PulseAudioRecorderFactory>();
    m_sounds = std::make_unique<audio::PulseSoundPlayer>();

    AppStateCollaborators collaborators;
    collaborators.defaults = m_defaults.get();
    collaborators.secrets = m_secrets.get();
    collaborators.recorders = m_recorders.get();
    collaborators.keyMonitor = m_keyMonitor.get();
    collaborators.sounds = m_sounds.get();
    // The upload is not connected yet: a finished recording is kept on disk and the session ends
    // with a message saying so.
    m_state = std::make_unique<AppState>(collaborators);
    g_sharedState = m_state.get();

    reportShortcut();
    connect(m_state.get(), &AppState::hotKeyChanged, this, &QuillsayApp::reportShortcut);

    QPointer<AppState> state(m_state.get());
    m_instanceChannel = std::make_unique<InstanceChannel>([state] {
        if (state)
            state->toggleRecording();
    });
    if (!m_instanceChannel->listen())
        std::printf("⚠️ Another Quillsay is running; `quillsay --toggle` reaches that one\n");

    m_menuBarIcon = std::make_unique<MenuBarIcon>(*m_state);
    connect(m_menuBarIcon.get(), &MenuBarIcon::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        std::printf("⚠️ No system tray is available on this desktop; the Quillsay icon appears when one starts.\n");
    m_menuBarIcon->trayIcon()->show();
    std::fflush(stdout);
}

QuillsayApp::~QuillsayApp()
{
    m_instanceChannel.reset();
    m_menuBarIcon.reset();
    m_state.reset();
    HotKeysController::shared().setRegistrar(nullptr);
}

void QuillsayApp::reportShortcut()
{
    const HotKey* hotKey = m_state->hotKey();
    if (!hotKey)
        return;
    const QString combo = hotKey->keyCombo().description();
    // The user is not interrupted; the shortcut page reads the same state from the hot key.
    if (hotKey->registrationFailure() == HotKeyRegistrar::Failure::none)
        std::printf("✅ Shortcut %s registered\n", qUtf8Printable(combo));
    else
        std::printf("❌ Shortcut %s is not available: %s\n", qUtf8Printable(combo),
                    qUtf8Printable(hotKey->registrationMessage()));
    std::fflush(stdout);
}

AppState* QuillsayApp::sharedState() { return g_sharedState.data(); }

} // namespace quillsay
