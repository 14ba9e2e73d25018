/*
 * Counts failed sign-ins per scope and key in the shared store, and turns failures beyond the free
 * ones into a block time kept there too. waitFor reads that block, failed records a failure and
 * may set a new block, and succeeded drops the key's count. All times are seconds since 1970, held
 * as doubles.
 */
#include "account/SignInThrottle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillsay::server {
namespace {

// Wall-clock time: the processes sharing the store may run on different machines.
double secondsSince1970()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

SignInThrottle::SignInThrottle(Store& store, std::string scope, Policy policy)
    : m_store(store), m_scope(std::move(scope)), m_policy(policy)
{
}

std::chrono::seconds SignInThrottle::waitFor(const std::string& key)
{
    const double left = m_store.signInBlockedUntil(m_scope, key) - secondsSince1970();
    // Rounds the remaining time up, so 0.2 s left reports 1 s. A block that has already passed
    // reports zero.
    return std::chrono::seconds(left > 0 ? static_cast<std::int64_t>(std::ceil(left)) : 0);
}

void SignInThrottle::failed(const std::string& key)
{
    const double now = secondsSince1970();
    const int failures =
        m_store.recordSignInFailure(m_scope, key, now, static_cast<double>(m_policy.forgetAfter.count()));
    const int extra = failures - m_policy.freeFailures;
    if (extra <= 0)
        return;
    // With the default policy of 5 free failures, the 6th failure waits 1 s, the 7th 2 s and the
    // 11th 32 s. At the 12th the shift gives 64, which longestWait caps at 60. Clamping the shift
    // at 20 keeps it from overflowing when failures run far past the limit.
    const std::int64_t wait = std::min<std::int64_t>(std::int64_t{1} << std::min(extra - 1, 20),
                                                     m_policy.longestWait.count());
    m_store.blockSignIn(m_scope, key, now + static_cast<double>(wait));
}

void SignInThrottle::succeeded(const std::string& key)
{
    // Only the failure count is dropped here.
    m_store.clearSignInFailures(m_scope, key);
}

} // namespace quillsay::server
