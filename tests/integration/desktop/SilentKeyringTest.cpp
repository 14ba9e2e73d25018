// The start against a keyring that does not answer: a real gnome-keyring-daemon holding the
// token on a session bus of the test's own, stopped (SIGSTOP) so that it keeps its bus name and
// never replies, as a hung keyring does. The whole process uses that bus, so each case runs in a
// process of its own (CTest runs every case separately).

#include "platform/MemoryDefaults.h"
#include "platform/desktop/SecretStores.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// A session bus with an unlocked keyring on it; the keyring can be stopped and resumed.
class PrivateKeyring {
public:
    explicit PrivateKeyring(const QString& folder) : m_folder(folder) {}
    ~PrivateKeyring()
    {
        resume();
        for (QProcess* process : {&m_keyring, &m_bus}) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    QString start()
    {
        QDir(m_folder).mkpath(QStringLiteral("runtime"));
        QDir(m_folder).mkpath(QStringLiteral("data"));
        QFile::setPermissions(m_folder + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_bus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1",
                                                    "--address=unix:path=" + m_folder + "/bus"});
        if (!m_bus.waitForStarted(5000) || !QTest::qWaitFor([&] { return m_bus.canReadLine(); }, 10000))
            return QStringLiteral("dbus-daemon did not start");
        m_address = m_bus.readLine().trimmed();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_folder + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder + QStringLiteral("/runtime"));
        m_keyring.setProcessEnvironment(environment);
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"), {"--foreground", "--unlock", "--components=secrets"});
        if (!m_keyring.waitForStarted(5000))
            return QStringLiteral("gnome-keyring-daemon did not start");
        m_keyring.write("test-keyring-password");
        m_keyring.closeWriteChannel();
        const bool owned = QTest::qWaitFor(
            [&] {
                QProcess ask;
                ask.setProcessEnvironment(environment);
                ask.start(QStringLiteral("dbus-send"), {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                                        "string:org.freedesktop.secrets"});
                return ask.waitForFinished(5000) && ask.readAllStandardOutput().contains("boolean true");
            },
            10000);
        return owned ? QString() : QStringLiteral("the keyring did not take its bus name");
    }

    QByteArray address() const { return m_address; }
    void stopAnswering() { signal(SIGSTOP); }
    // The session bus goes away under whatever waits on it, as at the end of a session.
    void killBus()
    {
        m_bus.kill();
        m_bus.waitForFinished(5000);
    }
    void resume() { signal(SIGCONT); }

private:
    void signal(int number)
    {
        if (m_keyring.processId() > 0)
            ::kill(static_cast<pid_t>(m_keyring.processId()), number);
    }

    QString m_folder;
    QProcess m_bus;
    QProcess m_keyring;
    QByteArray m_address;
};

// A keyring of the case's own, whose bus the whole process uses from the start of the case.
class SilentKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "dbus-send"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is missing";
        }
        QDir(dir.path()).mkpath(QStringLiteral("keyring"));
        const QString failure = keyring.start();
        ASSERT_TRUE(failure.isEmpty()) << qPrintable(failure);
        // Before anything in this process touches a session bus.
        bus = std::make_unique<ScopedEnvironment>("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    }

    QTemporaryDir dir;
    PrivateKeyring keyring{dir.filePath(QStringLiteral("keyring"))};
    std::unique_ptr<ScopedEnvironment> bus;
};

TEST_F(SilentKeyring, TheStartDoesNotWaitAndTheTokenArrivesWhenTheKeyringAnswers)
{

    const QString fallback = dir.filePath(QStringLiteral("secrets"));
    {
        desktop::DesktopSecretStore writer(fallback, std::make_unique<desktop::SecretServiceKeyring>());
        ASSERT_TRUE(writer.store(settingsKey::accessToken, QStringLiteral("keyring-token")));
        writer.waitForWrites();
    }
    ASSERT_FALSE(desktop::FileSecretStore(fallback).read(settingsKey::accessToken)) << "the token is in the keyring";

    keyring.stopAnswering();
    desktop::DesktopSecretStore secrets(fallback, std::make_unique<desktop::SecretServiceKeyring>());
    AppStateHarness harness;
    AppStateCollaborators c = harness.collaborators();
    c.secrets = &secrets;
    c.readAccessTokenInBackground = true;

    QElapsedTimer created;
    created.start();
    auto state = std::make_unique<AppState>(c);
    const qint64 creationMs = created.elapsed();
    std::printf("AppState made in %lld ms while the keyring does not answer\n", static_cast<long long>(creationMs));
    EXPECT_LT(creationMs, 2000);
    EXPECT_TRUE(state->account().isAccessTokenPending());
    EXPECT_FALSE(state->account().accessToken());
    bool turned = false;
    QTimer::singleShot(300, [&] { turned = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return turned; }, 2000)) << "the event loop turns meanwhile";
    EXPECT_TRUE(state->account().isAccessTokenPending()) << "the keyring has still said nothing";
    EXPECT_TRUE(harness.presenter.pages.empty()) << "not shown the sign-in view as if signed out";

    QElapsedTimer resumed;
    resumed.start();
    keyring.resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->account().isAccessTokenPending(); }, 30000));
    std::printf("the token arrived %lld ms after the keyring resumed\n", static_cast<long long>(resumed.elapsed()));
    EXPECT_EQ(state->account().accessToken(), QStringLiteral("keyring-token"));
    EXPECT_TRUE(harness.presenter.pages.empty()) << "signed in with every permission: no window";
    state.reset();
    secrets.waitForWrites();
}


// The keyring stops answering while the token is being stored, and then (in the second case) its
// bus goes away under the call, as at logout: libsecret's synchronous call then never returns by
// itself. The store gives up within its limit, keeps the token for the run, and the store's end
// (the app's quit) waits only its short bound.
TEST_F(SilentKeyring, AStoreTheKeyringNeverAnswersEndsWithinItsLimitAndDoesNotHoldTheQuit)
{
    const QString fallback = dir.filePath(QStringLiteral("secrets"));
    using std::chrono::milliseconds;
    const desktop::KeyringLimits limits{milliseconds(2000), milliseconds(1000)};
    // Generous against the limits: what it catches is a wait without an end.
    constexpr qint64 hangMs = 15000;

    for (const bool busGoesAway : {false, true}) {
        SCOPED_TRACE(busGoesAway ? "the bus goes away mid-call" : "the keyring is frozen");
        QElapsedTimer ending;
        {
            desktop::DesktopSecretStore secrets(fallback, std::make_unique<desktop::SecretServiceKeyring>(), {}, limits);
            keyring.stopAnswering();
            secrets.store(settingsKey::accessToken, QStringLiteral("never-answered"));
            if (busGoesAway) {
                // GLib ends a process whose session bus closes with SIGTERM, on which the app
                // quits; here the store itself is watched through it.
                std::signal(SIGTERM, SIG_IGN);
                QTest::qWait(300);
                keyring.killBus();
            }
            QElapsedTimer storing;
            storing.start();
            secrets.waitForWrites();
            std::printf("the store gave up after %lld ms\n", static_cast<long long>(storing.elapsed()));
            EXPECT_LT(storing.elapsed(), hangMs);
            EXPECT_EQ(secrets.read(settingsKey::accessToken), QStringLiteral("never-answered"))
                << "kept in memory for the run";
            // Not lost silently: either the keyring is known to be gone and the token went to the
            // owner-only file, or it is held as not saved.
            const bool inFile = desktop::FileSecretStore(fallback).read(settingsKey::accessToken).has_value();
            EXPECT_TRUE(inFile || secrets.isUnsaved(settingsKey::accessToken));
            ending.start();
        }
        std::printf("the store ended %lld ms after it was told to\n", static_cast<long long>(ending.elapsed()));
        EXPECT_LT(ending.elapsed(), hangMs) << "the quit waited for the keyring";
        keyring.resume();
    }
}

} // namespace
} // namespace quillsay
