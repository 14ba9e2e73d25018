#pragma once

// The analytics client against quillsay-server's ingestion endpoints: the service as a real
// process on loopback, and what it received read back from its SQLite file.

#include "ServerProcess.h"
#include "TemporaryFolder.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quillsay::testing {

struct ReceivedBatch {
    std::int64_t id = 0;
    std::string kind; // "track", "people", "groups"
    std::string ip;
    std::int64_t items = 0;
    bool accepted = false;
    nlohmann::json records;
};

// Every batch the service stored, oldest first.
std::vector<ReceivedBatch> receivedBatches(const std::filesystem::path& serverDatabase);
// The records of every stored batch of one kind, in the order received.
std::vector<nlohmann::json> receivedRecords(const std::filesystem::path& serverDatabase, const std::string& kind);

inline std::string analyticsURL(const ServerProcess& server)
{
    return "http://127.0.0.1:" + std::to_string(server.apiPort()) + "/analytics";
}

} // namespace quillsay::testing
