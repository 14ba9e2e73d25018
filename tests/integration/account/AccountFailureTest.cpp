// The failures of the account operations that the real service never produces, against a
// scripted server.

#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"
#include "state/Account.h"
#include "state/SettingsKeys.h"

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// A distinctive value that can be searched for in captured output, so the tests can show that no
// printed line ever carries the token.
const std::string kToken = "tok-SECRET-1234567890";
// The user's fields without surrounding braces, so one text serves three shapes: spliced flat into
// the login body, wrapped in braces for /users/me, or nested under "user", which the "user nested"
// row expects to fail.
const std::string kUser = R"("id":42,"email":"ada@example.org","roles":["user"])";
// A flat login body: the token and the user fields at the same level, as in
// {"token":"…","id":42,"email":…}.
const std::string kLogin = R"({"token":")" + kToken + R"(",)" + kUser + "}";
// A usage answer with period_words_used of 12; several tests wait for that 12 to show that the
// usage answer has been applied.
const std::string kUsage = R"({"period_start_date":"2026-12-01T00:00:00.000Z","period_end_date":"2027-01-01T00:00:00.000Z",)"
                           R"("period_words_used":12,"period_words_limit":10000,"lifetime_words_used":345})";

// Each test gets its own scripted server, and the harness points the app's origins at it.
class AccountFailureTest : public ::testing::Test {
protected:
    // The harness reads server.origin() here; this works because server is declared before harness
    // and members are built in declaration order.
    AccountFailureTest() : harness(originsFor(server.origin())) {}

    // Puts a token in the fake secret store before starting, so the start-up refresh runs against
    // whatever the test has scripted. The 300 ms settle lets that refresh finish before the test
    // changes any answer.
    std::unique_ptr<AppState> startSignedIn()
    {
        harness.secrets.store(settingsKey::accessToken, QString::fromStdString(kToken));
        auto state = harness.start();
        // Let the start-up refresh run against whatever is scripted, then begin from a known state.
        settle(300);
        return state;
    }

    // Returns the login's error, or nullopt on success. If the callback never arrives, the failed
    // EXPECT is recorded and nullopt is returned.
    std::optional<AccountError> login(AppState& state)
    {
        // The outer optional stays empty until the callback runs; the inner one holds the error,
        // or nullopt for a successful sign-in.
        std::optional<std::optional<AccountError>> result;
        state.account().login(QStringLiteral("ada@example.org"), QStringLiteral("pw"),
                    [&](const std::optional<AccountError>& error) { result = error; });
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
        // Lets queued state changes that follow the callback land before the caller inspects the
        // account.
        settle(100);
        return result ? *result : std::nullopt;
    }

    ScriptedHttpServer server;
    AccountHarness harness;
};

TEST_F(AccountFailureTest, SignInFailuresLeaveTheUserSignedOut)
{
    // One sign-in failure case. code is the expected error->code: the HTTP status when the login
    // answer itself is refused or unexpected, and -1 for every other row.
    struct Row {
        const char* name;
        ScriptedAnswer signIn;
        ScriptedAnswer usage;
        int code;
        bool loginFailedText;     // "Login failed, please try again"
        bool decodingLines;       // "Decoding error: " and, for UTF-8 bodies, "Raw server response: "
        // Whether a "Raw server response: " line is printed. The "not UTF-8" row prints decoding
        // lines but no raw line.
        bool rawLine;
    };
    // A 200 fails even with a valid body, so only 201 counts as success. A good login followed by
    // a failed usage answer fails the whole sign-in. Rows with no readable HTTP answer (reset, not
    // HTTP, stalled, endless) print no decoding lines and don't get the generic text.
    const Row rows[] = {
        {"200 instead of 201", ScriptedAnswer::respond(200, kLogin), ScriptedAnswer::respond(200, kUsage), 200, true, false, false},
        {"refused", ScriptedAnswer::respond(401, R"({"message":"Unauthorized"})"), ScriptedAnswer::respond(200, kUsage), 401, true, false, false},
        {"undecodable", ScriptedAnswer::respond(201, R"({"token":")" + kToken + R"(", "id": )"), ScriptedAnswer::respond(200, kUsage), -1, true, true, true},
        {"user nested", ScriptedAnswer::respond(201, R"({"token":")" + kToken + R"(","user":{)" + kUser + "}}"), ScriptedAnswer::respond(200, kUsage), -1, true, true, true},
        {"not UTF-8", ScriptedAnswer::respond(201, "\xff\xfe{}"), ScriptedAnswer::respond(200, kUsage), -1, true, true, false},
        {"usage refused", ScriptedAnswer::respond(201, kLogin), ScriptedAnswer::respond(500, "{}"), -1, true, true, true},
        {"usage undecodable", ScriptedAnswer::respond(201, kLogin), ScriptedAnswer::respond(200, R"({"period_words_used":"12"})"), -1, true, true, true},
        {"usage reset", ScriptedAnswer::respond(201, kLogin), ScriptedAnswer::reset(), -1, true, true, true},
        {"reset", ScriptedAnswer::reset(), ScriptedAnswer::respond(200, kUsage), -1, false, false, false},
        {"not HTTP", ScriptedAnswer::raw("SSH-2.0-OpenSSH\r\n\r\n"), ScriptedAnswer::respond(200, kUsage), -1, false, false, false},
        {"stalled", ScriptedAnswer::stall(), ScriptedAnswer::respond(200, kUsage), -1, false, false, false},
        {"huge", ScriptedAnswer::endless(), ScriptedAnswer::respond(200, kUsage), -1, false, false, false},
    };
    // A short timeout, read by each harness.start() in the loop, makes the stalled and endless
    // rows finish quickly.
    harness.requestTimeout = std::chrono::milliseconds(500);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both paths are scripted for every row, so the usage answer matters only once a login has
        // been accepted.
        server.script("/auth/login", row.signIn);
        server.script("/talk/usage", row.usage);
        // Clears the stored token and the recorded events, so each row starts signed out and the
        // checks see only this row's effects.
        harness.secrets.secrets.clear();
        harness.analytics.events.clear();
        auto state = harness.start();

        // The capture wraps only the login, so the checked output belongs to this row alone.
        StdoutCapture capture;
        const auto error = login(*state);
        const QString output = capture.stop();

        // Every row is a failure; a missing error would also make the error-> checks below
        // invalid.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, row.code);
        EXPECT_EQ(error->description == QStringLiteral("Login failed, please try again"), row.loginFailedText)
            << error->debugText().toStdString();
        // Even rows without the generic text must give some description.
        EXPECT_FALSE(error->description.isEmpty());
        EXPECT_EQ(output.contains(QStringLiteral("Decoding error: ")), row.decodingLines) << output.toStdString();
        EXPECT_EQ(output.contains(QStringLiteral("Raw server response: ")), row.rawLine) << output.toStdString();
        // The token never reaches the printed lines.
        EXPECT_FALSE(output.contains(QString::fromStdString(kToken))) << output.toStdString();
        // Nothing from a failed sign-in is kept, including in the rows where the login itself
        // succeeded and the usage step failed.
        EXPECT_FALSE(state->account().accessToken());
        EXPECT_FALSE(harness.storedToken());
        EXPECT_FALSE(state->account().user());
        EXPECT_FALSE(state->account().periodWordsUsed());
        EXPECT_FALSE(harness.analytics.events.contains(QStringLiteral("App Login Success")));
    }
}

// A stalled login with a 300 ms timeout reports the timeout's own text, not "Login failed, please
// try again".
TEST_F(AccountFailureTest, TimeOutAndTransportFailuresKeepTheirOwnDescription)
{
    harness.requestTimeout = std::chrono::milliseconds(300);
    server.script("/auth/login", ScriptedAnswer::stall());
    auto state = harness.start();
    const auto error = login(*state);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, QStringLiteral("The request timed out."));
}

// A refused or undecodable /users/me answer signs the user out. A reset or non-HTTP answer keeps
// the token and prints "Failed to fetch user data: ".
TEST_F(AccountFailureTest, UserFetchRefusedOrUndecodableSignsOutWhileTransportFailuresChangeNothing)
{
    struct Row {
        const char* name;
        ScriptedAnswer answer;
        bool signedOut;
    };
    // "undecodable" sends id as a string where kUser has the number 42.
    const Row rows[] = {
        {"401", ScriptedAnswer::respond(401, "{}"), true},
        {"500", ScriptedAnswer::respond(500, "{}"), true},
        {"undecodable", ScriptedAnswer::respond(200, R"({"id":"42","email":"a","roles":[]})"), true},
        {"reset", ScriptedAnswer::reset(), false},
        {"not HTTP", ScriptedAnswer::raw("nonsense\r\n\r\n"), false},
    };
    // The usage answer stays good for every row, so the counters are always present before the
    // user fetch.
    server.script("/talk/usage", ScriptedAnswer::respond(200, kUsage));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A good /users/me answer first, so the start-up refresh signs in fully; the row's answer
        // replaces it at the explicit fetch below.
        server.script("/users/me", ScriptedAnswer::respond(200, "{" + kUser + "}"));
        harness.analytics.events.clear();
        auto state = startSignedIn();
        // Waits for both the user and the usage to be applied before the answer is changed;
        // otherwise the start-up fetch could see the row's answer.
        ASSERT_TRUE(waitUntil([&] { return state->account().user() && state->account().periodWordsUsed(); }));

        server.script("/users/me", row.answer);
        StdoutCapture capture;
        bool done = false;
        state->account().fetchUser([&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
        const QString output = capture.stop();

        EXPECT_EQ(!state->account().accessToken(), row.signedOut);
        EXPECT_EQ(!harness.storedToken(), row.signedOut);
        EXPECT_EQ(!state->account().user(), row.signedOut);
        EXPECT_EQ(output.contains(QStringLiteral("Failed to fetch user data: ")), !row.signedOut) << output.toStdString();
        // The counters survive a sign-out caused by a refused fetch.
        EXPECT_EQ(state->account().periodWordsUsed(), 12);  // counters stay either way
        // A "reset" event comes with a sign-out caused by a fetch, but this is never a user
        // sign-out, so "App Logout Success" never appears.
        EXPECT_EQ(harness.analytics.events.contains(QStringLiteral("reset")), row.signedOut);
        EXPECT_FALSE(harness.analytics.events.contains(QStringLiteral("App Logout Success")));
    }
}

// The start date carries milliseconds and still parses. The end date without milliseconds is
// dropped, both in memory and in the stored defaults, while the counts 99 and 400 are applied.
TEST_F(AccountFailureTest, UsagePeriodEndWithoutFractionClearsOnlyTheEndDate)
{
    server.script("/users/me", ScriptedAnswer::respond(200, "{" + kUser + "}"));
    server.script("/talk/usage", ScriptedAnswer::respond(200, kUsage));
    auto state = startSignedIn();
    ASSERT_TRUE(waitUntil([&] { return state->account().periodEndDate().has_value(); }));

    server.script("/talk/usage",
                  ScriptedAnswer::respond(200, R"({"period_start_date":"2026-12-01T00:00:00.500Z","period_end_date":"2027-01-01T00:00:00Z",)"
                                               R"("period_words_used":99,"period_words_limit":10000,"lifetime_words_used":400})"));
    std::optional<AccountOutcome<UsageStatsResponse>> outcome;
    state->account().fetchUsageStats([&](const AccountOutcome<UsageStatsResponse>& o) { outcome = o; });
    // Waiting for 99 shows that this answer, not the start-up one with 12, has been applied.
    ASSERT_TRUE(waitUntil([&] { return state->account().periodWordsUsed() == 99; }));
    // The fetch still reports success although the end date was rejected.
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_FALSE(state->account().periodEndDate());
    EXPECT_FALSE(harness.defaults.contains(settingsKey::periodEndDate));
    EXPECT_EQ(state->account().periodStartDate(), 1796083200);
    EXPECT_EQ(state->account().lifetimeWordsUsed(), 400);
}

TEST_F(AccountFailureTest, UsageArrivingAfterASignOutIsIgnored)
{
    server.script("/users/me", ScriptedAnswer::respond(200, "{" + kUser + "}"));
    server.script("/talk/usage", ScriptedAnswer::respond(200, kUsage));
    auto state = startSignedIn();
    ASSERT_TRUE(waitUntil([&] { return state->account().periodWordsUsed() == 12; }));
    // Checks that no counter or date is left in memory and that the counter keys and the end date
    // are gone from the stored defaults.
    const auto signedOutCleanly = [&] {
        EXPECT_FALSE(state->account().periodWordsUsed() || state->account().periodWordsLimit() || state->account().lifetimeWordsUsed() ||
                     state->account().periodStartDate() || state->account().periodEndDate());
        for (const QString& key : {settingsKey::periodWordsUsed, settingsKey::periodWordsLimit,
                                   settingsKey::lifetimeWordsUsed, settingsKey::periodEndDate})
            EXPECT_FALSE(harness.defaults.contains(key)) << qPrintable(key);
    };

    // The Account page's refresh is on its way when the user signs out.
    std::optional<AccountOutcome<UsageStatsResponse>> outcome;
    // The fetch is in flight when signOut runs; its answer must not bring the counters back.
    state->account().fetchUsageStats([&](const AccountOutcome<UsageStatsResponse>& o) { outcome = o; });
    state->account().signOut();
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    settle(100);
    // The outcome reports failure because nothing was applied after the sign-out.
    EXPECT_FALSE(outcome->ok()) << "nothing was applied";
    signedOutCleanly();

    // Signed in again: a transcription's counters handed over just before the sign-out are
    // applied (queued) just after it.
    state->account().setAccessToken(QString::fromStdString(kToken));
    // Counters built locally, as a transcription would hand them over, then applied just before a
    // sign-out; after the settle, the sign-out must still win.
    UsageStatsResponse late;
    late.period_words_used = 77;
    late.period_words_limit = 10000;
    late.lifetime_words_used = 500;
    state->account().updateUsage(late);
    state->account().signOut();
    settle(100);
    signedOutCleanly();
}

TEST_F(AccountFailureTest, RefreshStopsWhenTheUsageFetchFails)
{
    server.script("/users/me", ScriptedAnswer::respond(200, "{" + kUser + "}"));
    server.script("/talk/usage", ScriptedAnswer::respond(401, "{}"));
    auto state = startSignedIn();
    // Counts the requests made during start-up, so only those sent by the refresh below are
    // compared.
    const std::size_t before = server.requests().size();

    StdoutCapture capture;
    bool done = false;
    state->account().refreshAccount([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    settle(100);
    const QString output = capture.stop();
    EXPECT_TRUE(output.contains(QStringLiteral("Failed to refresh account data: "))) << output.toStdString();
    const auto requests = server.requests();
    // Exactly one new request: after the usage fetch fails, the refresh sends nothing more.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/talk/usage");
    // The refresh authenticates with the stored token as a Bearer header.
    EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer " + kToken);
}

// No token is stored: the refresh fails locally with code -1, and the server sees no request at
// all.
TEST_F(AccountFailureTest, RefreshWithoutTokenSendsNothing)
{
    auto state = harness.start();
    StdoutCapture capture;
    bool done = false;
    state->account().refreshAccount([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    settle(100);
    const QString output = capture.stop();
    EXPECT_TRUE(output.contains(QStringLiteral("Failed to refresh account data: Error Domain= Code=-1"))) << output.toStdString();
    EXPECT_TRUE(server.requests().empty());
}

// The login is a JSON POST with the fields in the order email, password. The next request is the
// usage fetch, which carries the token from the login answer.
TEST_F(AccountFailureTest, SignInRequestIsTheDocumentedOne)
{
    server.script("/auth/login", ScriptedAnswer::respond(201, kLogin));
    server.script("/talk/usage", ScriptedAnswer::respond(200, kUsage));
    auto state = harness.start();
    // ASSERT_FALSE means the login returned no error.
    ASSERT_FALSE(login(*state));
    ASSERT_TRUE(waitUntil([&] { return state->account().periodWordsUsed() == 12; }));
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/auth/login");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"email":"ada@example.org","password":"pw"})");
    EXPECT_EQ(requests[1].path, "/talk/usage");
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer " + kToken);
}

} // namespace
} // namespace quillsay::testing
