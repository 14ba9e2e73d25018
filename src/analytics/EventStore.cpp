/*
 * Keeps the record queue in one SQLite file per project token, with an events, a people and a
 * groups table holding record text, a time and a flag. Every public call takes m_mutex and then
 * uses the single connection and its cache of prepared statements. A null m_db, left by an empty
 * token, an unusable folder or a failed recovery, turns reads into empty results or 0 and inserts
 * into failures. The constructor, insert and read treat corrupt or unreadable files as damage: the
 * file is renamed aside with its log files, a new one is opened, and insert and read try once
 * more. The journal position lives in the header's user_version, so it commits atomically with a
 * record.
 */
#include "analytics/EventStore.h"

#include "analytics/NoSpaceWarning.h"
#include "platform/PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <cstdio>
#include <map>

namespace quillsay::analytics {
namespace {

// The order in which open() creates the tables and their time indexes.
constexpr RecordKind kKinds[] = {RecordKind::events, RecordKind::people, RecordKind::groups};

// Prefers the connection's own message, which describes the latest failure; with no connection
// only the result code's generic text is available.
void printSqliteError(const char* what, sqlite3* db, int code)
{
    std::fprintf(stderr, "❌ Analytics database: %s failed: %s (%d)\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(code),
                 code);
}

} // namespace

const char* kindName(RecordKind kind)
{
    switch (kind) {
    case RecordKind::events:
        return "events";
    case RecordKind::people:
        return "people";
    case RecordKind::groups:
        return "groups";
    }
    // Reached only for a value outside the enum, which is then named as events.
    return "events";
}

// Prepared statements kept for the life of the connection, by their SQL text.
struct EventStore::Statements {
    explicit Statements(sqlite3* db) : db(db) {}
    // Finalizes every cached statement, so the cache must be deleted while the connection is still
    // open, as close() does.
    ~Statements()
    {
        for (auto& [sql, statement] : cache)
            sqlite3_finalize(statement);
    }
    // A cached statement is reset and its bindings cleared so values from its last use do not
    // carry over; a new one is prepared as persistent and cached. On failure code holds the SQLite
    // error and nullptr is returned. Each distinct SQL text, such as each read limit, gets its own
    // entry.
    sqlite3_stmt* get(const std::string& sql, int& code)
    {
        auto it = cache.find(sql);
        if (it != cache.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            code = SQLITE_OK;
            return it->second;
        }
        sqlite3_stmt* statement = nullptr;
        code = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                                  nullptr);
        if (code != SQLITE_OK)
            return nullptr;
        cache.emplace(sql, statement);
        return statement;
    }
    sqlite3* db;
    std::map<std::string, sqlite3_stmt*> cache;
};

// Keeps only the token's letters and digits, so "ab-12" gives "ab12_analytics.sqlite".
QString EventStore::fileName(const std::string& token)
{
    QString letters;
    for (unsigned char c : token) {
        if (std::isalnum(c))
            letters += QLatin1Char(static_cast<char>(c));
    }
    return letters + QStringLiteral("_analytics.sqlite");
}

// A store that returns early stays closed: m_db stays null, so insert fails and the reading calls
// return empty or 0.
EventStore::EventStore(const QString& folder, const std::string& token)
    : m_folder(folder), m_filePath(QDir(folder).filePath(fileName(token))), m_token(token)
{
    std::lock_guard lock(m_mutex);
    if (m_token.empty()) {
        std::fprintf(stderr, "❌ Project token must not be empty. Database cannot be opened.\n");
        return;
    }
    if (m_folder.isEmpty() || !ensurePrivateFolder(m_folder)) {
        std::fprintf(stderr, "❌ Analytics database: cannot create the folder %s\n", qPrintable(m_folder));
        return;
    }
    // Any open failure, not only damage, moves the existing file aside and opens a fresh one.
    if (!open())
        recover("it cannot be opened as a database");
}

EventStore::~EventStore()
{
    std::lock_guard lock(m_mutex);
    close();
}

bool EventStore::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_db != nullptr;
}

QString EventStore::setAsidePath() const
{
    std::lock_guard lock(m_mutex);
    return m_setAsidePath;
}

std::string EventStore::table(RecordKind kind) const
{
    return "analytics_" + m_token + "_" + kindName(kind);
}

// Extended codes keep the primary code in the low byte, so masking catches every corrupt or
// not-a-database variant. Among I/O errors only failed or short reads count, so a write error from
// a full disk does not discard the file.
bool EventStore::isDamage(int code) const
{
    switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
        return true;
    default:
        return code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ;
    }
}

bool EventStore::open()
{
    const QByteArray path = QFile::encodeName(m_filePath);
    // NOMUTEX drops SQLite's own connection locking because m_mutex already serializes every use
    // of this connection.
    int code = sqlite3_open_v2(path.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
    if (code != SQLITE_OK) {
        printSqliteError("opening", m_db, code);
        close();
        return false;
    }
    // The write-ahead log and the shared-memory file take the main file's permissions when SQLite
    // makes them, so the main file is made owner-only before anything is written.
    makeFileOwnerOnly(m_filePath);
    sqlite3_extended_result_codes(m_db, 1);
    // A lock held by another connection is waited on for up to 5 seconds before a busy error is
    // returned.
    sqlite3_busy_timeout(m_db, 5000);

    std::vector<std::string> setup{"PRAGMA journal_mode=WAL;",
                                   // Commits reach the operating system at once, so a killed process
                                   // loses nothing; only a power cut can lose the last moments.
                                   "PRAGMA synchronous=NORMAL;"};
    for (RecordKind kind : kKinds) {
        const std::string name = table(kind);
        // Table names embed the token as is; time orders delivery, and flag 0 marks a row that
        // read() returns.
        setup.push_back("CREATE TABLE IF NOT EXISTS " + name + " (id integer primary key autoincrement,data blob,time real,flag integer);");
        setup.push_back("CREATE INDEX IF NOT EXISTS " + std::string("idx_") + name + "_time" + " ON " + name + " (time);");
    }
    for (const std::string& sql : setup) {
        code = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            printSqliteError("setting up the tables", m_db, code);
            // A half-set-up connection is closed so m_db is null and the caller can recover.
            close();
            return false;
        }
    }
    // Switching to WAL can create the -wal and -shm files, so all three are made owner-only once
    // setup is done.
    for (const char* suffix : {"", "-wal", "-shm"})
        makeFileOwnerOnly(m_filePath + QLatin1String(suffix));
    m_statements = new Statements(m_db);
    return true;
}

// Statements are deleted first so they are finalized against the still-open connection. Calling
// this again with nothing open does nothing.
void EventStore::close()
{
    delete m_statements;
    m_statements = nullptr;
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Expects the caller to hold m_mutex, as the constructor, insert and read do.
bool EventStore::recover(const char* reason)
{
    close();
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // The aside name is the path plus ".damaged-" and a local timestamp; while that exists, "-2",
    // "-3" and so on are tried until one is free, so an earlier aside file is not reused.
    QString aside = m_filePath + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFile::exists(aside); ++n)
        aside = m_filePath + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    // If the damaged file cannot be moved, the store stays closed and false is returned; with no
    // file at all the rename is skipped and a fresh file is created.
    if (QFile::exists(m_filePath) && !QFile::rename(m_filePath, aside)) {
        std::fprintf(stderr, "❌ Analytics database %s is damaged (%s) and cannot be moved aside\n", qPrintable(m_filePath),
                     reason);
        return false;
    }
    // The log files follow the main file under the same aside name; failures to rename them are
    // not checked.
    for (const char* suffix : {"-wal", "-shm"}) {
        if (QFile::exists(m_filePath + QLatin1String(suffix)))
            QFile::rename(m_filePath + QLatin1String(suffix), aside + QLatin1String(suffix));
    }
    m_setAsidePath = aside;
    std::fprintf(stderr, "⚠️ Analytics database was damaged (%s); kept as %s, a new one is used\n", reason,
                 qPrintable(aside));
    return open();
}

InsertResult EventStore::insert(RecordKind kind, const std::string& data, double time,
                                std::optional<std::uint32_t> journalPosition)
{
    std::lock_guard lock(m_mutex);
    // At most two attempts: a damage failure on the first moves the file aside and retries on a
    // fresh file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_db)
            return InsertResult::failed;
        // IMMEDIATE takes the write lock at the start, so a busy database fails here, before any
        // statement runs.
        int code = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) {
            sqlite3_stmt* statement =
                m_statements->get("INSERT INTO " + table(kind) + " (data, flag, time) VALUES(?, ?, ?);", code);
            if (statement) {
                sqlite3_bind_blob(statement, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int(statement, 2, 0);
                sqlite3_bind_double(statement, 3, time);
                code = sqlite3_step(statement);
                // Reset right after stepping so the insert statement is no longer active when
                // COMMIT runs.
                sqlite3_reset(statement);
                if (code == SQLITE_DONE)
                    code = !journalPosition || setPosition(*journalPosition) ? SQLITE_OK : sqlite3_extended_errcode(m_db);
                if (code == SQLITE_OK)
                    code = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
            }
            // Any failure after BEGIN rolls back; when BEGIN itself failed there is no transaction
            // to roll back.
            if (code != SQLITE_OK)
                sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        if (code == SQLITE_OK) {
            // Re-arms the one-time no-space warning once a store succeeds.
            clearNoSpaceWarning();
            return InsertResult::stored;
        }
        const int primary = code & 0xff;
        // A full disk or an I/O error drops the record with the shared warning; only a read I/O
        // error first gets one recovery and retry.
        if (primary == SQLITE_FULL || primary == SQLITE_IOERR) {
            if (isDamage(code) && attempt == 0 && recover("reading failed"))
                continue;
            warnNoSpace(sqlite3_errstr(code));
            return InsertResult::droppedNoSpace;
        }
        printSqliteError("storing a record", m_db, code);
        // Other errors are printed; corruption or a non-database file gets one recovery and retry
        // before the insert counts as failed.
        if (isDamage(code) && attempt == 0 && recover("storing failed"))
            continue;
        return InsertResult::failed;
    }
    return InsertResult::failed;
}

bool EventStore::setPosition(std::uint32_t position)
{
    // A pragma takes no bound parameter; the position is an integer this class formats itself.
    const std::string sql = "PRAGMA user_version = " + std::to_string(static_cast<std::int32_t>(position)) + ";";
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

void EventStore::markApplied(std::uint32_t journalPosition)
{
    std::lock_guard lock(m_mutex);
    // A closed store does nothing, and a failure is only printed.
    if (m_db && !setPosition(journalPosition))
        printSqliteError("recording the journal position", m_db, sqlite3_extended_errcode(m_db));
}

std::uint32_t EventStore::appliedPosition()
{
    std::lock_guard lock(m_mutex);
    // 0 also means a closed store or a failed read, the same as a new file that never stored a
    // position.
    if (!m_db)
        return 0;
    int code = SQLITE_OK;
    sqlite3_stmt* statement = m_statements->get("PRAGMA user_version;", code);
    if (!statement || sqlite3_step(statement) != SQLITE_ROW) {
        if (statement)
            sqlite3_reset(statement);
        return 0;
    }
    // Casting back to unsigned reverses the signed cast in setPosition.
    const auto position = static_cast<std::uint32_t>(sqlite3_column_int(statement, 0));
    sqlite3_reset(statement);
    return position;
}

std::vector<StoredRecord> EventStore::read(RecordKind kind, int limit)
{
    std::lock_guard lock(m_mutex);
    std::vector<StoredRecord> records;
    // No pass runs on a closed store. A damage error on the first pass moves the file aside, and
    // the second pass reads the new, empty file.
    for (int attempt = 0; attempt < 2 && m_db; ++attempt) {
        // Rows with a nonzero flag are left out; the oldest time comes first.
        std::string sql = "SELECT id, data FROM " + table(kind) + " WHERE flag = " + std::to_string(0) + " ORDER BY time";
        if (limit > 0)
            sql += " LIMIT " + std::to_string(limit);
        int code = SQLITE_OK;
        sqlite3_stmt* statement = m_statements->get(sql, code);
        if (statement) {
            while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
                // A zero-length blob can come back as null, so an empty string is used instead.
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 1));
                records.push_back({sqlite3_column_int64(statement, 0),
                                   std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)))});
            }
            sqlite3_reset(statement);
        }
        if (code == SQLITE_DONE)
            return records;
        // A partial result is discarded on error, so the caller gets either all matching rows or
        // none.
        records.clear();
        printSqliteError("reading the queue", m_db, code);
        if (!isDamage(code) || attempt > 0 || !recover("reading failed"))
            break;
    }
    return records;
}

void EventStore::remove(RecordKind kind, const std::vector<std::int64_t>& ids)
{
    if (ids.empty())
        return;
    std::lock_guard lock(m_mutex);
    if (!m_db)
        return;
    // Only row numbers read from the table itself go into the list.
    std::string list;
    for (std::int64_t id : ids)
        list += (list.empty() ? "" : ",") + std::to_string(id);
    const std::string sql = "DELETE FROM " + table(kind) + " WHERE id IN " + "(" + list + ")";
    const int code = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        printSqliteError("deleting sent records", m_db, code);
}

std::int64_t EventStore::count(RecordKind kind)
{
    std::lock_guard lock(m_mutex);
    if (!m_db)
        return 0;
    int code = SQLITE_OK;
    // Counts every row in the table, whatever its flag; 0 on a closed store or a failed query.
    sqlite3_stmt* statement = m_statements->get("SELECT COUNT(*) FROM " + table(kind), code);
    std::int64_t rows = 0;
    if (statement && sqlite3_step(statement) == SQLITE_ROW)
        rows = sqlite3_column_int64(statement, 0);
    if (statement)
        sqlite3_reset(statement);
    return rows;
}

} // namespace quillsay::analytics
