#include "app/QuillsayApp.h"

#include "app/MenuBarIcon.h"
#include "app/MessageBoxAlerts.h"
#include "platform/PermissionService.h"
#include "platform/desktop/AutostartLoginItem.h"
#include "platform/desktop/DesktopPermissionProbe.h"
#include "platform/desktop/JsonDefaultsStore.h"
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
    m_loginItem = std::make_unique<desktop::AutostartLoginItem>();
    m_permissionProbe = std::make_unique<desktop::DesktopPermissionProbe>();
    m_permissionService = std::make_unique<PermissionService>();
    m_alerts = std::make_unique<MessageBoxAlerts>();

    AppStateCollaborators collaborators;
    collaborators.defaults = m_defaults.get();
    collaborators.secrets = m_secrets.get();
    collaborators.loginItem = m_loginItem.get();
    collaborators.permissions = m_permissionProbe.get();
    collaborators.permissionService = m_permissionService.get();
    collaborators.alerts = m_alerts.get();
    m_state = std::make_unique<AppState>(collaborators);
    g_sharedState = m_state.get();

    m_menuBarIcon = std::make_unique<MenuBarIcon>(*m_state);
    connect(m_menuBarIcon.get(), &MenuBarIcon::quitRequested, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        std::printf("⚠️ No system tray is available on this desktop; the Quillsay icon appears when one starts.\n");
    m_menuBarIcon->trayIcon()->show();
    std::fflush(stdout);
}

QuillsayApp::~QuillsayApp() = default;

AppState* QuillsayApp::sharedState() { return g_sharedState.data(); }

} // namespace quillsay
