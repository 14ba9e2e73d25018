// Sign-in, the user record and the usage counters over real HTTP, and the account commands.

#include "ServerTestFixture.h"
#include "account/UsagePeriod.h"
#include "service/InternetDateTime.h"
#include "service/Records.h"

namespace quillsay::testing {
namespace {

// Drives the account side of the service over real HTTP: every test starts a fixture server seeded
// with one free user and one pro user, with the free word limit set to 1234. Tokens come from the
// login route or from signInAs and go back in bearer headers. Account changes are made by separate
// runs of the server binary in command mode against the same database file. The server keeps
// running meanwhile, and each change must show on its very next request.
class AccountApiTest : public ServiceTest {
protected:
    void SetUp() override
    {
        // Users are added before the server starts, so its first request already finds both; ann
        // has no subscription and pat has one.
        addUser("ann@example.org", "free");
        addUser("pat@example.org", "pro");
        // The usage test expects exactly this 1234 back as period_words_limit.
        startServer({"--free-word-limit", "1234"});
    }
};

TEST_F(AccountApiTest, SignInAnswersTheFlatLoginResponseWithAWorkingToken)
{
    const nlohmann::json credentials{{"email", "ann@example.org"}, {"password", kPassword}};
    // A successful sign-in answers 201, not 200.
    const auto response = api->Post("/auth/login", credentials.dump(), "application/json");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 201);
    const auto login = decodeRecord<LoginResponse>(response->body);
    ASSERT_TRUE(login.ok()) << login.error();
    // The raw JSON is checked as well, because the decoded record alone cannot show the layout:
    // the user's fields must sit beside the token, not inside a "user" object.
    EXPECT_FALSE(parseJson(response->body).contains("user")) << "the user's members stand at the top level";
    EXPECT_EQ(login->user.email, "ann@example.org");
    EXPECT_FALSE(login->user.subscription);

    // The token must work at once, and /users/me must return a user equal to the one in the login
    // response.
    const auto me = api->Get("/users/me", bearer(login->token));
    ASSERT_TRUE(me);
    ASSERT_EQ(me->status, 200);
    EXPECT_EQ(decodeRecord<UserResponse>(me->body).value(), login->user);
}

TEST_F(AccountApiTest, WrongCredentialsAre401)
{
    // Each pair is a known or unknown e-mail with a password that should not match, including an
    // empty one.
    const std::pair<const char*, const char*> attempts[] = {
        {"ann@example.org", "correct horse battery stapler"},
        {"ann@example.org", "Correct horse battery staple"},
        {"nobody@example.org", kPassword},
        {"ann@example.org", ""},
    };
    for (const auto& [email, password] : attempts) {
        const nlohmann::json credentials{{"email", email}, {"password", password}};
        const auto response = api->Post("/auth/login", credentials.dump(), "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 401) << email << " / " << password;
        // Searching the raw body means a refused login carries no token field under any shape.
        EXPECT_EQ(response->body.find("token"), std::string::npos);
    }
}

TEST_F(AccountApiTest, UsageCoversTheCurrentMonthWithFractionalSeconds)
{
    const auto response = api->Get("/talk/usage", bearer(signInAs("ann@example.org")));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
    const auto usage = decodeRecord<UsageStatsResponse>(response->body);
    ASSERT_TRUE(usage.ok()) << usage.error();
    const auto start = parseInternetDateTime(usage->period_start_date);
    const auto end = parseInternetDateTime(usage->period_end_date);
    // Both dates must parse. The message names missing fractional seconds as the likely cause,
    // since the parser expects them.
    ASSERT_TRUE(start && end) << "dates need fractional seconds: " << response->body;
    // The expected period comes from the server's own monthContaining at the current time, so both
    // sides compute the month the same way.
    const server::UsagePeriod month = server::monthContaining(server::secondsNow());
    EXPECT_EQ(*start, month.start);
    EXPECT_EQ(*end, month.end);
    // A fresh user has used no words in the period or in total, and the limit is the value passed
    // in SetUp.
    EXPECT_EQ(usage->period_words_used, 0);
    EXPECT_EQ(usage->period_words_limit, 1234);
    EXPECT_EQ(usage->lifetime_words_used, 0);
}

TEST_F(AccountApiTest, ProAccountsCarryASubscription)
{
    const auto response = api->Get("/users/me", bearer(signInAs("pat@example.org")));
    ASSERT_TRUE(response);
    const auto user = decodeRecord<UserResponse>(response->body);
    ASSERT_TRUE(user.ok()) << user.error();
    ASSERT_TRUE(user->subscription);
    // The pro plan shows up as a subscription whose status is "active".
    EXPECT_EQ(user->subscription->status, "active");
}

TEST_F(AccountApiTest, MissingOrBadBearerIs401)
{
    const std::string token = signInAs("ann@example.org");
    // Refused headers, in order: no header, the scheme with no token, the scheme and a space, an
    // extra character, a lowercase scheme, the Basic scheme, and a token missing its first
    // character. The scheme is therefore matched case-sensitively.
    const httplib::Headers refused[] = {
        {},
        {{"Authorization", "Bearer"}},
        {{"Authorization", "Bearer "}},
        {{"Authorization", "Bearer " + token + "x"}},
        {{"Authorization", "bearer " + token}},
        {{"Authorization", "Basic " + token}},
        {{"Authorization", "Bearer " + token.substr(1)}},
    };
    // Both protected routes must refuse every header variant.
    for (const char* path : {"/users/me", "/talk/usage"}) {
        for (const auto& headers : refused) {
            const auto response = api->Get(path, headers);
            ASSERT_TRUE(response);
            // Printing the header value shows which variant failed.
            EXPECT_EQ(response->status, 401) << path << " " << (headers.empty() ? "" : headers.begin()->second);
        }
    }
}

TEST_F(AccountApiTest, RevokedTokensAreRefused)
{
    const std::string token = signInAs("ann@example.org");
    ASSERT_EQ(api->Get("/users/me", bearer(token))->status, 200);
    // This command runs while the server is still up, against the database file the server has
    // open.
    const CommandResult revoked =
        runServerCommand({"--revoke-tokens", "ann@example.org", "--database", databaseFile().string()}, "");
    ASSERT_EQ(revoked.exitCode, 0) << revoked.output;
    // The old token is refused right away, with no restart.
    EXPECT_EQ(api->Get("/users/me", bearer(token))->status, 401);
    // Revocation only hits tokens that already exist: a fresh sign-in gets a working one.
    EXPECT_EQ(api->Get("/users/me", bearer(signInAs("ann@example.org")))->status, 200) << "a new sign-in works";
}

TEST_F(AccountApiTest, PlanChangesShowOnTheNextRequest)
{
    const std::string token = signInAs("ann@example.org");
    const CommandResult changed =
        runServerCommand({"--set-plan", "ann@example.org", "pro", "--database", databaseFile().string()}, "");
    ASSERT_EQ(changed.exitCode, 0);
    // A token issued under the free plan now reports a subscription, so the plan is read when the
    // request comes in, not when the user signed in.
    EXPECT_TRUE(decodeRecord<UserResponse>(api->Get("/users/me", bearer(token))->body)->subscription);
}

TEST_F(AccountApiTest, AddUserCommandRefusesDuplicatesAndWeakInput)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
    };
    const std::string database = databaseFile().string();
    // Expected exit codes: 2 for an e-mail already present, 1 for a short or empty password or a
    // malformed e-mail, 64 for an unknown plan. The password is the command's standard input.
    const Case cases[] = {
        {{"--add-user", "ann@example.org", "--database", database}, "another long password\n", 2},
        {{"--add-user", "new@example.org", "--database", database}, "short\n", 1},
        {{"--add-user", "new@example.org", "--database", database}, "", 1},
        {{"--add-user", "not-an-email", "--database", database}, "long enough password\n", 1},
        {{"--add-user", "new@example.org", "--plan", "gold", "--database", database}, "long enough password\n", 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runServerCommand(c.arguments, c.input).exitCode, c.exitCode) << c.arguments[1];
    EXPECT_TRUE(signInAs("new@example.org").empty());
    // The duplicate was refused without overwriting ann's password.
    EXPECT_FALSE(signInAs("ann@example.org").empty()) << "the existing password is unchanged";
}

TEST_F(AccountApiTest, ASecondServerCannotTakeAPortInUse)
{
    const std::vector<std::string> samePort{"--api-port", std::to_string(server->apiPort())};
    // The second process gets its own database file, so only the port clashes, and its start must
    // throw std::runtime_error.
    EXPECT_THROW(ServerProcess(folder / "other.sqlite", samePort), std::runtime_error);
    // The failed start leaves the first server serving.
    EXPECT_EQ(api->Get("/talk/usage", bearer(signInAs("ann@example.org")))->status, 200);
}

} // namespace
} // namespace quillsay::testing
