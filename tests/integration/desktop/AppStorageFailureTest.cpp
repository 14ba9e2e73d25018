// The real app started on a settings folder it cannot write: the user sees one alert, read here over
// the accessibility bus as a screen reader would, and the settings file is as it was afterwards.
#include "AccessibleUi.h"
#include "ChildProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include "support/SmallDisk.h"

namespace quillsay {
namespace {

using demo::Accessible;
using demo::roleAndName;

// Accessibility lookups are scoped to the application with this name, so elements of other windows
// on the desktop are never matched.
const QString application = QStringLiteral("Quillsay");

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    // An unreadable file yields a marker instead of empty bytes, so the final comparison fails
    // visibly rather than passing on a missing file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

demo::AccessibleMatch labelStartingWith(const QString& start)
{
    return [start](const Accessible& element) {
        // Requiring isShowing means an alert label that is still listed on the bus but no longer
        // visible stops matching, which the closing wait relies on.
        return element.roleName() == QLatin1String("label") && element.isShowing() && element.name().startsWith(start);
    };
}

TEST(AppStorageFailure, AReadOnlySettingsFolderIsToldOnceAndTheFileIsKept)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !demo::connectToAccessibilityBus())
        GTEST_SKIP() << "needs the desktop session (display and accessibility bus)";
    // Permission bits do not stop root from writing, so under root the folder must instead be a
    // mount that is itself read-only.
    const bool root = ::geteuid() == 0;
    std::string why;
    if (root && !testing::privateMountNamespace(&why))
        GTEST_SKIP() << "root writes into read-only folders, and no read-only mount can be made here: " << why;

    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("config/quillsay"));
    std::unique_ptr<testing::SmallDisk> disk;
    if (root) {
        // Under root the settings folder becomes a separate small filesystem mounted at that path,
        // which can later be switched to read-only as a whole.
        disk = std::make_unique<testing::SmallDisk>(folder, 256);
        ASSERT_TRUE(disk->mounted()) << disk->error();
    } else {
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    const QString settings = QDir(folder).filePath(QStringLiteral("settings.json"));
    const QByteArray stored = R"({"settings.selectedMode": "note", "settings.startAtLogin": false})"
                              "\n";
    {
        // The settings file is written while the folder is still writable, so the app starts with
        // real content that must survive its failed saves.
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(stored);
    }
    if (root)
        ASSERT_TRUE(disk->setReadOnly(true));
    else
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        // Each variable maps to a home subfolder: "XDG_CONFIG_HOME" drops "XDG_" to give
        // "CONFIG_HOME", keeps "CONFIG", and lowercases it to "config", matching the folder made
        // above.
        const QString sub = QString::fromLatin1(name).mid(4).section(QLatin1Char('_'), 0, 0).toLower();
        environment.insert(QString::fromLatin1(name), home.filePath(sub));
    }
    environment.remove(QStringLiteral("ENVIRONMENT"));
    demo::ChildProcess app(QStringLiteral("quillsay"));
    ASSERT_TRUE(app.start(QStringLiteral(QUILLSAY_APP), {}, environment));

    const auto message = demo::waitForElement(application, roleAndName(QStringLiteral("label"), QStringLiteral("Settings cannot be saved")), 30000);
    ASSERT_TRUE(message) << "no alert came up; the app said:\n" << app.lines().join(QLatin1Char('\n')).toStdString();
    const auto details = demo::findElement(application, labelStartingWith(QStringLiteral("Quillsay cannot write to ")));
    ASSERT_TRUE(details);
    // The expected cause differs by branch because a read-only mount and a folder without write
    // permission are different failures.
    const QString reason = root ? QStringLiteral("the disk is read-only") : QStringLiteral("the folder is read-only");
    EXPECT_TRUE(details->name().startsWith(QStringLiteral("Quillsay cannot write to %1: %2").arg(folder, reason)))
        << details->name().toStdString();

    const auto ok = demo::findElement(application, roleAndName(QStringLiteral("push button"), QStringLiteral("OK")));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->press());
    // The closed alert leaves the accessibility bus a moment after the press.
    QDeadlineTimer closing(10000);
    // Polls every 50 ms for up to 10 seconds.
    while (demo::findElement(application, labelStartingWith(QStringLiteral("Settings cannot be saved"))) && !closing.hasExpired())
        QThread::msleep(50);
    ASSERT_FALSE(closing.hasExpired()) << "the alert did not close";
    // A link handed over by a second quillsay is answered only once the running one has come back
    // to its event loop: by then a second alert, had one been queued, would be up.
    QProcess link;
    link.setProcessEnvironment(environment);
    // The same environment makes the second process use the same config folders as the running
    // app.
    link.start(QStringLiteral(QUILLSAY_APP), {QStringLiteral("quillsay://refresh-account")});
    ASSERT_TRUE(link.waitForFinished(20000));
    EXPECT_EQ(link.exitCode(), 0);
    EXPECT_FALSE(demo::findElement(application, labelStartingWith(QStringLiteral("Settings cannot be saved"))))
        << "the user is told once per run";
    EXPECT_TRUE(app.isRunning()) << "the app goes on without saving";

    // Stopping the app first ensures it cannot write again before the file is checked.
    app.stop();
    if (root)
        EXPECT_TRUE(disk->setReadOnly(false));
    else
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The bytes must match exactly, including the trailing newline.
    EXPECT_EQ(contentOf(settings), stored);
}

} // namespace
} // namespace quillsay
