// The recogniser's choice where the service on this computer is the installed systemd user unit,
// whose command line Quillsay cannot change: the choice is kept, the service is left alone, and
// the page says so instead of naming a recogniser the unit does not run.

#include "platform/LocalServiceLauncher.h"
#include "platform/desktop/NetworkHttpSession.h"
#include "state/AppState.h"
#include "state/RecognitionChoice.h"
#include "state/ServiceConnection.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// The launcher seam as the user unit makes it: it runs, and keeps its own options.
class UserUnitLauncher final : public LocalServiceLauncher {
public:
    bool isInstalled() const override { return true; }
    void start(std::function<void(const QString&)> completion) override
    {
        ++starts;
        completion(QString());
    }
    void addAccount(const QString&, const QString&, std::function<void(AccountResult, const QString&)> completion) override
    {
        completion(AccountResult::failed, QStringLiteral("not in this test"));
    }
    void stop() override { ++stops; }
    void setServiceOptions(const QStringList& options) override { given = options; }
    bool passesServiceOptions() const override { return passes; }

    bool passes = false;
    int starts = 0;
    int stops = 0;
    QStringList given;
};

TEST(RecognitionChoice, TheUserUnitKeepsItsCommandLineAndThePageSaysSo)
{
    testing::AppStateHarness harness;
    UserUnitLauncher unit;
    AppStateCollaborators c = harness.collaborators();
    c.localService = &unit;
    c.serviceChoiceEnabled = true;
    AppState state(c);
    ASSERT_EQ(state.service().chooseService(ServiceChoice::thisComputer), QString());
    desktop::NetworkHttpSession http;
    RecognitionChoice choice(state, harness.secrets, unit, QStringLiteral("/nonexistent/keys"), http);
    const int startsBefore = unit.starts;

    RecognitionSettings server;
    server.useServer = true;
    server.engineURL = QStringLiteral("http://127.0.0.1:8000/v1");
    const QString said = choice.apply(server, std::nullopt, std::nullopt);
    EXPECT_TRUE(said.contains(QLatin1String("systemd user unit"))) << qPrintable(said);
    EXPECT_EQ(harness.defaults.string(settingsKey::recognition), QStringLiteral("server")) << "the choice is kept";
    EXPECT_EQ(unit.stops, 0);
    EXPECT_EQ(unit.starts, startsBefore);
    EXPECT_FALSE(choice.engineInUse().contains(QLatin1String("8000"))) << qPrintable(choice.engineInUse());

    // Once Quillsay starts the service itself, the same choice restarts it with the server.
    unit.passes = true;
    EXPECT_EQ(choice.apply(server, std::nullopt, std::nullopt), QString());
    EXPECT_EQ(unit.stops, 1);
    EXPECT_GT(unit.starts, startsBefore);
    EXPECT_TRUE(unit.given.contains(QStringLiteral("http://127.0.0.1:8000/v1"))) << qPrintable(unit.given.join(' '));
    EXPECT_TRUE(choice.engineInUse().contains(QLatin1String("http://127.0.0.1:8000/v1")));
}

} // namespace
} // namespace quillsay
