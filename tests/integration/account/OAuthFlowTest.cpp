// The partner sign-in: the authorize page of quillsay-server, the callback URL delivered by a real
// second `quillsay` process over the instance socket, the code exchange; and the checks that keep
// forged or stale callbacks out.

#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"
#include "ServerProcess.h"
#include "TemporaryFolder.h"

#include "app/AppDelegate.h"
#include "platform/desktop/InstanceChannel.h"
#include "state/Account.h"
#include "state/SettingsKeys.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace quillsay::testing {
namespace {

// The account the service is seeded with and auto-approves.
constexpr const char* kEmail = "grace@example.org";

// Every test gets its own runtime and settings folders, so its instance socket is its own.
class OAuthFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The instance socket lives under XDG_RUNTIME_DIR, so each test gets its own; mode 0700
        // keeps the folder to this user, and the variables set here are inherited by second
        // processes through systemEnvironment().
        std::filesystem::create_directories(folder / "runtime");
        ::chmod((folder / "runtime").c_str(), 0700);
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString((folder / "runtime").string()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((folder / "config").string()));
    }

    void startService()
    {
        // Seeds the database with the user before the server starts; the password goes in through
        // standard input.
        const CommandResult added = runServerCommand(
            {"--add-user", kEmail, "--plan", "pro", "--database", (folder / "server.sqlite").string()},
            "correct horse battery staple\n");
        ASSERT_EQ(added.exitCode, 0) << added.output;
        // With --auto-approve, a plain GET of the authorize page answers with the redirect, as
        // approve() expects.
        server = std::make_unique<ServerProcess>(folder / "server.sqlite",
                                                 std::vector<std::string>{"--quiet", "--auto-approve", kEmail});
        // The harness gets the server's API, web and authorize ports; analytics goes to the API
        // origin plus /analytics, as originsFor builds it.
        harness = std::make_unique<AccountHarness>(
            originsFor("http://127.0.0.1:" + std::to_string(server->apiPort()),
                       "http://127.0.0.1:" + std::to_string(server->webPort()),
                       "http://127.0.0.1:" + std::to_string(server->authorizePort()) + "/oauth/authorize"));
        state = harness->start();
    }

    // The browser's part: load the authorize page the app opened and give the redirect's target.
    std::string approve(const QUrl& authorizeUrl)
    {
        // Only path and query are sent, since the client from server->authorize() already points
        // at the authorize port.
        auto client = server->authorize();
        const auto response = client->Get(authorizeUrl.toString(QUrl::FullyEncoded | QUrl::RemoveScheme |
                                                                QUrl::RemoveAuthority).toStdString());
        EXPECT_TRUE(response);
        if (!response)
            return {};
        EXPECT_EQ(response->status, 302) << response->body;
        return response->get_header_value("Location");
    }

    // `quillsay URL` as the desktop entry runs it: it must hand the URL over and end with 0.
    void deliverFromSecondProcess(const std::string& url)
    {
        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Dropping both display variables checks that handing the URL over needs no display.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        second.setProcessEnvironment(environment);
        second.start(QStringLiteral(QUILLSAY_APP_BINARY), {QString::fromStdString(url)});
        ASSERT_TRUE(second.waitForStarted());
        // The running instance answers from this thread's event loop.
        ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 20000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
        EXPECT_TRUE(second.readAllStandardOutput().contains("handed to the running Quillsay"));
    }

    TemporaryFolder folder;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<AccountHarness> harness;
    std::unique_ptr<AppState> state;
};

TEST_F(OAuthFlowTest, RoundTripThroughTheAuthorizePageAndASecondProcess)
{
    startService();
    // The delegate reaches the AppState through a lambda, so it uses whatever state the fixture
    // holds; setupURLHandler must succeed before a second process can hand anything over.
    AppDelegate delegate([this] { return state.get(); }, desktop::instanceSocketPath());
    ASSERT_TRUE(delegate.setupURLHandler());

    // Cleared so the events checked below are this sign-in's only.
    harness->analytics.events.clear();
    // Started before the sign-in so every log line of the round trip is captured.
    StdoutCapture capture;
    QElapsedTimer clock;
    clock.start();
    state->account().startDriftnoteOAuth();
    // The authorize URL goes to the recording opener instead of a browser, so it can be read back.
    ASSERT_EQ(harness->opener.opened.size(), 1u);
    const QUrl authorize = harness->opener.opened[0];
    const std::string location = approve(authorize);
    // rfind from position 0 is a starts-with check: the redirect must target the app's callback
    // and carry a code.
    ASSERT_EQ(location.rfind("quillsay://oauth-callback?code=", 0), 0u) << location;
    deliverFromSecondProcess(location);
    // The user is set only once the code exchange with the service has finished.
    ASSERT_TRUE(waitUntil([&] { return state->account().user().has_value(); }));
    const auto elapsed = clock.elapsed();
    const QString output = capture.stop();
    // Printed after the capture stops, so the timing reaches the real standard output.
    std::printf("⏱ partner sign-in round trip (authorize page, second process, exchange): %lld ms\n",
                static_cast<long long>(elapsed));

    // The authorize URL carries this attempt's state and the challenge of its verifier.
    const QUrlQuery query(authorize);
    // The state and challenge tie the callback to this attempt; the verifier itself goes only into
    // the exchange.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("client_id")), QStringLiteral("quillsay_macos_app"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
    EXPECT_TRUE(authorize.toString(QUrl::FullyEncoded).contains(QStringLiteral("scope=user:read%20subscription:read")));

    EXPECT_EQ(state->account().user()->email, kEmail);
    EXPECT_TRUE(state->account().user()->subscription);
    ASSERT_TRUE(state->account().accessToken());
    EXPECT_EQ(harness->storedToken(), state->account().accessToken());
    ASSERT_TRUE(state->account().driftnoteEntitlement());
    EXPECT_TRUE(state->account().driftnoteEntitlement()->eligible);
    EXPECT_EQ(state->account().driftnoteEntitlement()->planName, "Driftnote Pro");
    EXPECT_TRUE(harness->defaults.data(settingsKey::driftnoteEntitlement));
    // State and verifier are cleared once the attempt finishes, so a replayed callback has nothing
    // to match.
    EXPECT_FALSE(state->account().oauthCodeVerifier);
    EXPECT_FALSE(state->account().oauthState);
    EXPECT_EQ(harness->analytics.events,
              QStringList({QStringLiteral("Driftnote OAuth Started"), QStringLiteral("Driftnote OAuth Success")}));
    EXPECT_EQ(harness->analytics.lastProperties.value(QStringLiteral("plan_name")).toString(), QStringLiteral("Driftnote Pro"));

    // The expected lines show the code as <redacted> wherever the URL is printed.
    for (const char* line : {"🔗 Opening Driftnote OAuth: ", "🔗 URL Event received", "✅ Processing URL: quillsay://oauth-callback?code=<redacted>&state=",
                             "  → Host: oauth-callback", "  → Query: code=<redacted>&state=", " AppState handling URL: quillsay://oauth-callback?code=<redacted>",
                             "✅ Processing OAuth callback", "🔄 Exchanging OAuth code for tokens...",
                             "✅ OAuth success, logging in user: grace@example.org",
                             "📢 Notification: Welcome! - Quillsay Pro activated via Driftnote."})
        EXPECT_TRUE(output.contains(QString::fromUtf8(line))) << line << "\n" << output.toStdString();
    // The code is taken from the real callback URL; neither it nor the token may appear anywhere
    // in the output.
    const QString code = QUrlQuery(QUrl(QString::fromStdString(location))).queryItemValue(QStringLiteral("code"));
    ASSERT_FALSE(code.isEmpty());
    EXPECT_FALSE(output.contains(code)) << "the authorization code was printed";
    EXPECT_FALSE(output.contains(*state->account().accessToken())) << "the access token was printed";
}

TEST_F(OAuthFlowTest, OnlyTheLatestAttemptCanFinishAndIncompleteCallbacksKeepItPending)
{
    startService();
    state->account().startDriftnoteOAuth();
    const std::string first = approve(harness->opener.opened.at(0));
    // A second attempt replaces the first's state and verifier, so the first callback is now
    // stale.
    state->account().startDriftnoteOAuth();
    const std::string second = approve(harness->opener.opened.at(1));
    // Kept to check that rejected callbacks leave the pending attempt as it was.
    const auto pendingState = state->account().oauthState;
    const auto pendingVerifier = state->account().oauthCodeVerifier;

    StdoutCapture capture;
    // The first callback carries the old state and is rejected as a state mismatch.
    state->handleURL(QUrl(QString::fromStdString(first)));
    const QUrl secondUrl(QString::fromStdString(second));
    QUrlQuery codeOnly;
    // Builds a callback with the latest code but no state, which must be rejected as incomplete.
    codeOnly.addQueryItem(QStringLiteral("code"), QUrlQuery(secondUrl).queryItemValue(QStringLiteral("code")));
    QUrl withoutState(QStringLiteral("quillsay://oauth-callback"));
    withoutState.setQuery(codeOnly);
    state->handleURL(withoutState);
    // Gives an exchange that was wrongly started time to show before the checks.
    settle();
    const QString rejected = capture.stop();
    EXPECT_TRUE(rejected.contains(QStringLiteral("❌ OAuth state mismatch"))) << rejected.toStdString();
    EXPECT_TRUE(rejected.contains(QStringLiteral("❌ Invalid OAuth callback: missing code or state")));
    EXPECT_FALSE(state->account().accessToken());
    EXPECT_EQ(state->account().oauthState, pendingState);
    EXPECT_EQ(state->account().oauthCodeVerifier, pendingVerifier);

    // The untouched callback of the latest attempt still completes it.
    state->handleURL(secondUrl);
    ASSERT_TRUE(waitUntil([&] { return state->account().user().has_value(); }));
    EXPECT_FALSE(state->account().oauthState);
}

TEST_F(OAuthFlowTest, HostileUrlsChangeNothing)
{
    startService();
    state->account().startDriftnoteOAuth();
    // The pending attempt's state; several URLs below carry it duplicated, lowercased or with a
    // suffix.
    const QString pending = *state->account().oauthState;
    AppDelegate delegate([this] { return state.get(); }, desktop::instanceSocketPath());
    const QString longValue(200000, QLatin1Char('A'));
    // Empty and partial callbacks, duplicate parameters, a state differing only in case,
    // 200000-character values, a wrong host, other hosts and schemes, bad percent escapes, and
    // texts with a secret in a fragment or after a second question mark.
    const QString urls[] = {
        QStringLiteral("quillsay:"),
        QStringLiteral("quillsay://"),
        QStringLiteral("quillsay://oauth-callback"),
        QStringLiteral("quillsay://oauth-callback?"),
        QStringLiteral("quillsay://oauth-callback?code=&state="),
        QStringLiteral("quillsay://oauth-callback?code&state"),
        QStringLiteral("quillsay://oauth-callback?code=a&code=b&state=x&state=") + pending,
        QStringLiteral("quillsay://oauth-callback?code=a&state=") + pending.toLower(),
        QStringLiteral("quillsay://oauth-callback?code=") + longValue + QStringLiteral("&state=") + longValue,
        QStringLiteral("quillsay://evil.example/oauth-callback?code=a&state=") + pending + QStringLiteral("x"),
        QStringLiteral("quillsay://unknown-host?accessToken=abc"),
        QStringLiteral("javascript:alert(1)"),
        QStringLiteral("not a url at all"),
        QStringLiteral(""),
        QStringLiteral("quillsay://oauth-callback?code=%zz&state=%00"),
        // Texts that do not parse, with a secret where a query parser would not look.
        QStringLiteral("quillsay://oauth-callback?state=a#b&code=SECRET-1 x"),
        QStringLiteral("quillsay://oauth-callback#code=SECRET-2 x"),
        QStringLiteral("quillsay://refresh-account?x?accessToken=SECRET-3 x"),
    };
    StdoutCapture capture;
    for (const QString& url : urls)
        delegate.handleGetURLEvent(url);
    // nullopt stands for an event that carried no URL string.
    delegate.handleGetURLEvent(std::nullopt);
    settle(500);
    const QString output = capture.stop();

    // After all of them the attempt is pending exactly as before, and no sign-in happened.
    EXPECT_EQ(state->account().oauthState, pending);
    EXPECT_TRUE(state->account().oauthCodeVerifier);
    EXPECT_FALSE(state->account().accessToken());
    EXPECT_FALSE(state->account().user());
    EXPECT_FALSE(output.contains(QStringLiteral("Exchanging OAuth code"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("❌ Failed to get URL string from event")));
    EXPECT_TRUE(output.contains(QStringLiteral("❌ Failed to create URL from string: not a url at all")));
    EXPECT_TRUE(output.contains(QStringLiteral("⚠️ Unhandled URL scheme: ")));
    EXPECT_FALSE(output.contains(QStringLiteral("accessToken=abc"))) << output.toStdString();
    // No secret may be printed, even from texts that failed to parse.
    EXPECT_FALSE(output.contains(QStringLiteral("SECRET-"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("❌ Failed to create URL from string: quillsay://oauth-callback#code=<redacted>")))
        << output.toStdString();
}

TEST_F(OAuthFlowTest, AStartedInstanceTakesTheUrlOverAndAPlainSecondStartEnds)
{
    startService();
    AppDelegate delegate([this] { return state.get(); }, desktop::instanceSocketPath());
    ASSERT_TRUE(delegate.setupURLHandler());
    StdoutCapture capture;
    // refresh-account carries no code; handing it over must open the account settings page through
    // the presenter.
    deliverFromSecondProcess("quillsay://refresh-account");
    settle(300);
    const QString output = capture.stop();
    EXPECT_TRUE(output.contains(QStringLiteral("✅ Processing refresh-account request"))) << output.toStdString();
    ASSERT_FALSE(harness->presenter.pages.empty());
    EXPECT_EQ(harness->presenter.pages.back(), SettingsPage::account);

    QProcess plain;
    // With no argument the second process only reports the running instance and exits with 0.
    plain.start(QStringLiteral(QUILLSAY_APP_BINARY), {});
    ASSERT_TRUE(waitUntil([&] { return plain.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(plain.exitCode(), 0);
    EXPECT_TRUE(plain.readAllStandardOutput().contains("already running"));

    // No toggle handler yet: the second process says so and fails.
    QProcess toggle;
    // With no toggle handler set, the second process exits with 1.
    toggle.start(QStringLiteral(QUILLSAY_APP_BINARY), {QStringLiteral("--toggle")});
    ASSERT_TRUE(waitUntil([&] { return toggle.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(toggle.exitCode(), 1);
    bool toggled = false;
    // Once a handler is set, the same command exits with 0 and the handler runs in this process.
    delegate.setToggleHandler([&] { toggled = true; });
    QProcess toggleAgain;
    toggleAgain.start(QStringLiteral(QUILLSAY_APP_BINARY), {QStringLiteral("--toggle")});
    ASSERT_TRUE(waitUntil([&] { return toggleAgain.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(toggleAgain.exitCode(), 0);
    ASSERT_TRUE(waitUntil([&] { return toggled; }));
}

// Tests of the code exchange against a scripted server; server is declared before harness, so its
// origin is ready when the harness is built.
class OAuthExchangeFailureTest : public ::testing::Test {
protected:
    OAuthExchangeFailureTest() : harness(originsFor(server.origin())) {}

    // A pending attempt whose callback arrives with the right state.
    QString finishAttempt(AppState& state)
    {
        state.account().startDriftnoteOAuth();
        // Kept so a test can compare it with the verifier sent in the exchange.
        pendingVerifier = *state.account().oauthCodeVerifier;
        StdoutCapture capture;
        // Feeds the callback straight to the AppState with the pending state, so only the exchange
        // can fail.
        state.handleURL(QUrl(QStringLiteral("quillsay://oauth-callback?code=CODE123&state=") + *state.account().oauthState));
        // oauthState is cleared when the attempt ends, on success or failure, so this waits for
        // the exchange to end.
        EXPECT_TRUE(waitUntil([&] { return !state.account().oauthState; }));
        return capture.stop();
    }

    ScriptedHttpServer server;
    AccountHarness harness;
    QString pendingVerifier;
};

TEST_F(OAuthExchangeFailureTest, AnythingButCreatedIsAFailureThatClearsTheAttempt)
{
    // A token that must never show in output or analytics, whatever the exchange answered.
    const std::string token = "tok-SHOULD-NOT-PRINT";
    const std::string success = R"({"token":")" + token + R"(","id":5,"email":"e@x.org","roles":["user"]})";
    struct Row {
        const char* name;
        ScriptedAnswer answer;
        const char* failedLine;  // "❌ Token exchange failed: " line, or none
        const char* error;       // the "error" analytics property
    };
    // Only 201 counts as success: a 200 with a valid body still fails, and its body is printed
    // with the token redacted. A non-UTF-8 reason is reported as Unknown error; for the last two
    // rows no exchange line or error value is checked.
    const Row rows[] = {
        {"200 instead of 201", ScriptedAnswer::respond(200, success),
         R"(❌ Token exchange failed: {"token":"<redacted>","id":5)", nullptr},
        {"400 with a reason", ScriptedAnswer::respond(400, "invalid_grant"), "❌ Token exchange failed: invalid_grant", "invalid_grant"},
        {"not UTF-8", ScriptedAnswer::respond(400, "\xc3\x28"), "❌ Token exchange failed: Unknown error", "Unknown error"},
        {"undecodable", ScriptedAnswer::respond(201, R"({"token":1})"), nullptr, nullptr},
        {"reset", ScriptedAnswer::reset(), nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.script("/auth/driftnote-oauth", row.answer);
        harness.analytics.events.clear();
        // A fresh AppState for each row, built on the same harness and stores.
        auto state = harness.start();
        const QString output = finishAttempt(*state);

        EXPECT_FALSE(state->account().accessToken());
        EXPECT_FALSE(state->account().user());
        EXPECT_FALSE(state->account().oauthCodeVerifier);
        if (row.failedLine) {
            EXPECT_TRUE(output.contains(QString::fromUtf8(row.failedLine))) << output.toStdString();
        }
        // Every failing row ends in the same general failure line and notification.
        EXPECT_TRUE(output.contains(QStringLiteral("❌ OAuth failed: "))) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral(
            "📢 Notification: Connection Failed - Failed to connect to Driftnote. Please try again.")));
        EXPECT_FALSE(output.contains(QString::fromStdString(token))) << output.toStdString();
        EXPECT_TRUE(harness.analytics.events.contains(QStringLiteral("Driftnote OAuth Failed")));
        const QString error = harness.analytics.lastProperties.value(QStringLiteral("error")).toString();
        // An error property is sent for every row, even where its value is not checked.
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(error.contains(QString::fromStdString(token)));
        if (row.error) {
            EXPECT_EQ(error, QString::fromUtf8(row.error));
        }
    }
}

TEST_F(OAuthExchangeFailureTest, ExchangeRequestAndASuccessWithoutEntitlement)
{
    server.script("/auth/driftnote-oauth",
                  ScriptedAnswer::respond(201, R"({"token":"t","id":5,"email":"e@x.org","roles":[],"driftnote_entitlement":null})"));
    auto state = harness.start();
    // An entitlement stored before sign-in, so the checks below show that a null entitlement in
    // the answer clears it.
    state->account().setDriftnoteEntitlement(DriftnoteEntitlement{true, {}, std::string("Old"), {}, {}, {}});
    finishAttempt(*state);
    ASSERT_TRUE(state->account().user());
    EXPECT_FALSE(state->account().driftnoteEntitlement());
    // The cleared entitlement is stored as JSON null.
    EXPECT_EQ(harness.defaults.data(settingsKey::driftnoteEntitlement), QByteArrayLiteral("null"));
    // With no entitlement, the plan name sent to analytics is unknown.
    EXPECT_EQ(harness.analytics.lastProperties.value(QStringLiteral("plan_name")).toString(), QStringLiteral("unknown"));

    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The exchange is the last request the server received.
    const ScriptedRequest& exchange = requests.back();
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.headers.at("content-type"), "application/json");
    // No bearer token: the exchange rests on the code and verifier alone.
    EXPECT_EQ(exchange.headers.count("authorization"), 0u);
    const auto body = nlohmann::json::parse(exchange.body);
    // Exactly three fields: code, redirectUri and codeVerifier.
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body.at("code"), "CODE123");
    EXPECT_EQ(body.at("redirectUri"), "quillsay://oauth-callback");
    // The verifier is 128 characters long and is the one the attempt held.
    EXPECT_EQ(body.at("codeVerifier").get<std::string>().size(), 128u);
    EXPECT_EQ(QString::fromStdString(body.at("codeVerifier").get<std::string>()), pendingVerifier);
}

} // namespace
} // namespace quillsay::testing
