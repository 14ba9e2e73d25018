/*
 * Turns SQLite C API calls into C++ objects and exceptions, and each failing call becomes a
 * SqliteError carrying the connection's message. A statement is prepared on a connection, bound,
 * stepped row by row and read by column, and it is finalized when the object goes away. The
 * database object restricts the file to its owner and opens it without SQLite's own mutex. It then
 * sets write-ahead logging, normal syncing and foreign keys before any other use.
 */
#include "store/Sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

namespace quillsay::server {
namespace {

[[noreturn]] void fail(sqlite3* connection, std::string_view what)
{
    throw SqliteError(std::string(what) + ": " + (connection ? sqlite3_errmsg(connection) : "out of memory"));
}

} // namespace

SqliteStatement::SqliteStatement(sqlite3* connection, std::string_view sql) : m_connection(connection)
{
    if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr) != SQLITE_OK)
        fail(connection, "prepare");
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(m_statement);
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK)
        fail(m_connection, "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value)
{
    if (sqlite3_bind_double(m_statement, index, value) != SQLITE_OK)
        fail(m_connection, "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may end right after
    // binding.
    if (sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail(m_connection, "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index)
{
    if (sqlite3_bind_null(m_statement, index) != SQLITE_OK)
        fail(m_connection, "bind");
    return *this;
}

bool SqliteStatement::step()
{
    const int status = sqlite3_step(m_statement);
    if (status == SQLITE_ROW)
        return true;
    if (status == SQLITE_DONE)
        return false;
    // Any other status, such as a constraint failure or a busy time-out, throws, and fail never
    // returns.
    fail(m_connection, "step");
}

void SqliteStatement::run()
{
    // Steps until done and discards the rows, so a statement with RETURNING is also finished.
    while (step()) {
    }
}

std::int64_t SqliteStatement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

double SqliteStatement::real(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

std::string SqliteStatement::text(int column) const
{
    // The text is fetched before its byte count, as SQLite needs for the size to match the text. A
    // NULL column gives an empty string, so only isNull tells NULL and empty text apart.
    const auto* bytes = sqlite3_column_text(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string();
}

bool SqliteStatement::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

namespace {

// The file holds password hashes and token digests: only its owner may read it. SQLite gives the
// -wal and -shm files it creates the permissions of the database file, so they follow; files
// left by an older run are tightened too.
void restrictToOwner(const std::filesystem::path& file)
{
    if (file.empty() || file.string() == ":memory:")
        return;
    // Creating the file here with mode 0600 means SQLite opens an existing owner-only file instead
    // of creating one under the process umask.
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        ::close(descriptor);
    // A companion file that does not exist yet only sets the ignored error code.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ignored;
        std::filesystem::permissions(file.string() + suffix, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ignored);
    }
}

} // namespace

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file)
{
    restrictToOwner(file);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // On failure SQLite may still have allocated a handle, which is read for its message and then
    // closed.
    if (sqlite3_open_v2(file.c_str(), &m_connection, flags, nullptr) != SQLITE_OK) {
        const std::string message = m_connection ? sqlite3_errmsg(m_connection) : "out of memory";
        sqlite3_close(m_connection);
        throw SqliteError("cannot open " + file.string() + ": " + message);
    }
    try {
        // Waits up to 5000 milliseconds for a lock that another connection holds before a
        // statement fails as busy.
        sqlite3_busy_timeout(m_connection, 5000);
        execute("PRAGMA journal_mode=WAL");
        execute("PRAGMA synchronous=NORMAL");
        execute("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(m_connection);
        throw;
    }
}

SqliteDatabase::~SqliteDatabase()
{
    sqlite3_close(m_connection);
}

void SqliteDatabase::execute(std::string_view sql)
{
    // Only for fixed statements without parameters (schema, transactions, pragmas).
    char* error = nullptr;
    if (sqlite3_exec(m_connection, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        // Only the first 40 characters of the statement go into the message.
        throw SqliteError(std::string(sql.substr(0, 40)) + ": " + message);
    }
}

std::int64_t SqliteDatabase::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_connection);
}

int SqliteDatabase::changes() const
{
    // Counts the rows changed by the latest INSERT, UPDATE or DELETE on this connection, so
    // callers read it under the same lock as that statement.
    return sqlite3_changes(m_connection);
}

} // namespace quillsay::server
