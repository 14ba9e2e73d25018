/*
 * Tests the file-backed secret store and the desktop store that tries a keyring first. Values
 * round-trip through owner-only files inside an owner-only folder, and no key can name a path
 * outside that folder. With no reachable session bus the keyring reports itself unavailable for
 * both store and read, so the desktop store writes to the same files and reads them back across
 * restarts.
 */
#include "platform/desktop/SecretStores.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/FileMode.h"
#include "support/ScopedEnvironment.h"

namespace quillsay::desktop {
namespace {

TEST(FileSecretStore, StoresOwnerOnlyFilesAndForgets)
{
    QTemporaryDir dir;
    FileSecretStore store(dir.filePath(QStringLiteral("secrets")));
    EXPECT_FALSE(store.read(QStringLiteral("settings.accessToken")));
    // The value mixes ASCII with a non-ASCII character, so the text must come back exactly as
    // written.
    ASSERT_TRUE(store.store(QStringLiteral("settings.accessToken"), QStringLiteral("t0ken ✓")));
    EXPECT_EQ(store.read(QStringLiteral("settings.accessToken")), QStringLiteral("t0ken ✓"));

    const QString path = store.pathForKey(QStringLiteral("settings.accessToken"));
    // 0600 means read and write for the owner only; the folder's 0700 means only the owner can
    // list or enter it.
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_EQ(fileMode(dir.filePath(QStringLiteral("secrets"))), 0700);

    ASSERT_TRUE(store.store(QStringLiteral("settings.accessToken"), QStringLiteral("second")));
    EXPECT_EQ(store.read(QStringLiteral("settings.accessToken")), QStringLiteral("second"));
    EXPECT_TRUE(store.remove(QStringLiteral("settings.accessToken")));
    EXPECT_FALSE(store.read(QStringLiteral("settings.accessToken")));
    EXPECT_TRUE(store.remove(QStringLiteral("settings.accessToken"))) << "removing nothing is not a failure";
}

TEST(FileSecretStore, KeysNeverLeaveTheFolder)
{
    QTemporaryDir dir;
    FileSecretStore store(dir.filePath(QStringLiteral("secrets")));
    // Even a key that climbs two levels up maps to a file directly inside the secrets folder.
    const QString path = store.pathForKey(QStringLiteral("../../outside"));
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(dir.filePath(QStringLiteral("secrets"))).absolutePath());
}

// Without any session bus there is no keyring at all: the token goes to the owner-only file and
// comes back from it at the next start.
TEST(DesktopSecretStore, FallsBackToTheFileOnlyWhenNoSecretServiceExists)
{
    // The bus address points at a socket that does not exist and DISPLAY is removed, so the
    // keyring has no session bus to reach.
    ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=/nonexistent/quillsay-test-bus"));
    ScopedEnvironment noDisplay("DISPLAY", std::nullopt);

    SecretServiceKeyring keyring;
    EXPECT_EQ(keyring.store(QStringLiteral("k"), QStringLiteral("v")), Keyring::Outcome::unavailable);
    EXPECT_EQ(keyring.read(QStringLiteral("k")).outcome, Keyring::Outcome::unavailable);

    QTemporaryDir dir;
    {
        // The inner scope destroys this store before the file is checked and a new store is built,
        // the way a restart would.
        DesktopSecretStore store(dir.path(), std::make_unique<SecretServiceKeyring>());
        ASSERT_TRUE(store.store(QStringLiteral("settings.accessToken"), QStringLiteral("abc")));
    }
    EXPECT_TRUE(QFile::exists(FileSecretStore(dir.path()).pathForKey(QStringLiteral("settings.accessToken"))));
    DesktopSecretStore restarted(dir.path(), std::make_unique<SecretServiceKeyring>());
    EXPECT_EQ(restarted.read(QStringLiteral("settings.accessToken")), QStringLiteral("abc"));
    EXPECT_TRUE(restarted.remove(QStringLiteral("settings.accessToken")));
    // waitForWrites runs before a fresh store reads, so the removal is expected to have reached
    // the disk by then.
    restarted.waitForWrites();
    EXPECT_FALSE(DesktopSecretStore(dir.path(), std::make_unique<SecretServiceKeyring>()).read(QStringLiteral("settings.accessToken")));
}

} // namespace
} // namespace quillsay::desktop
