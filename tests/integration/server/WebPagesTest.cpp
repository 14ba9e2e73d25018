// The web pages the app opens in the browser.

#include "ServerTestFixture.h"
#include "service/Records.h"

namespace quillsay::testing {
namespace {

class WebPagesTest : public ServiceTest {
protected:
    // The account is added before the server starts, and the web client is taken from the server
    // only after startServer has run.
    void SetUp() override
    {
        addUser("ann@example.org");
        startServer();
        web = server->web();
    }

    // Posts the signup form with from=macosapp. The email, password and confirmation are passed
    // separately so that callers can send mismatched or unacceptable values.
    httplib::Result signup(const std::string& email, const std::string& password, const std::string& confirm)
    {
        return web->Post("/signup", httplib::Params{{"from", "macosapp"}, {"email", email}, {"password", password},
                                                    {"confirm", confirm}});
    }

    // The client for the web pages. The tests send page requests through it and check their
    // effects through api, the fixture's API client.
    std::unique_ptr<httplib::Client> web;
};

// Full round trip: the form page is served, posting it answers 201 with the new address on the
// page, and the same credentials then sign in through the API.
TEST_F(WebPagesTest, SignupCreatesAnAccountThatSignsIn)
{
    const auto form = web->Get("/signup?from=macosapp");
    ASSERT_EQ(form->status, 200);
    EXPECT_NE(form->body.find("<form method=\"post\" action=\"/signup\">"), std::string::npos);

    const auto created = signup("new@example.org", "a long new password", "a long new password");
    ASSERT_EQ(created->status, 201);
    EXPECT_NE(created->body.find("new@example.org"), std::string::npos);
    // A non-empty result from signIn is taken as a successful sign-in, and an empty one as a
    // refusal.
    EXPECT_FALSE(signIn(*api, "new@example.org", "a long new password").empty());
}

// Each refused signup must give its own status and also show an error on the page, so the user can
// see why it was refused.
TEST_F(WebPagesTest, SignupRefusesWhatItCannotCreate)
{
    struct Case {
        const char* email;
        const char* password;
        const char* confirm;
        int status;
    };
    // In order: the confirmation differs, the password is too short, the address is malformed, and
    // the address belongs to the fixture's account. The last one is a conflict (409), not a bad
    // request.
    for (const Case& c : {Case{"x@example.org", "a long password", "another password", 400},
                          Case{"x@example.org", "short", "short", 400},
                          Case{"not-an-email", "a long password", "a long password", 400},
                          Case{"ann@example.org", "a long password", "a long password", 409}}) {
        const auto response = signup(c.email, c.password, c.confirm);
        // Stops on a transport failure before response is dereferenced.
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status) << c.email << " " << c.password;
        EXPECT_NE(response->body.find("class=\"error\""), std::string::npos) << "the page says why";
    }
    EXPECT_TRUE(signIn(*api, "x@example.org", "a long password").empty());
}

// Values sent by the browser are shown again on the page. They must come back as HTML entities,
// never as live markup.
TEST_F(WebPagesTest, EchoedInputIsEscaped)
{
    // The from parameter decodes to a quote, a '>' and a script tag. Finding
    // &quot;&gt;&lt;script&gt; shows that the quote and both angle brackets were all encoded.
    const auto form = web->Get("/signup?from=%22%3E%3Cscript%3Ealert(1)%3C/script%3E");
    ASSERT_EQ(form->status, 200);
    EXPECT_EQ(form->body.find("<script>"), std::string::npos);
    EXPECT_NE(form->body.find("&quot;&gt;&lt;script&gt;"), std::string::npos);

    // The refused address is echoed on the error page, so a raw "<img" there would mean it was not
    // escaped.
    const auto refused = signup("<img src=x onerror=alert(1)>@x", "a long password", "a long password");
    EXPECT_EQ(refused->body.find("<img"), std::string::npos);
}

// Upgrade shows the token's account, and posting to it turns on the subscription seen at
// /users/me. Cancelling from the dashboard turns it off again.
TEST_F(WebPagesTest, UpgradeSwitchesThePlanOfTheTokensAccount)
{
    const std::string token = signInAs("ann@example.org");
    const auto page = web->Get("/upgrade?accessToken=" + token);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("ann@example.org"), std::string::npos);

    ASSERT_EQ(web->Post("/upgrade", httplib::Params{{"accessToken", token}})->status, 200);
    const auto user = decodeRecord<UserResponse>(api->Get("/users/me", bearer(token))->body);
    ASSERT_TRUE(user.ok());
    EXPECT_TRUE(user->subscription);

    ASSERT_EQ(web->Post("/dashboard/cancel", httplib::Params{{"accessToken", token}})->status, 200);
    EXPECT_FALSE(decodeRecord<UserResponse>(api->Get("/users/me", bearer(token))->body)->subscription);
}

// Two sign-ins give two separate tokens. Signing out everywhere with the first must revoke both,
// so /users/me answers 401 for each.
TEST_F(WebPagesTest, DashboardShowsTheAccountAndCanEndEverySignIn)
{
    const std::string token = signInAs("ann@example.org");
    const std::string second = signInAs("ann@example.org");
    const auto page = web->Get("/dashboard?accessToken=" + token);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("ann@example.org"), std::string::npos);
    EXPECT_NE(page->body.find("Words this month"), std::string::npos);

    ASSERT_EQ(web->Post("/dashboard/sign-out-everywhere", httplib::Params{{"accessToken", token}})->status, 200);
    EXPECT_EQ(api->Get("/users/me", bearer(token))->status, 401);
    EXPECT_EQ(api->Get("/users/me", bearer(second))->status, 401);
}

// A missing token, a malformed one and an empty one each give 401 instead of a page. The last
// check covers a POST.
TEST_F(WebPagesTest, AccountPagesNeedAValidToken)
{
    for (const char* path : {"/upgrade", "/dashboard", "/upgrade?accessToken=nonsense", "/dashboard?accessToken="}) {
        const auto response = web->Get(path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 401) << path;
    }
    EXPECT_EQ(web->Post("/upgrade", httplib::Params{{"accessToken", "nonsense"}})->status, 401);
}

TEST_F(WebPagesTest, StaticPagesAndUnknownPaths)
{
    // Both static pages answer without a token.
    EXPECT_EQ(web->Get("/install-help")->status, 200);
    EXPECT_EQ(web->Get("/")->status, 200);
    const auto missing = web->Get("/no-such-page");
    // Even a 404 is sent as an HTML page.
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->get_header_value("Content-Type").find("text/html"), std::string::npos);
}

// A server given to the app by one address (no proxy in front) serves the web pages and the
// partner sign-in page there too: the same answer as on their own ports.
TEST_F(WebPagesTest, EveryPageIsAlsoAtTheApiAddress)
{
    // The authorize page is normally served on its own port, which server->authorize() reaches.
    // Its query only has to be answered the same way at both addresses.
    const std::string token = signInAs("ann@example.org");
    const std::string authorizeQuery = "/oauth/authorize?client_id=quillsay_macos_app&response_type=code"
                                       "&redirect_uri=quillsay%3A%2F%2Foauth-callback&state=abc"
                                       "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                                       "&code_challenge_method=S256&scope=user%3Aread%20subscription%3Aread";
    auto authorize = server->authorize();
    // Each path is paired with the client for the port that normally serves it.
    const struct {
        std::string path;
        httplib::Client* own;
    } pages[] = {
        {"/", web.get()},
        {"/signup?from=macosapp", web.get()},
        {"/install-help", web.get()},
        {"/upgrade?accessToken=" + token, web.get()},
        {"/dashboard?accessToken=" + token, web.get()},
        {authorizeQuery, authorize.get()},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.path);
        const auto there = page.own->Get(page.path);
        const auto atApi = api->Get(page.path);
        ASSERT_TRUE(there && atApi);
        // Without this check, a 404 at both addresses would still pass the equality checks below.
        EXPECT_NE(atApi->status, 404);
        EXPECT_EQ(atApi->status, there->status);
        EXPECT_EQ(atApi->body, there->body);
    }
}

// A form on another site that posts to the service (a cross-site request): the browser names that
// site as Origin, or, from some pages, none at all. Nothing changes either way.
TEST_F(WebPagesTest, FormsFromAnotherSiteChangeNothing)
{
    // bare is built here on the web port so that the only Origin header on each request is the one
    // set below.
    const std::string token = signInAs("ann@example.org");
    auto bare = std::make_unique<httplib::Client>("127.0.0.1", server->webPort());
    const std::string ownOrigin = "http://127.0.0.1:" + std::to_string(server->webPort());
    struct Case {
        const char* name;
        std::optional<std::string> origin;
    };
    // The four cases are a different host, the same host on another port (the port is part of an
    // origin), the literal "null" origin, and no Origin header at all.
    for (const Case& c : {Case{"another site", "http://evil.example"}, Case{"another port", "http://127.0.0.1:1"},
                          Case{"an opaque origin", "null"}, Case{"no origin", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        if (c.origin)
            headers.emplace("Origin", *c.origin);
        for (const char* path : {"/upgrade", "/dashboard/sign-out-everywhere"}) {
            const auto refused = bare->Post(path, headers, httplib::Params{{"accessToken", token}});
            ASSERT_TRUE(refused);
            // The answer is 403 even though the token is valid, so the refusal comes from the
            // origin and not from the token.
            EXPECT_EQ(refused->status, 403) << path;
        }
        // Signup needs no token, so the origin alone decides whether it is refused.
        const auto made = bare->Post("/signup", headers,
                                     httplib::Params{{"email", "forged@example.org"}, {"password", "a long password"},
                                                     {"confirm", "a long password"}});
        EXPECT_EQ(made->status, 403);
    }
    // The account is as it was: on the free plan, still signed in, and no account was made.
    const auto user = decodeRecord<UserResponse>(api->Get("/users/me", bearer(token))->body);
    // After every refused post, the free plan shows that no upgrade went through. Working
    // /users/me requests show the sign-out did not happen either.
    ASSERT_TRUE(user.ok());
    EXPECT_FALSE(user->subscription);
    EXPECT_TRUE(signIn(*api, "forged@example.org", "a long password").empty());
    // The same form from the service's own page is taken.
    EXPECT_EQ(bare->Post("/upgrade", {{"Origin", ownOrigin}}, httplib::Params{{"accessToken", token}})->status, 200);
}

// Each page must carry all three headers. This includes /dashboard without a token, which answers
// 401, so error answers carry them too.
TEST_F(WebPagesTest, PagesAreNeitherKeptNorFramed)
{
    const std::string token = signInAs("ann@example.org");
    for (const std::string& path : {"/upgrade?accessToken=" + token, "/dashboard?accessToken=" + token,
                                   std::string("/dashboard"), std::string("/signup?from=macosapp")}) {
        SCOPED_TRACE(path);
        const auto page = web->Get(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
        // Two frame rules are checked: the policy header and the older X-Frame-Options header.
        EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    }
}

// The app of our own service opens the account's pages with a one-time code it asks for with its
// token: the address the browser is started with holds no token, and works once.
TEST_F(WebPagesTest, APageCodeOpensThePageOnceAndItsFormOnce)
{
    const std::string token = signInAs("ann@example.org");
    // Asking for a page code without a bearer token is refused.
    EXPECT_EQ(api->Post("/auth/page-code", "", "application/json")->status, 401);
    const auto issued = api->Post("/auth/page-code", bearer(token), "", "application/json");
    ASSERT_EQ(issued->status, 201);
    const auto code = decodeRecord<PageCodeResponse>(issued->body);
    ASSERT_TRUE(code.ok()) << issued->body;
    // The code must not contain the token it was issued for.
    EXPECT_EQ(code->code.find(token), std::string::npos);

    const auto page = web->Get("/dashboard?code=" + code->code);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("ann@example.org"), std::string::npos);
    EXPECT_EQ(page->body.find(token), std::string::npos) << "the page holds no token";
    // After one use, the code fails on the same page and on any other page.
    EXPECT_EQ(web->Get("/dashboard?code=" + code->code)->status, 401) << "a second use";
    EXPECT_EQ(web->Get("/upgrade?code=" + code->code)->status, 401) << "a second use on another page";

    // Its form carries a code of its own, good for one post.
    const std::string marker = "name=\"code\" value=\"";
    // Extracts the form's hidden code from the text between the marker and the next quote.
    const std::size_t at = page->body.find(marker);
    ASSERT_NE(at, std::string::npos) << page->body;
    const std::size_t start = at + marker.size();
    const std::string formCode = page->body.substr(start, page->body.find('"', start) - start);
    ASSERT_EQ(web->Post("/dashboard/sign-out-everywhere", httplib::Params{{"code", formCode}})->status, 200);
    EXPECT_EQ(api->Get("/users/me", bearer(token))->status, 401);
    // A second post with the same form code is refused.
    EXPECT_EQ(web->Post("/dashboard/sign-out-everywhere", httplib::Params{{"code", formCode}})->status, 401);
}

} // namespace
} // namespace quillsay::testing
