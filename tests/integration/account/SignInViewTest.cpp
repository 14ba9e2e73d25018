// The sign-in view of the settings window against quillsay-server, and against a scripted server
// for the answers the real one never gives, over real HTTP on loopback.

#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"
#include "ServerProcess.h"
#include "TemporaryFolder.h"

#include "views/AccountPage.h"
#include "views/LoginView.h"
#include "views/SettingsStyle.h"
#include "views/SettingsView.h"
#include "state/Account.h"
#include "state/ServiceConnection.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// The account is created on the server with these, and the tests type them, so the right password
// signs in.
constexpr const char* kEmail = "ada@example.org";
constexpr const char* kPassword = "correct horse battery staple";

// Clears both fields first, since keyClicks appends to what is already there. Keys go through the
// widgets as a user's typing would.
void type(LoginView& view, const QString& email, const QString& password)
{
    view.emailField()->clear();
    view.passwordField()->clear();
    QTest::keyClicks(view.emailField(), email);
    QTest::keyClicks(view.passwordField(), password);
}

// Found by object name, so renaming that label in the view breaks these lookups.
QLabel* errorLine(LoginView& view) { return view.findChild<QLabel*>(QStringLiteral("loginError")); }

class SignInViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Adds a free-plan user to a fresh database in the temporary folder, passing the password
        // on standard input, before the server process opens that database.
        const CommandResult added = runServerCommand(
            {"--add-user", kEmail, "--plan", "free", "--database", (folder / "server.sqlite").string()},
            std::string(kPassword) + "\n");
        ASSERT_EQ(added.exitCode, 0) << added.output;
        server = std::make_unique<ServerProcess>(folder / "server.sqlite", std::vector<std::string>{"--quiet"});
        // The client's origins point at the running server's API port, so sign-in goes over real
        // HTTP on loopback.
        harness = std::make_unique<AccountHarness>(originsFor("http://127.0.0.1:" + std::to_string(server->apiPort())));
        state = harness->start();
        view = std::make_unique<SettingsView>(*state, SettingsPage::account, SettingsServices{});
        view->resize(600, 500);
        view->show();
    }

    // Declared first so it is destroyed last, after the view, state, harness and server that use
    // its database.
    TemporaryFolder folder;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<AccountHarness> harness;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SettingsView> view;
};

TEST_F(SignInViewTest, AWrongPasswordShowsTheRedLineAndANewAttemptClearsIt)
{
    LoginView& login = *view->loginView();
    type(login, QString::fromLatin1(kEmail), QStringLiteral("not the password"));
    QTest::mouseClick(login.signInButton(), Qt::LeftButton);
    // Loading starts synchronously on the click, before any answer arrives.
    EXPECT_TRUE(login.isLoading());
    EXPECT_EQ(login.signInButton()->text(), QStringLiteral("Logging in..."));
    EXPECT_FALSE(login.signInButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !login.isLoading(); }));

    QLabel* error = errorLine(login);
    ASSERT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Login failed, please try again"));
    EXPECT_EQ(static_cast<ToneLabel*>(error)->tone(), Tone::red);
    EXPECT_EQ(login.signInButton()->text(), QStringLiteral("Log In"));
    EXPECT_TRUE(login.signInButton()->isEnabled());
    // The sidebar appears only once signed in, as the second attempt shows.
    EXPECT_FALSE(view->showsSidebar());

    // The next attempt clears the line as it starts, and this one signs in.
    type(login, QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
    QTest::keyClick(login.passwordField(), Qt::Key_Return);
    // Checked right after Return, before any answer, so the line must be hidden as the attempt
    // starts rather than when it ends.
    EXPECT_FALSE(error->isVisible());
    EXPECT_FALSE(login.errorMessage());
    ASSERT_TRUE(waitUntil([&] { return view->showsSidebar(); }));
    EXPECT_EQ(view->selectedPage(), SettingsPage::account);
    auto* page = qobject_cast<AccountPage*>(view->currentPage());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("accountEmail"))->text(), QString::fromLatin1(kEmail));
    // The usage line is checked only after the account's word limit has loaded from the server.
    ASSERT_TRUE(waitUntil([&] { return state->account().periodWordsLimit().has_value(); }));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("usageWords"))->text(), QStringLiteral("0 / 10000 words"));
}

TEST(SignInViewFailures, TwoQuickPressesSendOneRequest)
{
    ScriptedHttpServer scripted;
    // Status 201 with a body that is not JSON: a success at the HTTP level that cannot be decoded.
    scripted.script("/auth/login", ScriptedAnswer::respond(201, "this is not JSON"));
    AccountHarness harness(originsFor(scripted.origin()));
    auto state = harness.start();
    LoginView login(state->account(), state->service(), {});
    type(login, QString::fromLatin1(kEmail), QStringLiteral("pw"));
    QTest::mouseClick(login.signInButton(), Qt::LeftButton);
    // The second click and the Return both come while the first request is still loading.
    QTest::mouseClick(login.signInButton(), Qt::LeftButton);
    QTest::keyClick(login.passwordField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !login.isLoading(); }));
    settle(200);
    int logins = 0;
    // Counts only the login path; requests to other paths on this origin are not counted.
    for (const auto& request : scripted.requests())
        logins += request.path == "/auth/login" ? 1 : 0;
    EXPECT_EQ(logins, 1);
    // An answer that does not decode is reported like every failure of the sign-in itself.
    EXPECT_EQ(errorLine(login)->text(), QStringLiteral("Login failed, please try again"));
}

TEST(SignInViewFailures, AServiceThatIsNotThereShowsTheTransportError)
{
    int port = 0;
    {
        // Constructed and destroyed at once, so the port was bound a moment ago and nothing
        // listens on it now.
        ScriptedHttpServer closed; // a port that was free a moment ago
        port = closed.port();
    }
    AccountHarness harness(originsFor("http://127.0.0.1:" + std::to_string(port)));
    auto state = harness.start();
    LoginView login(state->account(), state->service(), {});
    type(login, QString::fromLatin1(kEmail), QStringLiteral("pw"));
    // Calls signIn directly rather than through a click.
    login.signIn();
    ASSERT_TRUE(waitUntil([&] { return !login.isLoading(); }));
    ASSERT_TRUE(login.errorMessage());
    EXPECT_FALSE(login.errorMessage()->isEmpty());
    // The message must come from the transport failure, not be the generic sign-in failure text.
    EXPECT_NE(*login.errorMessage(), QStringLiteral("Login failed, please try again"));
    // isVisibleTo is used because the view itself is never shown here.
    EXPECT_TRUE(errorLine(login)->isVisibleTo(&login));
}

TEST(SignInViewFailures, CreateAnAccountOpensTheSignUpPageWithoutAToken)
{
    // No server runs here: both buttons only hand a URL to the harness's opener, which records it.
    AccountHarness harness(originsFor("http://127.0.0.1:9", "https://web.example"));
    auto state = harness.start();
    LoginView login(state->account(), state->service(), {});
    QTest::mouseClick(login.findChild<QPushButton*>(QStringLiteral("createAccountButton")), Qt::LeftButton);
    ASSERT_EQ(harness.opener.opened.size(), 1u);
    // The sign-up URL is built on the second, web origin and carries no token.
    EXPECT_EQ(harness.opener.opened[0].toString(), QStringLiteral("https://web.example/signup?from=macosapp"));
    QTest::mouseClick(login.findChild<QPushButton*>(QStringLiteral("connectDriftnoteButton")), Qt::LeftButton);
    ASSERT_EQ(harness.opener.opened.size(), 2u);
    // The connect button opens the authorize path on the API origin.
    EXPECT_TRUE(harness.opener.opened[1].toString().startsWith(QStringLiteral("http://127.0.0.1:9/oauth/authorize")));
}

} // namespace
} // namespace quillsay::testing
