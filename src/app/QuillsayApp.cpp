#include "app/QuillsayApp.h"

#include "app/AppDelegate.h"
#include "app/MenuBarIcon.h"
#include "platform/desktop/DesktopUrlOpener.h"
#include "platform/desktop/InstanceChannel.h"
#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/NetworkHttpSession.h"
#include "platform/desktop/SecretStores.h"
#include "service/Environment.h"
#include "state/AppState.h"

#include <QApplication>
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
    m_http = std::make_unique<desktop::NetworkHttpSession>();
    m_urlOpener = std::make_unique<desktop::DesktopUrlOpener>();

    AppStateCollaborators collaborators;
    collaborators.defaults = m_defaults.get();
    collaborators.secrets = m_secrets.get();
    collaborators.http = m_http.get();
    collaborators.urlOpener = m_urlOpener.get();
    m_state = std::make_unique<AppState>(collaborators);
    g_sharedState = m_state.get();
    m_appDelegate = std::make_unique<AppDelegate>(&QuillsayApp::sharedState, desktop::instanceSocketPath());

    m_menuBarIcon = std::make_unique<MenuBarIcon>(*m_state);
    connect(m_menuBarIcon.get(), &MenuBarIcon::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        std::printf("⚠️ No system tray is available on this desktop; the Quillsay icon appears when one starts.\n");
    m_menuBarIcon->trayIcon()->show();
    std::fflush(stdout);
}

QuillsayApp::~QuillsayApp()
{
    // The delegate and the state go before the session whose completions they wait for.
    m_appDelegate.reset();
    m_menuBarIcon.reset();
    m_state.reset();
}

AppState* QuillsayApp::sharedState() { return g_sharedState.data(); }

} // namespace quillsay
