#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/SecretStores.h"
#include "state/AppState.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/FileMode.h"

namespace quillsay {
namespace {

// One process changes the settings through AppState; a second, new process loads them.
TEST(SettingsRestart, EverySettingReloadsInANewProcess)
{
    QTemporaryDir dir;
    const QString settingsPath = dir.filePath(QStringLiteral("settings.json"));
    const QString secretFolder = dir.filePath(QStringLiteral("secrets"));

    QProcess first;
    first.start(QStringLiteral(QUILLSAY_TEST_CHILD), {QStringLiteral("appstate-write"), settingsPath, secretFolder});
    ASSERT_TRUE(first.waitForFinished(20000));
    ASSERT_EQ(first.exitCode(), 0) << first.readAllStandardError().constData();

    desktop::JsonDefaultsStore defaults(settingsPath);
    desktop::FileSecretStore secrets(secretFolder);
    AppStateCollaborators collaborators;
    collaborators.defaults = &defaults;
    collaborators.secrets = &secrets;
    AppState state(collaborators);

    EXPECT_EQ(state.accessToken(), QStringLiteral("token-from-first-run"));
    EXPECT_EQ(state.selectedMode(), TalkMode::note);
    EXPECT_FALSE(state.playSoundEffects());
    EXPECT_TRUE(state.useScreenContext());
    EXPECT_FALSE(state.startAtLogin());
    ASSERT_TRUE(state.user());
    EXPECT_EQ(state.user()->email, "first@example.com");
    EXPECT_EQ(state.user()->roles, (std::vector<std::string>{"user", "beta"}));
    EXPECT_EQ(state.periodStartDate(), 1740787200);
    EXPECT_EQ(state.periodEndDate(), 1743465600);
    EXPECT_EQ(state.periodWordsUsed(), 0);
    EXPECT_FALSE(state.periodWordsLimit());
    EXPECT_EQ(state.lifetimeWordsUsed(), 31337);
    EXPECT_FALSE(state.driftnoteEntitlement()) << "the entitlement is never read back";
    EXPECT_TRUE(defaults.contains(settingsKey::driftnoteEntitlement));

    // The token is not in the settings file, and its file is readable by its owner only.
    QFile settingsFile(settingsPath);
    ASSERT_TRUE(settingsFile.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settingsFile.readAll().contains("token-from-first-run"));
    EXPECT_EQ(fileMode(secrets.pathForKey(settingsKey::accessToken)), 0600);
}

} // namespace
} // namespace quillsay
