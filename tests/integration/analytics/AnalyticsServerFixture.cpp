/*
 * Reads back what the analytics service stored by opening its SQLite file directly.
 * receivedBatches maps each analytics_batches row, in id order, to a ReceivedBatch, and
 * receivedRecords collects the records of one kind from those batches. The stored body is parsed
 * with exceptions off, so a body that is not JSON becomes a discarded value, which receivedRecords
 * skips as not an array.
 */
#include "AnalyticsServerFixture.h"

#include "store/Sqlite.h"

namespace quillsay::testing {

std::vector<ReceivedBatch> receivedBatches(const std::filesystem::path& serverDatabase)
{
    server::SqliteDatabase database(serverDatabase);
    auto query = database.prepare("SELECT id, kind, ip, items, accepted, body FROM analytics_batches ORDER BY id");
    std::vector<ReceivedBatch> batches;
    while (query.step())
        batches.push_back({query.integer(0), query.text(1), query.text(2), query.integer(3), query.integer(4) != 0,
                           nlohmann::json::parse(query.text(5), nullptr, false)});
    return batches;
}

std::vector<nlohmann::json> receivedRecords(const std::filesystem::path& serverDatabase, const std::string& kind)
{
    std::vector<nlohmann::json> records;
    for (const ReceivedBatch& batch : receivedBatches(serverDatabase)) {
        if (batch.kind != kind || !batch.records.is_array())
            continue;
        for (const auto& record : batch.records)
            records.push_back(record);
    }
    return records;
}

} // namespace quillsay::testing
