#pragma once

#include "store/Store.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsay::server {

// Every analytics batch received, as it arrived, so a developer can see what the app sent.
// Batches arriving together are written together: while one write is under way, the batches that
// come in meanwhile gather and go in the next one, so a burst costs a few transactions instead of
// one each, and no request is answered before its batch is stored.
class AnalyticsStore {
public:
    explicit AnalyticsStore(Store& store);

    // kind: "track", "people" or "groups"; accepted: false when the answer told the client "0".
    // Returns once the batch is stored; throws what the store threw when it could not be.
    void storeBatch(std::string_view kind, std::string_view ip, std::string_view body, std::int64_t items,
                    bool accepted);

private:
    struct Group {
        std::vector<AnalyticsBatch> batches;
        bool done = false;
        std::exception_ptr failure;
    };

    Store& m_store;
    std::mutex m_mutex;
    std::condition_variable m_written;
    std::shared_ptr<Group> m_forming = std::make_shared<Group>();
    bool m_writing = false;
};

} // namespace quillsay::server
