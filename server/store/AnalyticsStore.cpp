#include "store/AnalyticsStore.h"

#include <chrono>

namespace quillsay::server {

AnalyticsStore::AnalyticsStore(SqliteDatabase& database) : m_database(database)
{
    auto held = m_database.lock();
    m_database.execute(R"(
CREATE TABLE IF NOT EXISTS analytics_batches (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  ip TEXT NOT NULL,
  received_at REAL NOT NULL,
  items INTEGER NOT NULL,
  accepted INTEGER NOT NULL,
  body TEXT NOT NULL
);)");
}

std::int64_t AnalyticsStore::storeBatch(std::string_view kind, std::string_view ip, std::string_view body,
                                        std::int64_t items, bool accepted)
{
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return m_database.writeTransaction([&] {
        auto insert = m_database.prepare(
            "INSERT INTO analytics_batches (kind, ip, received_at, items, accepted, body) VALUES (?, ?, ?, ?, ?, ?)");
        insert.bind(1, kind).bind(2, ip).bind(3, now).bind(4, items).bind(5, std::int64_t{accepted ? 1 : 0});
        insert.bind(6, body);
        insert.run();
        return m_database.lastInsertId();
    });
}

} // namespace quillsay::server
