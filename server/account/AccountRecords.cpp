/*
 * Turns a stored account and a usage period into the records the API sends: the user record with
 * its subscription, the usage counters and the partner entitlement. It also holds the quota
 * decision and the rejection body that the upload route uses. Each function depends only on its
 * arguments. The routes compute the period once with monthContaining(secondsNow()), so all records
 * in one answer share the same month.
 */
#include "account/AccountRecords.h"

#include "service/InternetDateTime.h"

namespace quillsay::server {

UserResponse userResponse(const Account& account, const UsagePeriod& period)
{
    UserResponse user{account.id, account.email, account.roles, std::nullopt};
    // Only Pro accounts get a subscription; for any other plan the subscription field stays
    // nullopt.
    if (account.plan != Plan::Pro)
        return user;
    // This service takes no payments: the subscription is described honestly as a local one.
    const std::string created = formatInternetDateTime(account.createdAt);
    // The product and the price both take the account's creation time as their created stamp, and
    // the price amount is zero.
    Product product{"prod_local_pro", "Quillsay Pro (local)", "prod_local_pro", true, created};
    Price price{"price_local_pro_monthly", "price_local_pro_monthly", "monthly", 0, created, product};
    // The subscription id is built from the account id: account 42 gets "sub_local_42". Its period
    // is exactly the month passed in.
    user.subscription = Subscription{account.id,
                                     "sub_local_" + std::to_string(account.id),
                                     "active",
                                     price,
                                     period.start,
                                     period.end,
                                     false};
    return user;
}

UsageStatsResponse usageStats(const UsagePeriod& period, const WordCounts& counts, std::int64_t wordLimit)
{
    // counts.period holds this month's words and counts.lifetime holds all words; wordLimit is
    // passed through unchanged.
    return {formatInternetDateTime(period.start, 0), formatInternetDateTime(period.end, 0), counts.period, wordLimit,
            counts.lifetime};
}

DriftnoteEntitlement partnerEntitlement(const Account& account, const UsagePeriod& period)
{
    if (account.plan == Plan::Pro)
        return {true, "active", "Driftnote Pro", "monthly", period.end, std::nullopt};
    return {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "no_active_subscription"};
}

bool quotaReached(const Account& account, const WordCounts& counts, std::int64_t wordLimit)
{
    // Pro accounts never reach the quota. The comparison is >=, so with a limit of 2000, exactly
    // 2000 words this month already counts as reached.
    return account.plan == Plan::Free && counts.period >= wordLimit;
}

QuotaError rejection(std::string property, std::string constraint, std::string explanation)
{
    // Builds the nested body: one message for the property, holding one constraint-to-explanation
    // pair.
    return QuotaError{{QuotaError::Message{std::move(property), {{std::move(constraint), std::move(explanation)}}}}};
}

} // namespace quillsay::server
