#pragma once

#include "analytics/AnalyticsClient.h"
#include "service/Environment.h"
#include "state/Collaborators.h"

#include <memory>
#include <string>

namespace quillsay {
class SettingsStore;
}

namespace quillsay::analytics {

inline constexpr const char* kProductionToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr const char* kDevelopmentToken = "6e2e8f1d2b1c8d4b2d5d4e2d0e0e8c1e";

// How the shared client is set up. The tokens and the server are deployment settings, read by
// configurationFromSettings; the built-in values are the defaults.
struct AnalyticsConfiguration {
    std::string productionToken = kProductionToken;
    std::string developmentToken = kDevelopmentToken;
    std::string productionServerURL;  // empty: the production analytics origin
    std::string developmentServerURL; // empty: quillsay-server's ingestion path
    double flushIntervalSeconds = 60;
    QString databaseFolder;
    SettingsStore* identityStore = nullptr; // the "Analytics" suite; must outlive the process's analytics
    DeviceDescription device;
    bool verbose = false; // QUILLSAY_ANALYTICS_DEBUG=1: debug lines such as "Sending batch of data"
};

// Reads the overrides: QUILLSAY_ANALYTICS_TOKEN (the token of the current mode) and
// QUILLSAY_ANALYTICS_URL from the environment; "settings.analyticsProductionToken" and
// "settings.analyticsDevelopmentToken" from the settings. A token that is not letters and digits is
// ignored with a warning (it names the database tables); a production URL must be https://.
// QUILLSAY_ANALYTICS_FLUSH_INTERVAL (seconds) shortens the flush cycle for development runs.
void applySettings(AnalyticsConfiguration& configuration, const SettingsStore& settings);
bool isUsableToken(const std::string& token);

// The application's analytics facade, one per process. Every event of the catalogue goes through
// it, by name, to the shared client.
class AnalyticsService final : public AnalyticsRecorder {
public:
    // Given before the first use of shared(); later calls have no effect.
    static void configure(AnalyticsConfiguration configuration);
    // Created on first use, from any thread, once; the client is set up then, with the
    // development token and server when the process runs in development mode.
    static AnalyticsService& shared();

    explicit AnalyticsService(const AnalyticsConfiguration& configuration, bool development);

    AnalyticsClient& client() { return *m_client; }

    // Records go to the chosen service's analytics address, unless development mode or a
    // configured address fixes it. Prints the new address when it changes.
    void followService(const ServiceOrigins& origins);

    void track(const QString& event, const QVariantMap& properties = {}) override;
    void trackSettingChanged(const QString& setting, bool enabled) override;
    void trackSettingsView(const QString& pageTitle, const QString& source) override;
    void identifyUser(const UserResponse& user) override;
    void reset() override;

private:
    std::unique_ptr<AnalyticsClient> m_client;
    bool m_followsService = false;
};

} // namespace quillsay::analytics
