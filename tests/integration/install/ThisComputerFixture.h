#pragma once

// Quillsay with the service on this computer and a fresh home: its database and Quillsay's settings
// in private folders, and no systemd user manager, so the launcher starts the service as its child.

#include "AccountTestSupport.h"
#include "TemporaryFolder.h"

#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/LocalServiceProcess.h"
#include "service/LocalServicePorts.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "state/ServiceChoice.h"
#include "state/ServiceConnection.h"
#include "support/ScopedEnvironment.h"

#include <QString>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace quillsay::testing {

inline bool acceptsConnections(const QString& address, int port)
{
    QTcpSocket socket;
    socket.connectToHost(address, static_cast<quint16>(port));
    return socket.waitForConnected(2000);
}

class ThisComputerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(acceptsConnections(QStringLiteral("127.0.0.1"), localservice::apiPort))
            << "something already listens on the port of the service on this computer";
        std::filesystem::create_directories(folder / "runtime");
        launcher = std::make_unique<desktop::LocalServiceProcess>(qEnvironmentVariable("QUILLSAY_TEST_SERVER"));
        ASSERT_TRUE(launcher->isInstalled());
        defaults = std::make_unique<desktop::JsonDefaultsStore>(settingsFile());
    }
    void TearDown() override
    {
        state.reset();
        launcher->stop();
    }

    std::unique_ptr<AppState> start()
    {
        AppStateCollaborators c = harness.collaborators();
        c.origins = std::nullopt;
        c.defaults = defaults.get();
        c.localService = launcher.get();
        c.serviceChoiceEnabled = true;
        return std::make_unique<AppState>(c);
    }
    QString settingsFile() const { return QString::fromStdString((folder / "config" / "settings.json").string()); }

    // The service on this computer runs and Quillsay holds a token for it.
    bool signedInToThisComputer() const
    {
        return state && state->account().accessToken()
               && state->service().localServiceStatus().phase == LocalServiceStatus::Phase::ready;
    }
    // Chooses this computer as the user does and waits until Quillsay is signed in to it.
    ::testing::AssertionResult chooseThisComputer()
    {
        const QString refused = state->service().chooseService(ServiceChoice::thisComputer);
        if (!refused.isEmpty())
            return ::testing::AssertionFailure() << "the choice was refused: " << qPrintable(refused);
        if (!waitUntil([this] { return signedInToThisComputer(); }, 60000))
            return ::testing::AssertionFailure() << qPrintable(state->service().localServiceStatus().message);
        return ::testing::AssertionSuccess();
    }

    TemporaryFolder folder;
    ScopedEnvironment home{"HOME", QByteArray::fromStdString((folder / "home").string())};
    ScopedEnvironment dataHome{"XDG_DATA_HOME", QByteArray::fromStdString((folder / "data").string())};
    ScopedEnvironment runtime{"XDG_RUNTIME_DIR", QByteArray::fromStdString((folder / "runtime").string())};
    AccountHarness harness{originsFor("http://127.0.0.1:9")};
    std::unique_ptr<desktop::JsonDefaultsStore> defaults;
    std::unique_ptr<desktop::LocalServiceProcess> launcher;
    std::unique_ptr<AppState> state;
};

} // namespace quillsay::testing
