#pragma once

#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillsay::analytics {

enum class RecordKind { events, people, groups };
const char* kindName(RecordKind kind);

struct StoredRecord {
    std::int64_t id = 0;
    std::string data; // the record as JSON text
};

enum class InsertResult { stored, droppedNoSpace, failed };

// The on-disk queue of records waiting for delivery: one SQLite file per project token, one table per
// record kind. Every call is safe from any thread (one connection behind a mutex).
//
// A file that is not a database, or that cannot be read, is moved aside (kept for the user, with a
// line saying where) and a new one is made in its place. When the disk is full a new record is
// dropped with one warning line, until a record can be stored again.
class EventStore {
public:
    // The token has already been checked to be letters and digits; it names the tables.
    EventStore(const QString& folder, const std::string& token);
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // "<token letters and digits>_analytics.sqlite"
    static QString fileName(const std::string& token);
    QString filePath() const { return m_filePath; }
    bool isOpen() const;
    // Where a damaged file was moved during this store's life; empty when none was.
    QString setAsidePath() const;

    // Stores one record (flag 0) and, in the same transaction, the journal position it came from,
    // so a restart knows which journal entries are already stored (none without a journal).
    InsertResult insert(RecordKind kind, const std::string& data, double time,
                        std::optional<std::uint32_t> journalPosition);
    // Records only the journal position (for calls that store no record).
    void markApplied(std::uint32_t journalPosition);
    std::uint32_t appliedPosition();

    // Oldest first, at most `limit` (0 = all).
    std::vector<StoredRecord> read(RecordKind kind, int limit);
    void remove(RecordKind kind, const std::vector<std::int64_t>& ids);
    std::int64_t count(RecordKind kind);

private:
    struct Statements;
    bool open();
    void close();
    // Moves a damaged file aside and opens a fresh one; true when the fresh one works.
    bool recover(const char* reason);
    bool isDamage(int code) const;
    std::string table(RecordKind kind) const;
    bool setPosition(std::uint32_t position);

    const QString m_folder;
    const QString m_filePath;
    const std::string m_token;
    mutable std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    Statements* m_statements = nullptr;
    QString m_setAsidePath;
};

} // namespace quillsay::analytics
