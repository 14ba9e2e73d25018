#include "platform/desktop/SecretStores.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/FileMode.h"

namespace quillsay::desktop {
namespace {

TEST(FileSecretStore, StoresOwnerOnlyFilesAndForgets)
{
    QTemporaryDir dir;
    FileSecretStore store(dir.filePath(QStringLiteral("secrets")));
    EXPECT_FALSE(store.read(QStringLiteral("settings.accessToken")));
    ASSERT_TRUE(store.store(QStringLiteral("settings.accessToken"), QStringLiteral("t0ken ✓")));
    EXPECT_EQ(store.read(QStringLiteral("settings.accessToken")), QStringLiteral("t0ken ✓"));

    const QString path = store.pathForKey(QStringLiteral("settings.accessToken"));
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
    const QString path = store.pathForKey(QStringLiteral("../../outside"));
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(dir.filePath(QStringLiteral("secrets"))).absolutePath());
}

// Without any session bus the desktop store falls back to the file and still keeps the token.
TEST(DesktopSecretStore, FallsBackToTheFileWhenNoSecretServiceAnswers)
{
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray savedDisplay = qgetenv("DISPLAY");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillsay-test-bus");
    qunsetenv("DISPLAY");

    QTemporaryDir dir;
    DesktopSecretStore store(dir.path());
    ASSERT_TRUE(store.store(QStringLiteral("settings.accessToken"), QStringLiteral("abc")));
    EXPECT_EQ(DesktopSecretStore(dir.path()).read(QStringLiteral("settings.accessToken")), QStringLiteral("abc"));
    EXPECT_TRUE(QFile::exists(FileSecretStore(dir.path()).pathForKey(QStringLiteral("settings.accessToken"))));
    EXPECT_TRUE(store.remove(QStringLiteral("settings.accessToken")));
    EXPECT_FALSE(store.read(QStringLiteral("settings.accessToken")));

    qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
    if (!savedDisplay.isEmpty())
        qputenv("DISPLAY", savedDisplay);
}

} // namespace
} // namespace quillsay::desktop
