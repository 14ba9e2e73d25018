/*
 * Builds the process-wide analytics facade. configure() stages a configuration under a mutex, and
 * applySettings can fill one from settings and the environment. shared() copies the staged
 * configuration once, on first use, into the single AnalyticsService, which owns one
 * AnalyticsClient and forwards each catalogue event to it as JSON properties. In production, when
 * no address is configured, the client's server follows the chosen service's analytics origin.
 */
#include "analytics/AnalyticsService.h"

#include "analytics/PropertyValues.h"
#include "platform/SettingsStore.h"
#include "service/Environment.h"

#include <QtGlobal>

#include <cctype>
#include <cstdio>
#include <mutex>

namespace quillsay::analytics {
namespace {

using json = nlohmann::json;

// Function-local statics are initialized on first use in a thread-safe way, independent of static
// initialization order.
std::mutex& configurationMutex()
{
    static std::mutex mutex;
    return mutex;
}

AnalyticsConfiguration& pendingConfiguration()
{
    static AnalyticsConfiguration configuration;
    return configuration;
}

void takeToken(std::string& target, const std::string& value, const char* source)
{
    // An empty value means "not given" and keeps the current token. A non-empty but unusable value
    // is also rejected, with a warning naming its source.
    if (value.empty())
        return;
    if (isUsableToken(value))
        target = value;
    else
        std::fprintf(stderr, "⚠️ Ignoring the analytics token from %s: only letters and digits are accepted\n", source);
}

} // namespace

bool isUsableToken(const std::string& token)
{
    // Example: "abc123" passes, while "abc-123" fails on '-'. Each byte is converted to unsigned
    // char before std::isalnum, as that function requires.
    if (token.empty() || token.size() > 128)
        return false;
    for (unsigned char c : token) {
        if (!std::isalnum(c))
            return false;
    }
    return true;
}

void applySettings(AnalyticsConfiguration& configuration, const SettingsStore& settings)
{
    if (auto token = settings.string(QStringLiteral("settings.analyticsProductionToken")))
        takeToken(configuration.productionToken, token->toStdString(), "settings.analyticsProductionToken");
    if (auto token = settings.string(QStringLiteral("settings.analyticsDevelopmentToken")))
        takeToken(configuration.developmentToken, token->toStdString(), "settings.analyticsDevelopmentToken");

    // The environment token is taken after the settings tokens, so it overrides them, but only for
    // the current mode.
    const bool development = isDevelopmentEnvironment();
    const std::string token = qEnvironmentVariable("QUILLSAY_ANALYTICS_TOKEN").toStdString();
    takeToken(development ? configuration.developmentToken : configuration.productionToken, token,
              "QUILLSAY_ANALYTICS_TOKEN");

    const std::string url = qEnvironmentVariable("QUILLSAY_ANALYTICS_URL").toStdString();
    if (!url.empty()) {
        // Development accepts any URL; production keeps only an absolute https address and
        // otherwise leaves the URL empty.
        if (development)
            configuration.developmentServerURL = url;
        else if (isAbsoluteHttpsURL(url))
            configuration.productionServerURL = url;
        else
            std::fprintf(stderr, "⚠️ Ignoring QUILLSAY_ANALYTICS_URL: only an absolute https:// URL is accepted\n");
    }

    // Only exactly "1" turns verbose on; any other value, or no variable, turns it off.
    configuration.verbose = qEnvironmentVariable("QUILLSAY_ANALYTICS_DEBUG") == QLatin1String("1");

    bool ok = false;
    // An unparsable, zero or negative value leaves the configured interval unchanged; "0.5" gives
    // a half-second cycle.
    const double interval = qEnvironmentVariable("QUILLSAY_ANALYTICS_FLUSH_INTERVAL").toDouble(&ok);
    if (ok && interval > 0)
        configuration.flushIntervalSeconds = interval;
}

void AnalyticsService::configure(AnalyticsConfiguration configuration)
{
    std::lock_guard lock(configurationMutex());
    pendingConfiguration() = std::move(configuration);
}

AnalyticsService& AnalyticsService::shared()
{
    // Created once, on first use from any thread, and kept for the life of the process: calls made
    // while the process ends still reach the journal.
    static AnalyticsService* const instance = [] {
        // The copy is taken under the lock, so a configure() running at the same moment cannot be
        // read half-written.
        AnalyticsConfiguration configuration;
        {
            std::lock_guard lock(configurationMutex());
            configuration = pendingConfiguration();
        }
        return new AnalyticsService(configuration, isDevelopmentEnvironment());
    }();
    return *instance;
}

AnalyticsService::AnalyticsService(const AnalyticsConfiguration& configuration, bool development)
{
    AnalyticsClientOptions options;
    options.token = development ? configuration.developmentToken : configuration.productionToken;
    options.serverURL = development ? configuration.developmentServerURL : configuration.productionServerURL;
    // This is decided before the default origin fills in the empty URL, because afterwards the URL
    // is never empty.
    m_followsService = !development && options.serverURL.empty();
    if (options.serverURL.empty())
        options.serverURL = development ? developmentOrigins().analyticsBaseURL : currentOrigins().analyticsBaseURL;
    options.flushIntervalSeconds = configuration.flushIntervalSeconds;
    options.databaseFolder = configuration.databaseFolder;
    options.identityStore = configuration.identityStore;
    options.device = configuration.device;
    options.verbose = configuration.verbose;
    m_client = std::make_unique<AnalyticsClient>(std::move(options));
}

void AnalyticsService::followService(const ServiceOrigins& origins)
{
    // The unchanged-address case also returns early, so the address is printed only when it
    // actually changes.
    if (!m_followsService || origins.analyticsBaseURL == m_client->serverURL())
        return;
    m_client->setServerURL(origins.analyticsBaseURL);
    std::printf("📊 Analytics: %s\n", origins.analyticsBaseURL.c_str());
    std::fflush(stdout);
}

void AnalyticsService::track(const QString& event, const QVariantMap& properties)
{
    // An empty map is passed as null rather than as an empty object.
    m_client->track(event.toStdString(), properties.isEmpty() ? json(nullptr) : toJson(properties));
}

void AnalyticsService::trackSettingChanged(const QString& setting, bool enabled)
{
    m_client->track("App Setting Changed", {{"setting", setting.toStdString()}, {"enabled", enabled}});
}

void AnalyticsService::trackSettingsView(const QString& pageTitle, const QString& source)
{
    m_client->track("App Settings View", {{"page", pageTitle.toStdString()}, {"source", source.toStdString()}});
}

void AnalyticsService::identifyUser(const UserResponse& user)
{
    // The numeric user id becomes the distinct id as decimal text; the e-mail is then set as a
    // people property under "$email".
    m_client->identify(std::to_string(user.id), true);
    m_client->peopleSet({{"$email", user.email}});
}

void AnalyticsService::reset()
{
    m_client->reset();
}

} // namespace quillsay::analytics
