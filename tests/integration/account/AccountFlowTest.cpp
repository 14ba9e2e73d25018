// The account operations against quillsay-server over real HTTP on loopback.

#include "AccountTestSupport.h"
#include "ServerProcess.h"
#include "TemporaryFolder.h"
#include "hotkey/HotKey.h"
#include "support/RecordingFakes.h"
#include "state/Account.h"
#include "state/DictationSession.h"
#include "state/SettingsKeys.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// The e-mail of the account created on the real server in SetUp.
constexpr const char* kEmail = "ada@example.org";
// Also fed to --add-user on standard input, so signIn uses the same password.
constexpr const char* kPassword = "correct horse battery staple";

// Runs a real server process on a SQLite file inside a temporary folder. folder is declared first,
// so it is destroyed last, after the server process has stopped.
class AccountFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The user is created in the database file before the server process opens it.
        addUser(kEmail, "free");
        server = std::make_unique<ServerProcess>(folder / "server.sqlite", std::vector<std::string>{"--quiet"});
        harness = std::make_unique<AccountHarness>(
            originsFor("http://127.0.0.1:" + std::to_string(server->apiPort())));
    }

    // Adds an account with the given plan. The password goes in on standard input followed by a
    // newline.
    void addUser(const std::string& email, const std::string& plan)
    {
        const CommandResult added = runServerCommand(
            {"--add-user", email, "--plan", plan, "--database", (folder / "server.sqlite").string()},
            std::string(kPassword) + "\n");
        ASSERT_EQ(added.exitCode, 0) << added.output;
    }

    // Runs a server command on the same database file as the running server, so changes such as a
    // new plan or revoked tokens reach it.
    void serverCommand(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> words = arguments;
        words.insert(words.end(), {"--database", (folder / "server.sqlite").string()});
        ASSERT_EQ(runServerCommand(words, "").exitCode, 0);
    }

    // Signs in and waits until the account state has been applied.
    void signIn(AppState& state)
    {
        std::optional<std::optional<AccountError>> result;
        state.account().login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword),
                    [&](const std::optional<AccountError>& error) { result = error; });
        // Waiting for the word limit, not only for the callback, makes sure the usage answer is
        // applied before the test goes on.
        ASSERT_TRUE(waitUntil([&] { return result && state.account().periodWordsLimit(); }));
        // value() runs only when the assertion fails, that is when result holds an error.
        ASSERT_FALSE(*result) << result->value().debugText().toStdString();
    }

    TemporaryFolder folder;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<AccountHarness> harness;
};

TEST_F(AccountFlowTest, SignInStoresTokenUserAndUsageAndOpensPermissionsWhenOneIsMissing)
{
    harness->permissions.microphone = PermissionStatus::denied;
    auto state = harness->start();
    // Drops pages opened during start-up, so only pages opened by the sign-in are counted.
    harness->presenter.pages.clear();

    QElapsedTimer clock;
    clock.start();
    std::optional<std::optional<AccountError>> result;
    state->account().login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword),
                 [&](const std::optional<AccountError>& error) { result = error; });
    // lifetimeWordsUsed is 0 for a new account, so this waits for the value to be present, not for
    // it to be non-zero.
    ASSERT_TRUE(waitUntil([&] { return result && state->account().user() && state->account().lifetimeWordsUsed(); }));
    std::printf("⏱ e-mail sign-in round trip (sign-in, usage, state applied): %lld ms\n",
                static_cast<long long>(clock.elapsed()));
    ASSERT_FALSE(*result);

    ASSERT_TRUE(state->account().accessToken());
    // The stored token is the one in memory.
    EXPECT_EQ(harness->storedToken(), state->account().accessToken());
    // The token lives only in the secret store.
    EXPECT_FALSE(harness->defaults.contains(settingsKey::accessToken));
    EXPECT_EQ(state->account().user()->email, kEmail);
    // A free plan has no subscription; the server gives it a limit of 10000 words.
    EXPECT_FALSE(state->account().user()->subscription);
    EXPECT_EQ(state->account().periodWordsLimit(), 10000);
    EXPECT_EQ(state->account().periodWordsUsed(), 0);
    EXPECT_EQ(state->account().lifetimeWordsUsed(), 0);
    ASSERT_TRUE(state->account().periodStartDate() && state->account().periodEndDate());
    EXPECT_LT(*state->account().periodStartDate(), *state->account().periodEndDate());
    EXPECT_EQ(harness->defaults.integer(settingsKey::periodWordsLimit), 10000);
    EXPECT_TRUE(harness->defaults.data(settingsKey::userData));

    EXPECT_TRUE(harness->analytics.events.contains(QStringLiteral("App Login Success")));
    // The analytics are identified once, with the signed-in user's id.
    ASSERT_EQ(harness->analytics.identified.size(), 1u);
    EXPECT_EQ(harness->analytics.identified[0], state->account().user()->id);
    ASSERT_FALSE(harness->presenter.pages.empty());
    // A denied microphone makes the Permissions page the last page opened.
    EXPECT_EQ(harness->presenter.pages.back(), SettingsPage::permissions);
}

// Everything is granted, but a window manager holds Alt+Space: the screen after signing in is the
// Permissions page, whose card says so and offers the ways out, not nothing at all.
TEST_F(AccountFlowTest, SignInWithTheShortcutTakenOpensThePermissionsPage)
{
    struct Case {
        const char* what;
        bool taken;
        std::vector<SettingsPage> pages;
    };
    const Case cases[] = {
        {"the shortcut is free", false, {}},
        {"another program holds Alt+Space", true, {SettingsPage::permissions}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake registrar for each case; putting Alt+Space in taken makes the shortcut's
        // registration fail.
        FakeHotKeyRegistrar registrar;
        if (c.taken)
            registrar.taken.insert(QStringLiteral("Alt+Space"));
        // Set before start so the shortcut is registered through this registrar; it is set back to
        // null only after state.reset(), because the registrar is a local that dies with this
        // iteration.
        harness->hotKeys.setRegistrar(&registrar);
        harness->permissions.microphone = PermissionStatus::authorized;
        harness->permissions.accessibilityTrusted = true;
        auto state = harness->start();
        ASSERT_EQ(state->session().isShortcutTaken(), c.taken);
        harness->presenter.pages.clear();
        signIn(*state);
        // A predicate that never holds just lets 200 ms pass for the queued page call.
        waitUntil([] { return false; }, 200); // the page opens from a queued call
        // When the shortcut is free, no page opens at all.
        EXPECT_EQ(harness->presenter.pages, c.pages);
        state.reset();
        harness->hotKeys.setRegistrar(nullptr);
        // Removes the token left by signIn, so the next case starts signed out.
        harness->secrets.remove(settingsKey::accessToken);
    }
}

TEST_F(AccountFlowTest, WrongPasswordFailsWithTheServiceStatusAndChangesNothing)
{
    auto state = harness->start();
    std::optional<std::optional<AccountError>> result;
    state->account().login(QString::fromLatin1(kEmail), QStringLiteral("not the password"),
                 [&](const std::optional<AccountError>& error) { result = error; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    // The wrong password yields the service's 401 as the code, with the generic text as the
    // description.
    EXPECT_EQ((*result)->code, 401);
    EXPECT_EQ((*result)->description, QStringLiteral("Login failed, please try again"));
    settle();
    EXPECT_FALSE(state->account().accessToken());
    EXPECT_FALSE(state->account().user());
    EXPECT_FALSE(harness->storedToken());
    EXPECT_FALSE(harness->analytics.events.contains(QStringLiteral("App Login Success")));
}

TEST_F(AccountFlowTest, TheDevelopmentHostNameReachesALoopbackOnlyService)
{
    // The development origins say "localhost" while the service listens on 127.0.0.1 only; a
    // resolver that tries ::1 first must still arrive.
    harness->origins = originsFor("http://localhost:" + std::to_string(server->apiPort()));
    // The origins are changed before start, so this state uses "localhost".
    auto state = harness->start();
    signIn(*state);
    EXPECT_EQ(state->account().user()->email, kEmail);
}

TEST_F(AccountFlowTest, RefreshPicksUpAPlanChange)
{
    auto state = harness->start();
    signIn(*state);
    ASSERT_FALSE(state->account().user()->subscription);
    // The plan changes on the server only; the app learns of it at the refresh.
    serverCommand({"--set-plan", kEmail, "pro"});

    bool done = false;
    state->account().refreshAccount([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_TRUE(state->account().user());
    ASSERT_TRUE(state->account().user()->subscription);
    EXPECT_EQ(state->account().user()->subscription->status, "active");
    // The refresh keeps the user signed in.
    EXPECT_TRUE(state->account().accessToken());
}

TEST_F(AccountFlowTest, ARefusedTokenSignsOutButKeepsCountersAndEntitlement)
{
    auto state = harness->start();
    signIn(*state);
    // The entitlement is set locally; the refused fetch must leave it in place.
    state->account().setDriftnoteEntitlement(DriftnoteEntitlement{true, "active", "Driftnote Pro", "monthly", 1, std::nullopt});
    // Clears the sign-in's events, so only the fetch's events are compared.
    harness->analytics.events.clear();
    // Revoking makes the next fetch with the current token be refused.
    serverCommand({"--revoke-tokens", kEmail});

    bool done = false;
    state->account().fetchUser([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(state->account().accessToken());
    EXPECT_FALSE(harness->storedToken());
    EXPECT_FALSE(state->account().user());
    EXPECT_EQ(state->account().periodWordsLimit(), 10000);
    EXPECT_EQ(harness->defaults.integer(settingsKey::periodWordsLimit), 10000);
    EXPECT_TRUE(state->account().driftnoteEntitlement());
    EXPECT_TRUE(harness->defaults.data(settingsKey::driftnoteEntitlement));
    // A sign-out caused by a refused token records only "reset", with no logout event.
    EXPECT_EQ(harness->analytics.events, QStringList{QStringLiteral("reset")});
}

TEST_F(AccountFlowTest, SignOutClearsTheAccountButKeepsEntitlementAndHistory)
{
    auto state = harness->start();
    signIn(*state);
    state->account().setDriftnoteEntitlement(DriftnoteEntitlement{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                        "no_active_subscription"});
    // A history entry stored directly, to show that signing out leaves it in place.
    harness->defaults.setData(QStringLiteral("history.items"), QByteArrayLiteral("[]"));
    harness->analytics.events.clear();

    // The checks below follow right away with no wait, so the sign-out's effects are already
    // visible when it returns.
    state->account().signOut();
    EXPECT_FALSE(state->account().accessToken());
    EXPECT_FALSE(harness->storedToken());
    EXPECT_FALSE(state->account().user());
    EXPECT_FALSE(state->account().periodStartDate() || state->account().periodEndDate() || state->account().periodWordsUsed() ||
                 state->account().periodWordsLimit() || state->account().lifetimeWordsUsed());
    for (const QString& key : {settingsKey::userData, settingsKey::periodStartDate, settingsKey::periodEndDate,
                               settingsKey::periodWordsUsed, settingsKey::periodWordsLimit,
                               settingsKey::lifetimeWordsUsed})
        EXPECT_FALSE(harness->defaults.contains(key)) << key.toStdString();
    EXPECT_TRUE(harness->defaults.contains(settingsKey::driftnoteEntitlement));
    EXPECT_TRUE(harness->defaults.contains(QStringLiteral("history.items")));
    // The user sign-out records the logout event before "reset".
    EXPECT_EQ(harness->analytics.events,
              QStringList({QStringLiteral("App Logout Success"), QStringLiteral("reset")}));
}

TEST_F(AccountFlowTest, StartUpWithAStoredTokenRefreshesUserAndCounters)
{
    auto api = server->api();
    // The token is obtained straight from the server's API, outside the app, and placed in the
    // secret store as a stored token.
    const std::string token = quillsay::testing::signIn(*api, kEmail, kPassword);
    ASSERT_FALSE(token.empty());
    harness->secrets.store(settingsKey::accessToken, QString::fromStdString(token));

    auto state = harness->start();
    ASSERT_TRUE(waitUntil([&] { return state->account().user() && state->account().periodWordsLimit(); }));
    EXPECT_EQ(state->account().user()->email, kEmail);
    EXPECT_EQ(state->account().periodWordsLimit(), 10000);
}

} // namespace
} // namespace quillsay::testing
