// Writes that fail on real file systems (a full disk, a read-only disk or folder, a file size
// limit) keep what was stored before, and say so once.
#include "platform/StorageFailureNotice.h"
#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/desktop/SecretStores.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "support/ScopedEnvironment.h"
#include "support/SmallDisk.h"

namespace quillsay::desktop {
namespace {

using testing::FileSizeLimit;
using testing::SmallDisk;

// Returns a marker text when the file cannot be opened, so a comparison with stored content fails
// visibly instead of matching an empty array.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Every failure a store reported, from whichever thread.
struct FailureLog {
    // The handler captures this, so the log must outlive every store holding it. The lock is
    // needed because a store may report from its writer thread.
    StorageFailureHandler handler()
    {
        return [this](const StorageFailure& failure) {
            std::lock_guard lock(mutex);
            failures.push_back(failure);
        };
    }
    // Returns a copy taken under the lock, so a test can read it while a writer may still be
    // reporting.
    std::vector<StorageFailure> all()
    {
        std::lock_guard lock(mutex);
        return failures;
    }
    std::mutex mutex;
    std::vector<StorageFailure> failures;
};

// One way for the disk to refuse a write, and how to give the room back.
struct FailureMode {
    const char* name;
    const char* reason;
    // Set when the failure needs a disk of its own, created by SmallDisk, which needs a private
    // mount namespace.
    bool needsMount;
    bool rootlessOnly; // root writes into any folder whatever its mode says
    // Sets the failure up for the folder (on a small disk when needsMount); returns what undoes it.
    std::function<std::function<void()>(const QString& folder, SmallDisk* disk, qint64 storedSize)> apply;
};

// Each apply receives the folder, the small disk (null unless needsMount) and the size already
// stored.
const FailureMode failureModes[] = {
    {"file size limit", "the file is larger than this system allows", false, false,
     [](const QString&, SmallDisk*, qint64 storedSize) -> std::function<void()> {
         // std::function needs a copyable callable, so the non-copyable limit is held through a
         // shared pointer that the undo closure resets. The limit sits 100 bytes above the stored
         // size, so what is already there fits but a longer write does not.
         auto limit = std::make_shared<std::unique_ptr<FileSizeLimit>>(
             std::make_unique<FileSizeLimit>(static_cast<rlim_t>(storedSize + 100)));
         return [limit] { limit->reset(); };
     }},
    {"full disk", "the disk is full", true, false,
     [](const QString&, SmallDisk* disk, qint64) -> std::function<void()> {
         // The undo gives the space back, so the good write that follows can succeed.
         disk->fill();
         return [disk] { disk->makeRoom(); };
     }},
    {"read-only disk", "the disk is read-only", true, false,
     [](const QString&, SmallDisk* disk, qint64) -> std::function<void()> {
         EXPECT_TRUE(disk->setReadOnly(true));
         return [disk] { EXPECT_TRUE(disk->setReadOnly(false)); };
     }},
    {"read-only folder", "the folder is read-only (permission denied)", false, true,
     [](const QString& folder, SmallDisk*, qint64) -> std::function<void()> {
         // Owner read and search but no write: existing files stay readable while nothing new can
         // be created in the folder.
         EXPECT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
         return [folder] { QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); };
     }},
};

// Skips the case (with the reason) when it needs what this machine does not allow.
bool usable(const FailureMode& mode, std::string* why)
{
    // Uses the effective user id, the one the kernel checks against folder permissions.
    if (mode.rootlessOnly && ::geteuid() == 0) {
        *why = "root writes into read-only folders";
        return false;
    }
    // privateMountNamespace fills why when it cannot give a namespace, and the caller prints that
    // reason.
    if (mode.needsMount && !testing::privateMountNamespace(why))
        return false;
    return true;
}

QString entriesBeside(const QString& folder)
{
    // Hidden files are listed too, so a leftover temporary file whose name starts with a dot still
    // shows in the comparison.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).join(QLatin1Char(' '));
}

TEST(JsonDefaultsStoreFailures, AFailedWriteKeepsThePreviousFileAndTheNextGoodWriteSavesEverything)
{
    // Counts the modes that ran, so a machine that supports none reports a skip instead of a pass
    // with no checks.
    int ran = 0;
    for (const FailureMode& mode : failureModes) {
        SCOPED_TRACE(mode.name);
        std::string why;
        if (!usable(mode, &why)) {
            std::printf("[ skipped ] %s: %s\n", mode.name, why.c_str());
            continue;
        }
        ++ran;
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("quillsay"));
        std::unique_ptr<SmallDisk> disk;
        if (mode.needsMount) {
            // The store's folder is the mount point of the small disk, so filling or remounting it
            // affects only this case.
            disk = std::make_unique<SmallDisk>(folder, 64);
            ASSERT_TRUE(disk->mounted()) << disk->error();
        }
        const QString path = QDir(folder).filePath(QStringLiteral("settings.json"));
        JsonDefaultsStore store(path);
        FailureLog log;
        store.setWriteFailureHandler(log.handler());
        store.setString(QStringLiteral("settings.selectedMode"), QStringLiteral("email"));
        store.setBoolean(QStringLiteral("settings.playSoundEffects"), false);
        const QByteArray history(3000, 'h');
        // The history makes the stored size the base of the file size limit, which the 20000-byte
        // history then exceeds.
        store.setData(QStringLiteral("history.items"), history);
        const QByteArray before = contentOf(path);
        ASSERT_TRUE(before.contains("email"));
        ASSERT_TRUE(log.all().empty());

        const auto undo = mode.apply(folder, disk.get(), before.size());
        const QByteArray longerHistory(20000, 'H');
        // Two changes give two failed writes, one for each change.
        store.setData(QStringLiteral("history.items"), longerHistory);
        store.setString(QStringLiteral("settings.selectedMode"), QStringLiteral("note"));
        const auto failures = log.all();
        // Undo runs before any expectation, so a failing ASSERT below cannot leave the disk full
        // or read-only, or the folder unwritable.
        undo();

        EXPECT_EQ(contentOf(path), before) << "the previous file is untouched on disk";
        EXPECT_EQ(entriesBeside(folder), QStringLiteral("settings.json")) << "no temporary file is left behind";
        ASSERT_EQ(failures.size(), 2u) << "each failed write is reported";
        for (const StorageFailure& failure : failures) {
            EXPECT_EQ(failure.path, path);
            EXPECT_EQ(failure.reason, QString::fromUtf8(mode.reason));
        }
        EXPECT_EQ(store.string(QStringLiteral("settings.selectedMode")), QStringLiteral("note"))
            << "the run goes on with the new value";
        EXPECT_EQ(JsonDefaultsStore(path).string(QStringLiteral("settings.selectedMode")), QStringLiteral("email"))
            << "a start now reads the settings as they were";

        // With room again, the next change writes everything changed meanwhile.
        store.setBoolean(QStringLiteral("settings.useScreenContext"), true);
        // No new failure was reported. The restarted store below shows that this write also
        // carried the two changes that failed before.
        EXPECT_EQ(log.all().size(), 2u);
        JsonDefaultsStore restarted(path);
        // An empty setAsidePath means the file was read normally and nothing was moved out of the
        // way.
        EXPECT_TRUE(restarted.setAsidePath().isEmpty());
        EXPECT_EQ(restarted.string(QStringLiteral("settings.selectedMode")), QStringLiteral("note"));
        EXPECT_EQ(restarted.boolean(QStringLiteral("settings.playSoundEffects")), false);
        EXPECT_EQ(restarted.boolean(QStringLiteral("settings.useScreenContext")), true);
        EXPECT_EQ(restarted.data(QStringLiteral("history.items")), longerHistory);
    }
    if (ran == 0)
        GTEST_SKIP() << "no failure mode can be made on this machine";
}

TEST(JsonDefaultsStoreFailures, AFileThatCannotBeReadReportsEveryWriteItRefuses)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // A folder where the file should be cannot be read as a file, even by root.
    ASSERT_TRUE(QDir().mkpath(path));
    JsonDefaultsStore store(path);
    FailureLog log;
    store.setWriteFailureHandler(log.handler());
    // The first change already tries to write. One failure is reported, with a reason that begins
    // with the read error.
    store.setInteger(QStringLiteral("a"), 1);
    const auto failures = log.all();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.front().path, path);
    EXPECT_TRUE(failures.front().reason.startsWith(QStringLiteral("the settings file could not be read")))
        << failures.front().reason.toStdString();
}

TEST(JsonDefaultsStoreSize, AFileFarLargerThanAnySettingsIsKeptAsideUnread)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // Builds valid JSON of exactly size bytes: the opening text, padding of p characters, and the
    // closing quote and brace counted by the subtracted 2.
    const auto document = [](qint64 size) {
        QByteArray bytes = R"({"settings.selectedMode": "email", "padding": ")";
        bytes += QByteArray(size - bytes.size() - 2, 'p');
        bytes += "\"}";
        return bytes;
    };
    struct Case {
        const char* name;
        qint64 size;
        bool loads;
    };
    // maxFileSize itself loads and one byte more does not, so the limit is inclusive.
    const Case cases[] = {
        {"at the limit", JsonDefaultsStore::maxFileSize, true},
        {"one byte over", JsonDefaultsStore::maxFileSize + 1, false},
        {"hundreds of megabytes", 300LL * 1024 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // chopped(2) drops the closing quote and brace, so the sparse file would not parse even if
        // it were read in full.
        if (c.size > 2 * JsonDefaultsStore::maxFileSize) {
            // A sparse file: only its size matters, and the reader must never get to its end.
            file.write(document(1024).chopped(2));
            ASSERT_TRUE(file.resize(c.size));
        } else {
            file.write(document(c.size));
        }
        file.close();
        ASSERT_EQ(QFileInfo(path).size(), c.size);

        JsonDefaultsStore store(path);
        EXPECT_EQ(store.string(QStringLiteral("settings.selectedMode")).has_value(), c.loads);
        if (c.loads) {
            EXPECT_TRUE(store.setAsidePath().isEmpty());
        } else {
            ASSERT_FALSE(store.setAsidePath().isEmpty());
            // The oversized file is moved aside at its full size and the settings path is freed,
            // so the next change writes a fresh file that a new store reads back.
            EXPECT_EQ(QFileInfo(store.setAsidePath()).size(), c.size) << "kept aside whole";
            EXPECT_FALSE(QFile::exists(path));
            store.setString(QStringLiteral("settings.selectedMode"), QStringLiteral("note"));
            EXPECT_EQ(JsonDefaultsStore(path).string(QStringLiteral("settings.selectedMode")), QStringLiteral("note"));
            // Removed each round, so the next case starts with no file and no earlier set-aside
            // copy.
            QFile::remove(store.setAsidePath());
        }
        QFile::remove(path);
    }
}

TEST(FileSecretStoreFailures, AFailedTokenWriteKeepsThePreviousTokenFile)
{
    const QString key = QStringLiteral("settings.accessToken");
    int ran = 0;
    for (const FailureMode& mode : failureModes) {
        SCOPED_TRACE(mode.name);
        std::string why;
        if (!usable(mode, &why)) {
            std::printf("[ skipped ] %s: %s\n", mode.name, why.c_str());
            continue;
        }
        ++ran;
        QTemporaryDir root;
        const QString folder = root.filePath(QStringLiteral("secrets"));
        std::unique_ptr<SmallDisk> disk;
        if (mode.needsMount) {
            disk = std::make_unique<SmallDisk>(folder, 16);
            ASSERT_TRUE(disk->mounted()) << disk->error();
        }
        FailureLog log;
        FileSecretStore store(folder, log.handler());
        ASSERT_TRUE(store.store(key, QStringLiteral("old-token")));

        // A stored size of 0 caps files at 100 bytes in the size-limit mode, below the
        // 210-character token that follows.
        const auto undo = mode.apply(folder, disk.get(), 0);
        EXPECT_FALSE(store.store(key, QStringLiteral("new-token-") + QString(200, QLatin1Char('x'))));
        // The empty marker of a sign-out needs no room, only a folder that can be written.
        const bool readOnly = QByteArray(mode.reason).contains("read-only");
        if (readOnly) {
            EXPECT_FALSE(store.writeRemovalMarker(key));
        }
        const auto failures = log.all();
        undo();

        EXPECT_EQ(store.read(key), QStringLiteral("old-token"));
        EXPECT_FALSE(QFile::exists(store.removalMarkerForKey(key)));
        // Only the token file remains; no temporary file or removal marker is left in the folder.
        EXPECT_EQ(entriesBeside(folder), QFileInfo(store.pathForKey(key)).fileName());
        // The read-only modes report the token write, then the marker; the others report only the
        // token.
        ASSERT_EQ(failures.size(), readOnly ? 2u : 1u);
        EXPECT_EQ(failures.front().path, store.pathForKey(key));
        EXPECT_EQ(failures.front().reason, QString::fromUtf8(mode.reason));
        if (readOnly) {
            EXPECT_EQ(failures.back().path, store.removalMarkerForKey(key));
        }
    }
    if (ran == 0)
        GTEST_SKIP() << "no failure mode can be made on this machine";
}

// Without a keyring the token goes to its file on the store's writer thread; a failure there
// keeps the previous file and still reaches the handler.
TEST(DesktopSecretStoreFailures, TheFallbackFileWriterKeepsTheOldTokenAndReports)
{
    // An unreachable session bus and no display leave the keyring unusable, so tokens go to the
    // fallback file.
    ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=/nonexistent/quillsay-test-bus"));
    ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
    const QString key = QStringLiteral("settings.accessToken");
    QTemporaryDir dir;
    FailureLog log;
    {
        DesktopSecretStore store(dir.path(), std::make_unique<SecretServiceKeyring>(), log.handler());
        ASSERT_TRUE(store.store(key, QStringLiteral("old-token")));
        // The file write happens on the writer thread, so this wait is needed before the log is
        // checked.
        store.waitForWrites();
        ASSERT_TRUE(log.all().empty());
        // A limit of zero refuses any write that grows a file. The limit is lifted at the end of
        // the block, before the old token is read back.
        FileSizeLimit nothingGrows(0);
        store.store(key, QStringLiteral("new-token"));
        store.waitForWrites();
    }
    const auto failures = log.all();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.front().reason, QStringLiteral("the file is larger than this system allows"));
    EXPECT_EQ(FileSecretStore(dir.path()).read(key), QStringLiteral("old-token"));
}

class RecordingAlerts final : public Alerts {
public:
    // Records each alert instead of showing it.
    int run(const Alert& alert) override
    {
        shown.push_back(alert);
        return 0;
    }
    std::vector<Alert> shown;
};

TEST(StorageFailureNotice, TellsTheUserOnceOutsideTheFailingWrite)
{
    RecordingAlerts alerts;
    StorageFailureNotice notice(alerts);
    const StorageFailureHandler handler = notice.handler();
    // No alert may appear during the failing call itself, so the notice has to defer it.
    handler(StorageFailure{QStringLiteral("/home/ann/.config/quillsay/settings.json"), QStringLiteral("the disk is full")});
    EXPECT_TRUE(alerts.shown.empty()) << "never a modal alert inside the write that failed";
    // A second failure from another thread and a third under another path must not add alerts; one
    // notice is shown in all.
    std::thread writer([&handler] {
        handler(StorageFailure{QStringLiteral("/home/ann/.local/share/quillsay/secrets/x.secret"),
                               QStringLiteral("the disk is read-only")});
    });
    writer.join();
    handler(StorageFailure{QStringLiteral("/elsewhere/settings.json"), QStringLiteral("the disk is full")});
    // Processing events lets the deferred alert run; before this the list is still empty.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    ASSERT_EQ(alerts.shown.size(), 1u);
    const Alerts::Alert& alert = alerts.shown.front();
    EXPECT_EQ(alert.message, QStringLiteral("Settings cannot be saved"));
    // The text names the folder of the first failure, not the file, together with its reason; the
    // later failures do not change it.
    EXPECT_TRUE(alert.informativeText.startsWith(
        QStringLiteral("Quillsay cannot write to /home/ann/.config/quillsay: the disk is full.")))
        << alert.informativeText.toStdString();
    EXPECT_EQ(alert.style, Alerts::Style::warning);
    EXPECT_EQ(alert.buttons, QStringList{QStringLiteral("OK")});
}

} // namespace
} // namespace quillsay::desktop
