// The SQLite stores on real database files, and the account rules that sit on top of them.

#include "TemporaryFolder.h"
#include "account/AccountRecords.h"
#include "account/Pkce.h"
#include "account/UsagePeriod.h"
#include "service/InternetDateTime.h"
#include "store/AccountStore.h"
#include "store/AuthorizationCodes.h"
#include "store/Secrets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace quillsay::server {
namespace {

using testing::TemporaryFolder;

class AccountStoreTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    SqliteDatabase database{folder / "accounts.sqlite"};
    AccountStore accounts{database};

    std::string fileBytes()
    {
        // The write-ahead log holds recent writes: read both files.
        std::string bytes;
        for (const char* name : {"accounts.sqlite", "accounts.sqlite-wal"}) {
            std::ifstream in(folder / name, std::ios::binary);
            bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return bytes;
    }
};

TEST_F(AccountStoreTest, AddsUsersOnceAndChecksTheirPasswords)
{
    const auto added = accounts.addUser("Ann@Example.org", "long enough secret", Plan::Pro);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->email, "ann@example.org") << "stored in its one normal form";
    EXPECT_EQ(added->roles, std::vector<std::string>{"user"});
    EXPECT_EQ(added->plan, Plan::Pro);

    EXPECT_FALSE(accounts.addUser("ann@example.org", "another secret!", Plan::Free)) << "e-mail is case-blind";
    EXPECT_EQ(accounts.checkCredentials("ann@example.org", "long enough secret"), added);
    EXPECT_FALSE(accounts.checkCredentials("ann@example.org", "long enough secreT"));
    EXPECT_FALSE(accounts.checkCredentials("bob@example.org", "long enough secret"));
}

TEST_F(AccountStoreTest, RefusesUnusableEmailsAndShortPasswords)
{
    for (const char* email : {"", "no-at-sign", "@example.org", "ann@", "a@b@c", "ann smith@example.org", "<a@b>"})
        EXPECT_THROW(accounts.addUser(email, "long enough secret", Plan::Free), InvalidAccount) << email;
    EXPECT_THROW(accounts.addUser("ann@example.org", "short", Plan::Free), InvalidAccount);
    EXPECT_FALSE(accounts.findByEmail("ann@example.org"));
}

TEST_F(AccountStoreTest, KeepsOnlyHashesOfPasswordsAndTokens)
{
    const auto account = accounts.addUser("ann@example.org", "long enough secret", Plan::Free);
    const std::string token = accounts.issueToken(account->id);
    EXPECT_GE(token.size(), 43u) << "256 bits of randomness in base64url";
    EXPECT_NE(token, accounts.issueToken(account->id));
    database.execute("PRAGMA wal_checkpoint(FULL)");

    const std::string bytes = fileBytes();
    EXPECT_EQ(bytes.find("long enough secret"), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
    EXPECT_NE(bytes.find(sha256Hex(token)), std::string::npos);
}

TEST_F(AccountStoreTest, TokensIdentifyTheirUserUntilRevoked)
{
    const auto ann = accounts.addUser("ann@example.org", "long enough secret", Plan::Free);
    const auto bob = accounts.addUser("bob@example.org", "long enough secret", Plan::Free);
    const std::string annToken = accounts.issueToken(ann->id);
    const std::string bobToken = accounts.issueToken(bob->id);

    EXPECT_EQ(accounts.accountForToken(annToken), ann);
    EXPECT_FALSE(accounts.accountForToken(annToken + "x"));
    EXPECT_FALSE(accounts.accountForToken(""));

    EXPECT_EQ(accounts.revokeTokens(ann->id), 1);
    EXPECT_FALSE(accounts.accountForToken(annToken));
    EXPECT_EQ(accounts.accountForToken(bobToken), bob) << "only the user's own tokens end";
}

TEST_F(AccountStoreTest, CountsWordsPerPeriodAndForLife)
{
    const auto ann = accounts.addUser("ann@example.org", "long enough secret", Plan::Free);
    const UsagePeriod january = monthContaining(1767225600);  // 2026-01-01
    const UsagePeriod february = monthContaining(1769904000); // 2026-02-01

    EXPECT_EQ(accounts.wordCounts(ann->id, january), (WordCounts{0, 0}));
    accounts.addWords(ann->id, january, 7);
    EXPECT_EQ(accounts.addWords(ann->id, january, 5), (WordCounts{12, 12}));
    EXPECT_EQ(accounts.addWords(ann->id, february, 3), (WordCounts{3, 15}));
    EXPECT_EQ(accounts.wordCounts(ann->id, january), (WordCounts{12, 15}));
}

TEST_F(AccountStoreTest, ParallelWritersLoseNoWords)
{
    const auto ann = accounts.addUser("ann@example.org", "long enough secret", Plan::Free);
    const UsagePeriod period = monthContaining(secondsNow());
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                accounts.addWords(ann->id, period, 1);
        });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(accounts.wordCounts(ann->id, period), (WordCounts{400, 400}));
}

TEST_F(AccountStoreTest, SecondConnectionSeesWritesOfTheFirst)
{
    // As when quillsay-server --add-user runs while the service is serving.
    SqliteDatabase other(folder / "accounts.sqlite");
    AccountStore otherAccounts(other);
    const auto added = otherAccounts.addUser("ann@example.org", "long enough secret", Plan::Free);
    EXPECT_EQ(accounts.findByEmail("ann@example.org"), added);
    accounts.setPlan(added->id, Plan::Pro);
    EXPECT_EQ(otherAccounts.findById(added->id)->plan, Plan::Pro);
}

struct PeriodCase {
    const char* instant;
    const char* start;
    const char* end;
};

void PrintTo(const PeriodCase& c, std::ostream* os)
{
    *os << c.instant;
}

class MonthlyPeriods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(MonthlyPeriods, RunFromTheFirstToTheFirstOfTheNextMonth)
{
    const auto instant = parseInternetDateTime(GetParam().instant);
    ASSERT_TRUE(instant);
    const UsagePeriod period = monthContaining(*instant);
    EXPECT_EQ(formatInternetDateTime(period.start), GetParam().start);
    EXPECT_EQ(formatInternetDateTime(period.end), GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(
    Calendar, MonthlyPeriods,
    ::testing::Values(PeriodCase{"2026-03-14T09:26:53.589Z", "2026-03-01T00:00:00.000Z", "2026-04-01T00:00:00.000Z"},
                      PeriodCase{"2026-12-31T23:59:59.999Z", "2026-12-01T00:00:00.000Z", "2027-01-01T00:00:00.000Z"},
                      PeriodCase{"2028-02-29T12:00:00.0Z", "2028-02-01T00:00:00.000Z", "2028-03-01T00:00:00.000Z"},
                      PeriodCase{"2026-05-01T00:00:00.000Z", "2026-05-01T00:00:00.000Z", "2026-06-01T00:00:00.000Z"},
                      PeriodCase{"1969-12-15T08:00:00.0Z", "1969-12-01T00:00:00.000Z", "1970-01-01T00:00:00.000Z"}));

TEST(AccountRecordsTest, OnlyAccountsWithoutSubscriptionReachTheQuota)
{
    Account free{1, "ann@example.org", {"user"}, Plan::Free, 0};
    Account pro = free;
    pro.plan = Plan::Pro;
    EXPECT_FALSE(quotaReached(free, {9, 9}, 10));
    EXPECT_TRUE(quotaReached(free, {10, 10}, 10));
    EXPECT_TRUE(quotaReached(free, {11, 30}, 10));
    EXPECT_FALSE(quotaReached(pro, {5000, 5000}, 10));
}

TEST(AccountRecordsTest, SubscriptionAndEntitlementFollowThePlan)
{
    const UsagePeriod period = monthContaining(1767225600);
    const Account free{4, "ann@example.org", {"user"}, Plan::Free, 1767225600};
    Account pro = free;
    pro.plan = Plan::Pro;

    EXPECT_FALSE(userResponse(free, period).subscription);
    const auto subscription = userResponse(pro, period).subscription;
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->currentPeriodStart, period.start);
    EXPECT_EQ(subscription->currentPeriodEnd, period.end);
    EXPECT_FALSE(subscription->cancelAtPeriodEnd);
    // What the app reads back must decode with its own reading rules.
    EXPECT_TRUE(decodeRecord<UserResponse>(encodeRecord(userResponse(pro, period))).ok());

    EXPECT_TRUE(partnerEntitlement(pro, period).eligible);
    EXPECT_EQ(partnerEntitlement(pro, period).periodEnd, period.end);
    EXPECT_FALSE(partnerEntitlement(free, period).eligible);
    EXPECT_TRUE(partnerEntitlement(free, period).reason);
}

TEST(AccountRecordsTest, UsageDatesCarryFractionalSeconds)
{
    const UsagePeriod period = monthContaining(1767225600);
    const UsageStatsResponse usage = usageStats(period, {3, 8}, 100);
    EXPECT_EQ(parseInternetDateTime(usage.period_start_date), period.start);
    EXPECT_EQ(parseInternetDateTime(usage.period_end_date), period.end);
    EXPECT_EQ(usage.period_words_used, 3);
    EXPECT_EQ(usage.lifetime_words_used, 8);
    EXPECT_EQ(usage.period_words_limit, 100);
}

TEST(PkceTest, MatchesTheWorkedExampleOfRfc7636)
{
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    EXPECT_EQ(sha256Base64Url(verifier), challenge);
    EXPECT_TRUE(verifierMatchesChallenge(verifier, challenge));
    EXPECT_FALSE(verifierMatchesChallenge(verifier.substr(1) + "A", challenge));
}

TEST(PkceTest, RefusesVerifiersOutsideTheAllowedShape)
{
    EXPECT_TRUE(isValidCodeVerifier(std::string(43, 'a')));
    EXPECT_TRUE(isValidCodeVerifier(std::string(128, '~')));
    EXPECT_FALSE(isValidCodeVerifier(std::string(42, 'a')));
    EXPECT_FALSE(isValidCodeVerifier(std::string(129, 'a')));
    EXPECT_FALSE(isValidCodeVerifier(std::string(42, 'a') + "+"));
    EXPECT_FALSE(isValidS256Challenge(std::string(43, '=')));
}

class AuthorizationCodesTest : public AccountStoreTest {
protected:
    const std::string verifier = std::string(64, 'v');
    const std::string redirect = "quillsay://oauth-callback";
    std::int64_t userId = accounts.addUser("ann@example.org", "long enough secret", Plan::Free)->id;
};

TEST_F(AuthorizationCodesTest, RedeemsOnceWithTheRightVerifier)
{
    AuthorizationCodes codes(database, std::chrono::seconds(120));
    const std::string code = codes.issue(userId, sha256Base64Url(verifier), redirect);
    EXPECT_EQ(codes.redeem(code, verifier, redirect).userId, userId);
    const auto again = codes.redeem(code, verifier, redirect);
    EXPECT_FALSE(again.userId);
    EXPECT_FALSE(again.refusal.empty());
}

TEST_F(AuthorizationCodesTest, AWrongVerifierOrRedirectUsesTheCodeUp)
{
    AuthorizationCodes codes(database, std::chrono::seconds(120));
    const std::string first = codes.issue(userId, sha256Base64Url(verifier), redirect);
    EXPECT_FALSE(codes.redeem(first, std::string(64, 'w'), redirect).userId);
    EXPECT_FALSE(codes.redeem(first, verifier, redirect).userId);

    const std::string second = codes.issue(userId, sha256Base64Url(verifier), redirect);
    EXPECT_FALSE(codes.redeem(second, verifier, "quillsay://elsewhere").userId);
    EXPECT_FALSE(codes.redeem(second, verifier, redirect).userId);
}

TEST_F(AuthorizationCodesTest, ExpiredCodesAreRefused)
{
    AuthorizationCodes codes(database, std::chrono::seconds(0));
    const std::string code = codes.issue(userId, sha256Base64Url(verifier), redirect);
    const auto redeemed = codes.redeem(code, verifier, redirect);
    EXPECT_FALSE(redeemed.userId);
    EXPECT_NE(redeemed.refusal.find("expired"), std::string::npos);
}

} // namespace
} // namespace quillsay::server
