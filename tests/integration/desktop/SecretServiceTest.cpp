#include "platform/desktop/SecretStores.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillsay::desktop {
namespace {

bool secretServiceRuns()
{
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
}

// CTest runs the cases in parallel against one keyring: each case keeps its own key.
QString uniqueKey(const char* testName)
{
    return QStringLiteral("settings.accessToken.%1.%2").arg(QCoreApplication::applicationPid()).arg(QLatin1String(testName));
}

QString lookUpWithSecretTool(const QString& key)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("key"), key});
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// Against the session's real keyring: the token goes into the Secret Service, not into a file.
TEST(SecretService, TokenGoesToTheKeyringAndBack)
{
    if (!secretServiceRuns())
        GTEST_SKIP() << "no Secret Service on this session bus; run inside scripts/desktop-session --isolate";

    QTemporaryDir fallback;
    DesktopSecretStore store(fallback.path(), std::make_unique<SecretServiceKeyring>());
    const QString key = uniqueKey("roundTrip");
    ASSERT_TRUE(store.store(key, QStringLiteral("keyring-token-ü")));
    store.waitForWrites();
    EXPECT_EQ(lookUpWithSecretTool(key), QStringLiteral("keyring-token-ü"));
    EXPECT_FALSE(FileSecretStore(fallback.path()).read(key)) << "nothing falls back to a file";
    EXPECT_EQ(DesktopSecretStore(fallback.path(), std::make_unique<SecretServiceKeyring>()).read(key), QStringLiteral("keyring-token-ü"));

    ASSERT_TRUE(store.remove(key));
    store.waitForWrites();
    EXPECT_FALSE(store.read(key));
    EXPECT_TRUE(lookUpWithSecretTool(key).isEmpty());
}

// A token left in the fallback file while no keyring ran moves into the keyring at the next start.
TEST(SecretService, TokenFromTheFallbackFileMovesIntoTheKeyring)
{
    if (!secretServiceRuns())
        GTEST_SKIP() << "no Secret Service on this session bus";

    QTemporaryDir fallback;
    const QString key = uniqueKey("moveFromFile");
    ASSERT_TRUE(FileSecretStore(fallback.path()).store(key, QStringLiteral("from-file")));
    DesktopSecretStore store(fallback.path(), std::make_unique<SecretServiceKeyring>());
    EXPECT_EQ(store.read(key), QStringLiteral("from-file"));
    ASSERT_TRUE(store.store(key, QStringLiteral("from-file")));
    EXPECT_FALSE(FileSecretStore(fallback.path()).read(key));
    EXPECT_EQ(lookUpWithSecretTool(key), QStringLiteral("from-file"));
    store.remove(key);
}

// A sign-out made while the keyring could not be written is carried out at the next start.
TEST(SecretService, ARememberedSignOutDeletesTheKeyringCopyAtTheNextStart)
{
    if (!secretServiceRuns())
        GTEST_SKIP() << "no Secret Service on this session bus";

    QTemporaryDir fallback;
    const QString key = uniqueKey("rememberedSignOut");
    {
        DesktopSecretStore store(fallback.path(), std::make_unique<SecretServiceKeyring>());
        store.store(key, QStringLiteral("stale"));
    }
    ASSERT_EQ(lookUpWithSecretTool(key), QStringLiteral("stale"));
    QFile marker(FileSecretStore(fallback.path()).removalMarkerForKey(key));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();

    EXPECT_FALSE(DesktopSecretStore(fallback.path(), std::make_unique<SecretServiceKeyring>()).read(key));
    EXPECT_TRUE(lookUpWithSecretTool(key).isEmpty());
    EXPECT_FALSE(QFile::exists(marker.fileName()));
}

} // namespace
} // namespace quillsay::desktop
