#pragma once

#include <cstdint>

namespace quillsay::server {

// Word quotas run by calendar month in UTC: from the first day at 00:00 to the first day of the
// next month. Subscriptions use the same periods.
struct UsagePeriod {
    std::int64_t start = 0; // seconds since 1970, inclusive
    std::int64_t end = 0;   // seconds since 1970, exclusive
    bool operator==(const UsagePeriod&) const = default;
};

UsagePeriod monthContaining(std::int64_t secondsSince1970);

std::int64_t secondsNow();

} // namespace quillsay::server
