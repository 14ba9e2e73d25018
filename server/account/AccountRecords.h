#pragma once

// How the stored account looks on the wire: the user record with its subscription, the usage
// counters, the partner entitlement, and the quota decision with its rejection body.

#include "account/UsagePeriod.h"
#include "service/Records.h"
#include "store/AccountStore.h"

#include <cstdint>
#include <string>

namespace quillsay::server {

// A pro account carries a subscription whose period is the current month; a free one has none.
UserResponse userResponse(const Account& account, const UsagePeriod& period);

UsageStatsResponse usageStats(const UsagePeriod& period, const WordCounts& counts, std::int64_t wordLimit);

// The partner grants an entitlement to pro accounts and explains the refusal to free ones.
DriftnoteEntitlement partnerEntitlement(const Account& account, const UsagePeriod& period);

// Only accounts without a subscription have a monthly limit.
bool quotaReached(const Account& account, const WordCounts& counts, std::int64_t wordLimit);

// The 400 body of a refused upload: one message about one property with one broken rule.
QuotaError rejection(std::string property, std::string constraint, std::string explanation);

} // namespace quillsay::server
