#pragma once

// A small RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters, and write transactions that take the write lock at once (BEGIN IMMEDIATE).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace quillsay::server {

struct SqliteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SqliteStatement {
public:
    SqliteStatement(sqlite3* connection, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters are numbered from 1, as in SQLite.
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bindNull(int index);

    // Runs to the next row: true while a row is available, false when done.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    bool isNull(int column) const;

private:
    sqlite3* m_connection;
    sqlite3_stmt* m_statement = nullptr;
};

class SqliteDatabase {
public:
    // Opens or creates the file, in write-ahead-log mode with a busy time-out so that another
    // process (quillsay-server --add-user while the service runs) waits instead of failing.
    explicit SqliteDatabase(const std::filesystem::path& file);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // The connection is shared by the server's threads: hold this lock around every use.
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

    void execute(std::string_view sql);
    SqliteStatement prepare(std::string_view sql) { return SqliteStatement(m_connection, sql); }
    std::int64_t lastInsertId() const;
    int changes() const;

    // Runs work inside BEGIN IMMEDIATE ... COMMIT under the lock; rolls back when it throws.
    template <typename Work>
    auto writeTransaction(Work&& work)
    {
        auto held = lock();
        execute("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                execute("COMMIT");
            } else {
                auto result = work();
                execute("COMMIT");
                return result;
            }
        } catch (...) {
            execute("ROLLBACK");
            throw;
        }
    }

private:
    sqlite3* m_connection = nullptr;
    std::mutex m_mutex;
};

} // namespace quillsay::server
