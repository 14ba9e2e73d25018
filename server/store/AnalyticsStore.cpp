/*
 * Combines batches from concurrent requests into one store write. Each call adds its batch to the
 * group being formed. If no write is under way, that call writes the whole group and starts a new
 * one; the others wait on m_written until their group is done. A write failure is rethrown to
 * every caller in that group.
 */
#include "store/AnalyticsStore.h"

#include <chrono>
#include <string>

namespace quillsay::server {

AnalyticsStore::AnalyticsStore(Store& store) : m_store(store) {}

void AnalyticsStore::storeBatch(std::string_view kind, std::string_view ip, std::string_view body,
                                std::int64_t items, bool accepted)
{
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::unique_lock lock(m_mutex);
    const std::shared_ptr<Group> mine = m_forming;
    mine->batches.push_back({std::string(kind), std::string(ip), std::string(body), items, accepted, now});
    // A caller whose group was written by another still waits here, then loops, sees done and
    // leaves.
    while (!mine->done) {
        if (m_writing) {
            m_written.wait(lock);
            continue;
        }
        // Nobody is writing: this request writes whatever has gathered, its own batch included.
        m_writing = true;
        const std::shared_ptr<Group> writing = std::exchange(m_forming, std::make_shared<Group>());
        lock.unlock();
        std::exception_ptr failure;
        try {
            m_store.insertAnalyticsBatches(writing->batches);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        writing->done = true;
        writing->failure = failure;
        m_writing = false;
        m_written.notify_all();
    }
    if (mine->failure)
        std::rethrow_exception(mine->failure);
}

} // namespace quillsay::server
