/*
 * Checks that settings, account data and the dictionary written by a separate child process
 * through AppState are read back by a new AppState in this process. The child, started with
 * "appstate-write", writes a JSON settings file and a secrets folder inside a temporary directory.
 * This process then builds AppState over a JsonDefaultsStore and a FileSecretStore on the same
 * paths. Besides the values read back, it checks the raw file: no token in it, and the dictionary
 * as a base64 JSON array. It also checks that the token's own file has mode 0600.
 */
#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/SecretStores.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "state/DictionaryStore.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/AppStateHarness.h"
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
    // The arguments are the mode, the settings file and the secrets folder, in that order.
    first.start(QStringLiteral(QUILLSAY_TEST_CHILD), {QStringLiteral("appstate-write"), settingsPath, secretFolder});
    ASSERT_TRUE(first.waitForFinished(20000));
    // ASSERT stops the test if the child hangs past 20 seconds or fails, and prints the child's
    // stderr.
    ASSERT_EQ(first.exitCode(), 0) << first.readAllStandardError().constData();

    desktop::JsonDefaultsStore defaults(settingsPath);
    desktop::FileSecretStore secrets(secretFolder);
    testing::AppStateHarness harness;
    AppStateCollaborators collaborators = harness.collaborators();
    collaborators.defaults = &defaults;
    // Both real stores replace the harness's, so the values come only from what the child left on
    // disk.
    collaborators.secrets = &secrets;
    AppState state(collaborators);

    EXPECT_EQ(state.account().accessToken(), QStringLiteral("token-from-first-run"));
    EXPECT_EQ(state.settings().selectedMode(), TalkMode::note);
    EXPECT_FALSE(state.settings().playSoundEffects());
    EXPECT_TRUE(state.settings().useScreenContext());
    EXPECT_FALSE(state.settings().startAtLogin());
    ASSERT_TRUE(state.account().user());
    EXPECT_EQ(state.account().user()->email, "first@example.com");
    EXPECT_EQ(state.account().user()->roles, (std::vector<std::string>{"user", "beta"}));
    EXPECT_EQ(state.account().periodStartDate(), 1740787200);
    EXPECT_EQ(state.account().periodEndDate(), 1743465600);
    EXPECT_EQ(state.account().periodWordsUsed(), 0);
    EXPECT_FALSE(state.account().periodWordsLimit());
    EXPECT_EQ(state.account().lifetimeWordsUsed(), 31337);
    EXPECT_FALSE(state.account().driftnoteEntitlement()) << "the entitlement is never read back";
    // The entitlement key is present in the file, yet the account reports none: it is written but
    // not loaded.
    EXPECT_TRUE(defaults.contains(settingsKey::driftnoteEntitlement));

    const QList<DictionaryEntry> dictionary = {
        {DictionaryEntry::Kind::word, QStringLiteral("Siobhan"), QStringLiteral("shivawn")},
        {DictionaryEntry::Kind::replacement, QStringLiteral("Quillsay"), QStringLiteral("quill say")},
        {DictionaryEntry::Kind::word, QStringLiteral("Zoë"), {}}};
    EXPECT_EQ(state.dictionary().dictionaryEntries(), dictionary);

    // The token is not in the settings file, and its file is readable by its owner only.
    QFile settingsFile(settingsPath);
    ASSERT_TRUE(settingsFile.open(QIODevice::ReadOnly));
    const QByteArray settingsText = settingsFile.readAll();
    EXPECT_FALSE(settingsText.contains("token-from-first-run"));
    // The dictionary is in the file under its own key, as the JSON array that older versions skip.
    const QJsonValue stored = QJsonDocument::fromJson(settingsText).object().value(settingsKey::dictionaryEntries);
    // The stored value is an object whose "data" field holds base64 text; this yields the raw
    // dictionary bytes.
    const QByteArray storedArray = QByteArray::fromBase64(stored.toObject().value(QStringLiteral("data")).toString().toLatin1());
    // Three elements, one for each entry the child saved; on failure the whole file is printed.
    EXPECT_EQ(QJsonDocument::fromJson(storedArray).array().size(), 3) << settingsText.constData();
    // value_or turns a failed decode into an empty list, so the comparison fails instead of
    // throwing.
    EXPECT_EQ(decodeDictionary(storedArray).value_or(StoredDictionary{}).entries, dictionary);
    // 0600: readable and writable by the owner only.
    EXPECT_EQ(fileMode(secrets.pathForKey(settingsKey::accessToken)), 0600);
}

} // namespace
} // namespace quillsay
