#pragma once

// A token bucket per client address: each may send a burst of `burst` units, then `perMinute`
// units a minute. Used for analytics batches (counted in batches and in bytes).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillsay::server {

class ClientRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    ClientRateLimit(double burst, double perMinute);

    // Takes `units` from the client's bucket when it holds them; otherwise takes nothing and gives
    // the seconds until it will.
    std::chrono::seconds take(const std::string& client, double units, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double units = 0;
        Clock::time_point updated;
    };
    double m_burst;
    double m_perSecond;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
};

} // namespace quillsay::server
