/*
 * Keeps one token bucket per client string in a single map guarded by one mutex. Each take refills
 * the bucket lazily from the time since its last update, then either spends the units or computes
 * the wait until they would be there.
 */
#include "http/ClientRateLimit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillsay::server {
namespace {

// Caps how many clients are tracked; once reached, a client not yet seen first triggers a sweep of
// the buckets that have refilled to the burst.
constexpr std::size_t kMaxClients = 10'000;

} // namespace

ClientRateLimit::ClientRateLimit(double burst, double perMinute) : m_burst(burst), m_perSecond(perMinute / 60.0) {}

std::chrono::seconds ClientRateLimit::take(const std::string& client, double units, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    auto found = m_buckets.find(client);
    if (found == m_buckets.end()) {
        // Full buckets are forgotten first: they are the same as new ones.
        if (m_buckets.size() >= kMaxClients)
            std::erase_if(m_buckets, [&](const auto& entry) {
                const double elapsed = std::chrono::duration<double>(now - entry.second.updated).count();
                return entry.second.units + elapsed * m_perSecond >= m_burst;
            });
        found = m_buckets.emplace(client, Bucket{m_burst, now}).first;
    }
    Bucket& bucket = found->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    // Refill is capped at the burst. For example, with burst 10 and perMinute 30 (0.5 a second), a
    // bucket at 2 units that is touched 4 seconds later holds 4.
    bucket.units = std::min(m_burst, bucket.units + elapsed * m_perSecond);
    bucket.updated = now;
    if (units <= bucket.units) {
        bucket.units -= units;
        return std::chrono::seconds(0);
    }
    // A request for more than the burst is told to wait only until the bucket is full. For
    // example, burst 10, 3 units held, take 25: missing is 7, and ceil(7 / 0.5) gives 14 seconds.
    // The ceil makes any shortfall wait at least one second.
    const double missing = std::min(units, m_burst) - bucket.units;
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(missing / m_perSecond)));
}

} // namespace quillsay::server
