#pragma once

#include "store/Sqlite.h"

#include <cstdint>
#include <string_view>

namespace quillsay::server {

// Every analytics batch received, as it arrived, so a developer can see what the app sent.
class AnalyticsStore {
public:
    explicit AnalyticsStore(SqliteDatabase& database);

    // kind: "track", "people" or "groups"; accepted: false when the answer told the client "0".
    std::int64_t storeBatch(std::string_view kind, std::string_view ip, std::string_view body, std::int64_t items,
                            bool accepted);

private:
    SqliteDatabase& m_database;
};

} // namespace quillsay::server
