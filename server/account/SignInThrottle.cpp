#include "account/SignInThrottle.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quillsay::server {
namespace {

// Keys kept at most; past this the oldest are dropped first, so a flood of made-up e-mails
// cannot grow the table without bound.
constexpr std::size_t kMaxKeys = 100'000;

} // namespace

SignInThrottle::SignInThrottle(Policy policy) : m_policy(policy) {}

std::chrono::seconds SignInThrottle::waitFor(const std::string& key, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_failures.find(key);
    if (found == m_failures.end() || found->second.blockedUntil <= now)
        return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(found->second.blockedUntil - now);
}

void SignInThrottle::failed(const std::string& key, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (m_failures.size() >= kMaxKeys)
        forgetOld(now);
    Failures& failures = m_failures[key];
    if (failures.count > 0 && now - failures.last > m_policy.forgetAfter)
        failures = {};
    ++failures.count;
    failures.last = now;
    const int extra = failures.count - m_policy.freeFailures;
    if (extra > 0) {
        const auto wait = std::chrono::seconds(std::int64_t{1} << std::min(extra - 1, 20));
        failures.blockedUntil = now + std::min<std::chrono::seconds>(wait, m_policy.longestWait);
    }
}

void SignInThrottle::succeeded(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_failures.erase(key);
}

void SignInThrottle::forgetOld(Clock::time_point now)
{
    std::erase_if(m_failures, [&](const auto& entry) { return now - entry.second.last > m_policy.forgetAfter; });
    if (m_failures.size() < kMaxKeys)
        return;
    // Still full of recent keys: keep the most recent half.
    std::vector<Clock::time_point> times;
    times.reserve(m_failures.size());
    for (const auto& entry : m_failures)
        times.push_back(entry.second.last);
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const Clock::time_point cutoff = *middle;
    std::erase_if(m_failures, [&](const auto& entry) { return entry.second.last < cutoff; });
}

} // namespace quillsay::server
