// The queue database as files on disk: its layout, its order, damaged files and a full disk.

#include "analytics/EventStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quillsay::analytics {
namespace {

// A fixed token. The database file and its three tables are named after it.
const std::string kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Rows of a query on a second, independent connection to the file.
std::vector<std::vector<std::string>> query(const QString& file, const std::string& sql)
{
    // A separate read-only connection shows what is in the file, including the WAL, independently
    // of the store's own connection. If open fails the result is empty, if prepare fails there are
    // no rows, and NULL columns read as empty strings.
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // Only the permission bits are kept, so results compare directly with 0700 and 0600. If stat
    // fails, the zeroed struct gives 0.
    return info.st_mode & 0777;
}

class EventStoreTest : public ::testing::Test {
protected:
    QTemporaryDir temporary;
    // The folder is two levels below the temporary directory, so the store must create missing
    // parents.
    QString folder() const { return QDir(temporary.path()).filePath(QStringLiteral("cache/quillsay")); }
};

TEST_F(EventStoreTest, CreatesTheTablesAndIndexesAsSpecifiedInAnOwnerOnlyWalFile)
{
    EventStore store(folder(), kToken);
    ASSERT_TRUE(store.isOpen());
    EXPECT_EQ(store.filePath(), QDir(folder()).filePath(QString::fromStdString(kToken) + "_analytics.sqlite"));
    // The last insert argument is the position that appliedPosition reports afterwards.
    ASSERT_EQ(store.insert(RecordKind::events, R"({"event":"App Init"})", 1.0, 1), InsertResult::stored);

    // Internal sqlite_ entries, such as the sequence table that autoincrement creates, are
    // excluded so only the store's tables and indexes are compared.
    const auto schema = query(store.filePath(), "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    std::map<std::string, std::string> sqlByName;
    for (const auto& row : schema)
        sqlByName[row[1]] = row[2];
    for (const std::string kind : {"events", "people", "groups"}) {
        const std::string table = "analytics_" + kToken + "_" + kind;
        // SQLite keeps the statement text as given, less the final semicolon.
        EXPECT_EQ(sqlByName[table], "CREATE TABLE " + table + " (id integer primary key autoincrement,data blob,time real,flag integer)");
        EXPECT_EQ(sqlByName["idx_" + table + "_time"], "CREATE INDEX idx_" + table + "_time ON " + table + " (time)");
    }
    // In WAL mode the -wal and -shm files exist beside the database while it is open. All three
    // must be owner-only (0600), and the folder 0700.
    EXPECT_EQ(query(store.filePath(), "PRAGMA journal_mode")[0][0], "wal");

    EXPECT_EQ(modeOf(folder()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QString path = store.filePath() + QLatin1String(suffix);
        ASSERT_TRUE(QFileInfo::exists(path)) << suffix;
        EXPECT_EQ(modeOf(path), 0600u) << suffix;
    }
}

TEST_F(EventStoreTest, StoresValuesAsBoundDataAndReadsOldestFirstInBatches)
{
    EventStore store(folder(), kToken);
    // Quotes and SQL in the record stay data.
    const std::string tricky = R"({"event":"x'); DROP TABLE t; --","properties":{"q":"\"'"}})";
    // The text must come back byte for byte, which holds only if it is bound as a parameter rather
    // than written into the SQL.
    ASSERT_EQ(store.insert(RecordKind::events, tricky, 10.0, 1), InsertResult::stored);
    // 60 more records at times 20 to 79 with positions 2 to 61. The people record then takes
    // position 62.
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(store.insert(RecordKind::events, "{\"n\":" + std::to_string(i) + "}", 20.0 + i, 2 + i), InsertResult::stored);
    ASSERT_EQ(store.insert(RecordKind::people, R"({"$set":{}})", 5.0, 62), InsertResult::stored);

    // Oldest first with a limit of 50: the tricky record, then n from 0 to 48. A limit of 0
    // returns all 61.
    const auto batch = store.read(RecordKind::events, 50);
    ASSERT_EQ(batch.size(), 50u);
    EXPECT_EQ(batch[0].data, tricky);
    EXPECT_EQ(batch[1].data, "{\"n\":0}");
    EXPECT_EQ(batch[49].data, "{\"n\":48}");
    EXPECT_EQ(store.read(RecordKind::events, 0).size(), 61u);
    EXPECT_EQ(store.read(RecordKind::people, 50).size(), 1u);
    EXPECT_TRUE(store.read(RecordKind::groups, 50).empty());
    // New rows get flag 0, and data is stored with the blob type.
    EXPECT_EQ(query(store.filePath(), "SELECT flag, typeof(data) FROM analytics_" + kToken + "_events LIMIT 1")[0],
              (std::vector<std::string>{"0", "blob"}));

    std::vector<std::int64_t> ids;
    for (const auto& row : batch)
        ids.push_back(row.id);
    // Removing the 50 ids just read leaves 11 rows, starting at n 49. The applied position stays
    // at 62, the highest position given across all tables, and removal does not change it.
    store.remove(RecordKind::events, ids);
    const auto rest = store.read(RecordKind::events, 50);
    ASSERT_EQ(rest.size(), 11u);
    EXPECT_EQ(rest[0].data, "{\"n\":49}");
    EXPECT_EQ(store.appliedPosition(), 62u);
}

TEST_F(EventStoreTest, QueueSurvivesReopening)
{
    {
        EventStore store(folder(), kToken);
        ASSERT_EQ(store.insert(RecordKind::events, "{\"a\":1}", 1.0, 7), InsertResult::stored);
    }
    // Both the row and the applied position 7 are read back from the file after reopening.
    EventStore reopened(folder(), kToken);
    ASSERT_EQ(reopened.read(RecordKind::events, 50).size(), 1u);
    EXPECT_EQ(reopened.appliedPosition(), 7u);
}

TEST_F(EventStoreTest, EmptyTokenOpensNothing)
{
    // With an empty token nothing is opened: inserts report failed and reads are empty.
    EventStore store(folder(), "");
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(store.insert(RecordKind::events, "{}", 1.0, 1), InsertResult::failed);
    EXPECT_TRUE(store.read(RecordKind::events, 50).empty());
}

TEST_F(EventStoreTest, DamagedFileIsMovedAsideAndKept)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    // fileName(kToken) yields the same name that filePath used in the first test.
    const QString path = QDir(folder()).filePath(EventStore::fileName(kToken));
    // 8192 bytes of 'Z' are not a database. The store moves them aside unchanged and starts a new
    // file at the usual path.
    const QByteArray garbage(8192, 'Z');
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    EventStore store(folder(), kToken);
    ASSERT_TRUE(store.isOpen());
    EXPECT_EQ(store.insert(RecordKind::events, "{\"a\":1}", 1.0, 1), InsertResult::stored);
    ASSERT_FALSE(store.setAsidePath().isEmpty());
    QFile kept(store.setAsidePath());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), garbage);
    EXPECT_EQ(store.read(RecordKind::events, 50).size(), 1u);
}

TEST_F(EventStoreTest, DamageFoundLaterIsRecoveredToo)
{
    QString path;
    {
        EventStore store(folder(), kToken);
        // 200 records of 500 bytes make the file far larger than 4096 bytes, so the overwrite
        // reaches the table pages.
        for (int i = 0; i < 200; ++i)
            store.insert(RecordKind::events, std::string(500, 'x'), i, i + 1);
        path = store.filePath();
    }
    // Overwrite the pages after the header: the file still opens but its tables are unreadable.
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(4096);
        file.write(QByteArray(static_cast<int>(file.size() - 4096), '\xff'));
    }
    EventStore store(folder(), kToken);
    ASSERT_TRUE(store.isOpen());
    // This read runs into the damage. After it, the insert succeeds on a new file and the old one
    // is kept at setAsidePath, so only the new row remains.
    store.read(RecordKind::events, 50);
    EXPECT_EQ(store.insert(RecordKind::events, "{\"after\":1}", 1.0, 1), InsertResult::stored);
    EXPECT_FALSE(store.setAsidePath().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(store.setAsidePath()));
    const auto rows = store.read(RecordKind::events, 50);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data, "{\"after\":1}");
}

// Files may not grow past a limit, as when the disk is full: new records are dropped with one
// warning, nothing crashes, and storing resumes once there is room.
TEST_F(EventStoreTest, FullDiskDropsRecordsWithOneWarning)
{
    EventStore store(folder(), kToken);
    ASSERT_EQ(store.insert(RecordKind::events, "{\"before\":1}", 1.0, 1), InsertResult::stored);

    // Ignoring SIGXFSZ makes writes past the 256 KiB file-size limit fail instead of ending the
    // process. Both the limit and the signal handler are restored right after the inserts.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = 256 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);

    ::testing::internal::CaptureStderr();
    int dropped = 0;
    const std::string big(4000, 'y');
    // 200 records of 4000 bytes come to about 800 KB, well past 256 KiB, so some inserts return
    // droppedNoSpace. Each bool adds 0 or 1 to the count.
    for (int i = 0; i < 200; ++i)
        dropped += store.insert(RecordKind::events, big, 2.0 + i, 2 + i) == InsertResult::droppedNoSpace;
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_GT(dropped, 0);
    std::size_t count = 0;
    // Counts every occurrence of the warning text. There must be exactly one, however many records
    // were dropped.
    for (std::size_t at = warnings.find("no space left"); at != std::string::npos; at = warnings.find("no space left", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << warnings;

    // With the limit restored, storing resumes, and the first and latest records keep their order.
    ASSERT_EQ(store.insert(RecordKind::events, "{\"after\":1}", 999.0, 500), InsertResult::stored);
    const auto rows = store.read(RecordKind::events, 0);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.front().data, "{\"before\":1}");
    EXPECT_EQ(rows.back().data, "{\"after\":1}");
    // No file was set aside, so a full disk is not treated as damage.
    EXPECT_TRUE(store.setAsidePath().isEmpty());
}

} // namespace
} // namespace quillsay::analytics
