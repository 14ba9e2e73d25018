// The installed systemd user unit and the choice made in Quillsay: the options file the app
// writes (its text, owner-only), the unit reading it as systemd does (its EnvironmentFile and the
// expansion of its ExecStart), systemd's own check of the unit, and the restart asked of the
// session's user manager, here a stand-in manager on the private session bus.

#include "platform/desktop/LocalServiceProcess.h"
#include "platform/desktop/Paths.h"
#include "support/FileMode.h"
#include "support/ScopedEnvironment.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace quillsay::desktop {
namespace {

QString fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The value of a [Service] setting of the unit file.
QString unitSetting(const QString& unit, const QString& name)
{
    for (const QString& line : fileText(unit).split(QLatin1Char('\n'))) {
        if (line.startsWith(name + QLatin1Char('=')))
            return line.mid(name.size() + 1);
    }
    return {};
}

// An environment file read as systemd reads one: KEY=VALUE lines, comments skipped, a double-quoted
// value taking \", \\, \$ and \` as the characters themselves.
QHash<QString, QString> readEnvironmentFile(const QString& path)
{
    QHash<QString, QString> variables;
    for (const QString& line : fileText(path).split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        QString raw = line.mid(equals + 1).trimmed();
        QString value;
        if (raw.startsWith(QLatin1Char('"')) && raw.endsWith(QLatin1Char('"')) && raw.size() >= 2) {
            raw = raw.mid(1, raw.size() - 2);
            for (qsizetype i = 0; i < raw.size(); ++i) {
                if (raw.at(i) == QLatin1Char('\\') && i + 1 < raw.size() && QStringLiteral("\"\\$`").contains(raw.at(i + 1)))
                    ++i;
                value += raw.at(i);
            }
        } else {
            value = raw;
        }
        variables.insert(line.left(equals).trimmed(), value);
    }
    return variables;
}

// ExecStart as systemd runs it: a $NAME word becomes the variable's value split at whitespace.
QStringList expandedCommand(const QString& execStart, const QHash<QString, QString>& variables)
{
    QStringList words;
    for (const QString& word : execStart.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (word.startsWith(QLatin1Char('$')) && !word.startsWith(QLatin1String("${")))
            words << variables.value(word.mid(1)).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        else
            words << word;
    }
    return words;
}

class UserUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir().mkpath(runtime()));
        ASSERT_TRUE(QFile::exists(unitFile)) << qPrintable(unitFile);
    }
    QString runtime() const { return folder.filePath(QStringLiteral("runtime")); }

    const QString unitFile = QStringLiteral(QUILLSAY_USER_UNIT);
    QTemporaryDir folder;
    ScopedEnvironment runtimeDir{"XDG_RUNTIME_DIR", folder.filePath(QStringLiteral("runtime")).toUtf8()};
    ScopedEnvironment configHome{"XDG_CONFIG_HOME", folder.filePath(QStringLiteral("config")).toUtf8()};
};

TEST_F(UserUnitTest, TheUnitStartsTheServiceWithTheOptionsTheAppChose)
{
    const QString keyFile = runtime() + QStringLiteral("/quillsay/keys/engine.key");
    const struct {
        const char* name;
        QStringList options;
    } cases[] = {
        {"built in", {}},
        {"a server with its model and key file",
         {QStringLiteral("--engine"), QStringLiteral("openai"), QStringLiteral("--engine-url"),
          QStringLiteral("http://127.0.0.1:8080/inference"), QStringLiteral("--engine-model"),
          QStringLiteral("Systran/faster-distil-whisper-small.en"), QStringLiteral("--engine-key-file"), keyFile}},
        {"polishing, with what the file's quoting must carry",
         {QStringLiteral("--polish-url"), QStringLiteral("https://chat.example/v1?a=1&b=$x\"`\\"),
          QStringLiteral("--polish-model"), QStringLiteral("llama3.2:3b")}},
    };
    // The unit names the file the app writes, as systemd expands %t for a user unit.
    QString environmentFile = unitSetting(unitFile, QStringLiteral("EnvironmentFile"));
    ASSERT_TRUE(environmentFile.startsWith(QLatin1Char('-'))) << "a missing file (no choice made yet) must not stop the unit";
    environmentFile = environmentFile.mid(1).replace(QLatin1String("%t"), runtime());
    EXPECT_EQ(environmentFile, serviceOptionsFile());
    const QString execStart = unitSetting(unitFile, QStringLiteral("ExecStart"));
    const QStringList unitsOwn = expandedCommand(execStart, {});
    ASSERT_TRUE(unitsOwn.contains(QStringLiteral("--owner-only"))) << qPrintable(execStart);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServiceProcess launcher(QStringLiteral("/bin/false"));
        launcher.setServiceOptions(c.options);
        ASSERT_TRUE(QFile::exists(environmentFile));
        EXPECT_EQ(fileMode(environmentFile), 0600);
        EXPECT_EQ(expandedCommand(execStart, readEnvironmentFile(environmentFile)), unitsOwn + c.options);
    }
}

TEST_F(UserUnitTest, SystemdAcceptsTheUnit)
{
    const QString server = qEnvironmentVariable("QUILLSAY_TEST_SERVER");
    ASSERT_FALSE(server.isEmpty());
    // Checked as installed, with only the executable's folder changed to the build's.
    QString unit = fileText(unitFile);
    const QString program = unitSetting(unitFile, QStringLiteral("ExecStart")).section(QLatin1Char(' '), 0, 0);
    unit.replace(QStringLiteral("ExecStart=") + program, QStringLiteral("ExecStart=") + server);
    const QString copy = folder.filePath(QStringLiteral("quillsay-server.service"));
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(unit.toUtf8());
    file.close();
    QProcess verify;
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), QStringLiteral("--man=no"), copy});
    ASSERT_TRUE(verify.waitForFinished(60000));
    const QString said = QString::fromUtf8(verify.readAll());
    EXPECT_EQ(verify.exitCode(), 0) << qPrintable(said);
    EXPECT_FALSE(said.contains(QLatin1String("quillsay-server.service"))) << qPrintable(said);
}

// The session's user manager as far as Quillsay talks to it: TryRestartUnit queues a job, whose
// end (JobRemoved) comes when the test lets it.
class StandInSystemd : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")

public:
    QStringList calls;
    int subscriptions = 0;

    void endJob(const QString& result)
    {
        emit JobRemoved(7, QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/7")),
                        QStringLiteral("quillsay-server.service"), result);
    }

public slots:
    void Subscribe() { ++subscriptions; }
    QDBusObjectPath TryRestartUnit(const QString& unit, const QString& mode)
    {
        calls << unit + QLatin1Char(' ') + mode;
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/7"));
    }

signals:
    void JobRemoved(uint id, const QDBusObjectPath& job, const QString& unit, const QString& result);
};

TEST_F(UserUnitTest, NewOptionsRestartTheUnitThroughSystemdAndAStartWaitsForIt)
{
    QDBusConnection standInBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("standin"));
    if (!standInBus.isConnected())
        GTEST_SKIP() << "no session bus; run inside scripts/desktop-session --isolate";
    if (standInBus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.systemd1")))
        GTEST_SKIP() << "a real systemd user manager owns the name on this bus";
    StandInSystemd systemd;
    ASSERT_TRUE(standInBus.registerObject(QStringLiteral("/org/freedesktop/systemd1"), &systemd,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(standInBus.registerService(QStringLiteral("org.freedesktop.systemd1")));
    // A session that systemd runs, with the unit installed in the user's own unit folder.
    ASSERT_TRUE(QDir().mkpath(runtime() + QStringLiteral("/systemd")));
    QFile(runtime() + QStringLiteral("/systemd/private")).open(QIODevice::WriteOnly);
    const QString unitFolder = folder.filePath(QStringLiteral("config/systemd/user"));
    ASSERT_TRUE(QDir().mkpath(unitFolder));
    ASSERT_TRUE(QFile::copy(unitFile, unitFolder + QStringLiteral("/quillsay-server.service")));
    ASSERT_TRUE(LocalServiceProcess::systemdRunsTheSession());

    LocalServiceProcess launcher(QStringLiteral("/bin/false"));
    launcher.setServiceOptions({QStringLiteral("--engine"), QStringLiteral("openai"), QStringLiteral("--engine-url"),
                                QStringLiteral("http://127.0.0.1:8000/v1")});
    launcher.restartWithOptions();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !systemd.calls.isEmpty(); }, 10000));
    EXPECT_EQ(systemd.calls, QStringList{QStringLiteral("quillsay-server.service replace")});
    EXPECT_GE(systemd.subscriptions, 1) << "without a subscription the manager sends no JobRemoved";

    // A start asked for while the restart runs waits for its end instead of meeting the old service.
    bool started = false;
    launcher.start([&](const QString&) { started = true; });
    QTest::qWait(300);
    EXPECT_FALSE(started);
    systemd.endJob(QStringLiteral("done"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return started; }, 20000));
    standInBus.unregisterService(QStringLiteral("org.freedesktop.systemd1"));
}

} // namespace
} // namespace quillsay::desktop

#include "UserUnitOptionsTest.moc"
