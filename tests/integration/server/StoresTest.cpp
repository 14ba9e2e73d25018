// The store on both of its backends, a SQLite file and a PostgreSQL database (one table of cases
// run against each), and the account rules that sit on top of it.

#include "TemporaryFolder.h"
#include "TestPostgres.h"
#include "account/AccountRecords.h"
#include "account/Pkce.h"
#include "account/SignInThrottle.h"
#include "account/UsagePeriod.h"
#include "service/InternetDateTime.h"
#include "store/AccountStore.h"
#include "store/AnalyticsStore.h"
#include "store/AuthorizationCodes.h"
#include "store/Secrets.h"
#include "store/SqliteStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace quillsay::server {

// Found by the test framework next to the type, to print counts as numbers.
void PrintTo(const WordCounts& counts, std::ostream* os)
{
    *os << "{period " << counts.period << ", lifetime " << counts.lifetime << "}";
}

namespace {

using testing::ScratchDatabase;
using testing::TemporaryFolder;

enum class Backend { Sqlite, Postgres };

std::string backendName(const ::testing::TestParamInfo<Backend>& info)
{
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

void PrintTo(Backend backend, std::ostream* os)
{
    *os << (backend == Backend::Sqlite ? "SQLite" : "PostgreSQL");
}

class StoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::Postgres) {
            // Throws, and so fails the case, when the run has no PostgreSQL server.
            scratch = std::make_unique<ScratchDatabase>(testing::sharedPostgresUrl());
            location = scratch->url();
        } else {
            location = (folder / "accounts.sqlite").string();
        }
        store = openStore(location, 8);
        accounts = std::make_unique<AccountStore>(*store);
    }

    // The store as another service process sees it: connections of its own.
    std::unique_ptr<Store> openAnother() const { return openStore(location, 8); }

    // SQL on the store's database, beside the service (as an administrator would).
    std::string query(const std::string& sql) const
    {
        if (scratch)
            return scratch->rows(sql);
        SqliteDatabase database(location);
        auto statement = database.prepare(sql);
        std::string rows;
        while (statement.step())
            rows += statement.text(0) + "\n";
        return rows;
    }
    void execute(const std::string& sql) const
    {
        if (scratch) {
            scratch->rows(sql);
            return;
        }
        SqliteDatabase(location).execute(sql);
    }

    // What the store keeps at rest: the SQLite file with its write-ahead log, or a dump of the
    // whole PostgreSQL database.
    std::string storedBytes() const
    {
        std::string bytes;
        if (scratch) {
            const std::string command = "/usr/lib/postgresql/15/bin/pg_dump --data-only -d '" + location + "'";
            FILE* dump = popen(command.c_str(), "r");
            char buffer[4096];
            for (std::size_t read = 0; dump && (read = fread(buffer, 1, sizeof buffer, dump)) > 0;)
                bytes.append(buffer, read);
            EXPECT_TRUE(dump && pclose(dump) == 0) << "pg_dump failed";
            return bytes;
        }
        dynamic_cast<SqliteStore&>(*store).database().execute("PRAGMA wal_checkpoint(FULL)");
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream in(location + suffix, std::ios::binary);
            bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return bytes;
    }

    TemporaryFolder folder;
    std::unique_ptr<ScratchDatabase> scratch;
    std::string location;
    std::unique_ptr<Store> store;
    std::unique_ptr<AccountStore> accounts;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

TEST_P(StoreTest, AddsUsersOnceAndChecksTheirPasswords)
{
    const auto added = accounts->addUser("Ann@Example.org", "long enough secret", Plan::Pro);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->email, "ann@example.org") << "stored in its one normal form";
    EXPECT_EQ(added->roles, std::vector<std::string>{"user"});
    EXPECT_EQ(added->plan, Plan::Pro);

    EXPECT_FALSE(accounts->addUser("ann@example.org", "another secret!", Plan::Free)) << "e-mail is case-blind";
    EXPECT_EQ(accounts->checkCredentials("ann@example.org", "long enough secret"), added);
    EXPECT_FALSE(accounts->checkCredentials("ann@example.org", "long enough secreT"));
    EXPECT_FALSE(accounts->checkCredentials("bob@example.org", "long enough secret"));
}

TEST_P(StoreTest, RefusesUnusableEmailsAndShortPasswords)
{
    for (const char* email : {"", "no-at-sign", "@example.org", "ann@", "a@b@c", "ann smith@example.org", "<a@b>"})
        EXPECT_THROW(accounts->addUser(email, "long enough secret", Plan::Free), InvalidAccount) << email;
    EXPECT_THROW(accounts->addUser("ann@example.org", "short", Plan::Free), InvalidAccount);
    EXPECT_FALSE(accounts->findByEmail("ann@example.org"));
}

TEST_P(StoreTest, KeepsOnlyHashesOfPasswordsAndTokens)
{
    const auto account = accounts->addUser("ann@example.org", "long enough secret", Plan::Free);
    const std::string token = accounts->issueToken(account->id);
    EXPECT_GE(token.size(), 43u) << "256 bits of randomness in base64url";
    EXPECT_NE(token, accounts->issueToken(account->id));

    const std::string bytes = storedBytes();
    EXPECT_EQ(bytes.find("long enough secret"), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
    EXPECT_NE(bytes.find(sha256Hex(token)), std::string::npos);
}

TEST_P(StoreTest, TokensIdentifyTheirUserUntilRevoked)
{
    const auto ann = accounts->addUser("ann@example.org", "long enough secret", Plan::Free);
    const auto bob = accounts->addUser("bob@example.org", "long enough secret", Plan::Free);
    const std::string annToken = accounts->issueToken(ann->id);
    const std::string bobToken = accounts->issueToken(bob->id);

    EXPECT_EQ(accounts->accountForToken(annToken), ann);
    EXPECT_FALSE(accounts->accountForToken(annToken + "x"));
    EXPECT_FALSE(accounts->accountForToken(""));

    EXPECT_EQ(accounts->revokeTokens(ann->id), 1);
    EXPECT_FALSE(accounts->accountForToken(annToken));
    EXPECT_EQ(accounts->accountForToken(bobToken), bob) << "only the user's own tokens end";
}

TEST_P(StoreTest, CountsWordsPerPeriodAndForLife)
{
    const auto ann = accounts->addUser("ann@example.org", "long enough secret", Plan::Free);
    const UsagePeriod january = monthContaining(1767225600);  // 2026-01-01
    const UsagePeriod february = monthContaining(1769904000); // 2026-02-01

    EXPECT_EQ(accounts->wordCounts(ann->id, january), (WordCounts{0, 0}));
    accounts->addWords(ann->id, january, 7);
    EXPECT_EQ(accounts->addWords(ann->id, january, 5), (WordCounts{12, 12}));
    EXPECT_EQ(accounts->addWords(ann->id, february, 3), (WordCounts{3, 15}));
    EXPECT_EQ(accounts->wordCounts(ann->id, january), (WordCounts{12, 15}));
    EXPECT_EQ(accounts->addWords(ann->id, january, -2), (WordCounts{10, 13})) << "words given back";
}

TEST_P(StoreTest, ParallelWritersLoseNoWords)
{
    const auto ann = accounts->addUser("ann@example.org", "long enough secret", Plan::Free);
    const UsagePeriod period = monthContaining(secondsNow());
    const auto other = openAnother();
    AccountStore otherAccounts(*other);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                (t % 2 ? otherAccounts : *accounts).addWords(ann->id, period, 1);
        });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(accounts->wordCounts(ann->id, period), (WordCounts{400, 400}));
}

TEST_P(StoreTest, SecondConnectionSeesWritesOfTheFirst)
{
    // As when quillsay-server --add-user runs while the service is serving, or another service
    // process shares the database.
    const auto other = openAnother();
    AccountStore otherAccounts(*other);
    const auto added = otherAccounts.addUser("ann@example.org", "long enough secret", Plan::Free);
    EXPECT_EQ(accounts->findByEmail("ann@example.org"), added);
    accounts->setPlan(added->id, Plan::Pro);
    EXPECT_EQ(otherAccounts.findById(added->id)->plan, Plan::Pro);
}

// Several service processes charging one account at once, 5 words short of the limit: only one
// charge finds words left, whichever process it runs on.
TEST_P(StoreTest, ChargesFromSeveralProcessesStopAtTheLimit)
{
    const auto ann = accounts->addUser("ann@example.org", "long enough secret", Plan::Free);
    const UsagePeriod period = monthContaining(secondsNow());
    accounts->addWords(ann->id, period, 95);
    const auto other = openAnother();
    AccountStore otherAccounts(*other);

    std::vector<std::future<bool>> charges;
    for (int i = 0; i < 16; ++i)
        charges.push_back(std::async(std::launch::async, [&, i] {
            return (i % 2 ? otherAccounts : *accounts).chargeWords(ann->id, period, 10, 100).has_value();
        }));
    int charged = 0;
    for (auto& charge : charges)
        charged += charge.get();
    EXPECT_EQ(charged, 1);
    EXPECT_EQ(accounts->wordCounts(ann->id, period), (WordCounts{105, 105}));

    EXPECT_FALSE(accounts->chargeWords(ann->id, period, 1, 100)) << "at the limit nothing more is charged";
    const UsagePeriod next{period.end, period.end + 31 * 86400};
    EXPECT_FALSE(accounts->chargeWords(ann->id, next, 3, 0)) << "a limit of 0 leaves nothing, even in a new month";
    EXPECT_EQ(accounts->chargeWords(ann->id, next, 3, std::nullopt), (WordCounts{3, 108}))
        << "without a limit every charge goes through";
}

TEST_P(StoreTest, RevocationIsSeenThroughEveryConnection)
{
    const auto ann = accounts->addUser("ann@example.org", "long enough secret", Plan::Free);
    const std::string token = accounts->issueToken(ann->id);
    const auto other = openAnother();
    AccountStore otherAccounts(*other);
    EXPECT_EQ(otherAccounts.accountForToken(token), ann);
    EXPECT_EQ(otherAccounts.revokeTokens(ann->id), 1);
    EXPECT_FALSE(accounts->accountForToken(token));
}

TEST_P(StoreTest, SignInFailuresAreCountedForEveryConnection)
{
    const auto other = openAnother();
    const SignInThrottle::Policy policy{5, std::chrono::seconds(60), std::chrono::minutes(15)};
    SignInThrottle here(*store, "account", policy);
    SignInThrottle there(*other, "account", policy);
    SignInThrottle addresses(*other, "address", policy);

    for (int i = 0; i < 5; ++i)
        (i % 2 ? there : here).failed("ann@example.org");
    EXPECT_EQ(here.waitFor("ann@example.org").count(), 0) << "five failures are free";
    there.failed("ann@example.org");
    EXPECT_EQ(here.waitFor("ann@example.org").count(), 1) << "the sixth, on another process, counts too";
    there.failed("ann@example.org");
    EXPECT_EQ(here.waitFor("ann@example.org").count(), 2);
    EXPECT_EQ(addresses.waitFor("ann@example.org").count(), 0) << "scopes are kept apart";
    EXPECT_EQ(here.waitFor("bob@example.org").count(), 0);

    here.succeeded("ann@example.org");
    EXPECT_EQ(there.waitFor("ann@example.org").count(), 0);
}

TEST_P(StoreTest, AnalyticsBatchesArrivingTogetherAreAllStored)
{
    const auto other = openAnother();
    AnalyticsStore here(*store);
    AnalyticsStore there(*other);
    std::vector<std::string> expected;
    std::vector<std::thread> senders;
    for (int t = 0; t < 12; ++t) {
        for (int i = 0; i < 10; ++i)
            expected.push_back("[{\"event\":\"e" + std::to_string(t * 100 + i) + "\"}]");
        senders.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                (t % 2 ? there : here)
                    .storeBatch("track", "1.2.3.4", "[{\"event\":\"e" + std::to_string(t * 100 + i) + "\"}]", 1, true);
        });
    }
    for (auto& sender : senders)
        sender.join();
    std::sort(expected.begin(), expected.end());
    std::string bodies;
    for (const auto& body : expected)
        bodies += body + "\n";
    EXPECT_EQ(query("SELECT body FROM analytics_batches ORDER BY body"), bodies);
}

TEST_P(StoreTest, AnEarlierSchemaIsBroughtUpToDateKeepingItsRows)
{
    const auto ann = accounts->addUser("ann@example.org", "long enough secret", Plan::Free);
    accounts.reset();
    store.reset();
    execute("DROP TABLE sign_in_failures");
    execute("UPDATE schema_version SET version = 1");

    store = openStore(location, 2);
    EXPECT_EQ(query("SELECT version FROM schema_version"), std::to_string(kSchemaVersion) + "\n");
    EXPECT_EQ(AccountStore(*store).findByEmail("ann@example.org"), ann);
    SignInThrottle throttle(*store, "account", {0, std::chrono::seconds(60), std::chrono::minutes(15)});
    throttle.failed("ann@example.org");
    EXPECT_EQ(throttle.waitFor("ann@example.org").count(), 1) << "the table of the newer schema works";
}

TEST_P(StoreTest, ASchemaNewerThanTheServiceIsRefused)
{
    execute("UPDATE schema_version SET version = 99");
    try {
        openAnother();
        ADD_FAILURE() << "opened a store of a newer schema";
    } catch (const std::exception& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("newer"), std::string::npos) << refusal.what();
    }
}

TEST_P(StoreTest, ProcessesStartingTogetherMigrateOnce)
{
    // A fresh database that several service processes open at the same moment.
    std::unique_ptr<ScratchDatabase> fresh;
    std::string freshLocation = (folder / "fresh.sqlite").string();
    if (GetParam() == Backend::Postgres) {
        fresh = std::make_unique<ScratchDatabase>(testing::sharedPostgresUrl());
        freshLocation = fresh->url();
    }
    std::vector<std::future<std::string>> openings;
    for (int i = 0; i < 6; ++i)
        openings.push_back(std::async(std::launch::async, [&] {
            try {
                openStore(freshLocation, 1);
                return std::string();
            } catch (const std::exception& problem) {
                return std::string(problem.what());
            }
        }));
    for (auto& opening : openings)
        EXPECT_EQ(opening.get(), "");
    const auto opened = openStore(freshLocation, 1);
    EXPECT_TRUE(AccountStore(*opened).addUser("ann@example.org", "long enough secret", Plan::Free));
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

// What the start-up line and the commands print for a database: never its password.
TEST(StoreLocationTest, PrintableLocationsLeaveOutThePassword)
{
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://quillsay:s3cret@db.example.org:5432/quillsay", "postgresql://quillsay@db.example.org:5432/quillsay"},
        {"postgres://quillsay:s3cret@db/q?sslmode=require&password=s3cret&application_name=x",
         "postgres://quillsay@db/q?sslmode=require&application_name=x"},
        {"postgresql://db.example.org/quillsay?password=s3cret", "postgresql://db.example.org/quillsay"},
        {"postgresql://quillsay:s3cr@t:x@db/quillsay", "postgresql://quillsay@db/quillsay"},
        {"postgresql://quillsay@[::1]:5432/quillsay", "postgresql://quillsay@[::1]:5432/quillsay"},
        {"postgresql:///quillsay?host=/run/postgresql", "postgresql:///quillsay?host=/run/postgresql"},
        {"/var/lib/quillsay-server/server.sqlite", "/var/lib/quillsay-server/server.sqlite"},
    };
    for (const auto& [given, printed] : cases) {
        EXPECT_EQ(printableLocation(given), printed) << given;
        EXPECT_EQ(printableLocation(given).find("s3cr"), std::string::npos) << given;
    }
    EXPECT_TRUE(isPostgresLocation("postgres://db/q"));
    EXPECT_FALSE(isPostgresLocation("postgresql.sqlite"));
}

class AuthorizationCodesTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        userId = accounts->addUser("ann@example.org", "long enough secret", Plan::Free)->id;
    }
    const std::string verifier = std::string(64, 'v');
    const std::string redirect = "quillsay://oauth-callback";
    std::int64_t userId = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, AuthorizationCodesTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

TEST_P(AuthorizationCodesTest, RedeemsOnceWithTheRightVerifier)
{
    AuthorizationCodes codes(*store, std::chrono::seconds(120));
    const std::string code = codes.issue(userId, sha256Base64Url(verifier), redirect);
    EXPECT_EQ(codes.redeem(code, verifier, redirect).userId, userId);
    const auto again = codes.redeem(code, verifier, redirect);
    EXPECT_FALSE(again.userId);
    EXPECT_FALSE(again.refusal.empty());
}

TEST_P(AuthorizationCodesTest, AWrongVerifierOrRedirectUsesTheCodeUp)
{
    AuthorizationCodes codes(*store, std::chrono::seconds(120));
    const std::string first = codes.issue(userId, sha256Base64Url(verifier), redirect);
    EXPECT_FALSE(codes.redeem(first, std::string(64, 'w'), redirect).userId);
    EXPECT_FALSE(codes.redeem(first, verifier, redirect).userId);

    const std::string second = codes.issue(userId, sha256Base64Url(verifier), redirect);
    EXPECT_FALSE(codes.redeem(second, verifier, "quillsay://elsewhere").userId);
    EXPECT_FALSE(codes.redeem(second, verifier, redirect).userId);
}

TEST_P(AuthorizationCodesTest, ExpiredCodesAreRefused)
{
    AuthorizationCodes codes(*store, std::chrono::seconds(0));
    const std::string code = codes.issue(userId, sha256Base64Url(verifier), redirect);
    const auto redeemed = codes.redeem(code, verifier, redirect);
    EXPECT_FALSE(redeemed.userId);
    EXPECT_NE(redeemed.refusal.find("expired"), std::string::npos);
}

// The same code presented at once to several service processes: one exchange wins.
TEST_P(AuthorizationCodesTest, ACodeRedeemedAtSeveralProcessesAtOnceWorksOnce)
{
    const auto other = openAnother();
    AuthorizationCodes here(*store, std::chrono::seconds(120));
    AuthorizationCodes there(*other, std::chrono::seconds(120));
    const std::string code = here.issue(userId, sha256Base64Url(verifier), redirect);
    std::vector<std::future<bool>> exchanges;
    for (int i = 0; i < 12; ++i)
        exchanges.push_back(std::async(std::launch::async, [&, i] {
            return (i % 2 ? there : here).redeem(code, verifier, redirect).userId == userId;
        }));
    int granted = 0;
    for (auto& exchange : exchanges)
        granted += exchange.get();
    EXPECT_EQ(granted, 1);
}

} // namespace
} // namespace quillsay::server
