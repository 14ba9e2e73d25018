// The partner sign-in: the authorize page, the redirect back to the app and the PKCE-checked
// code exchange, as the app runs them.

#include "ServerTestFixture.h"
#include "service/Records.h"
#include "store/Secrets.h"

#include <map>
#include <random>

namespace quillsay::testing {
namespace {

constexpr const char* kRedirect = "quillsay://oauth-callback";

std::string randomText(std::size_t length, std::string_view alphabet)
{
    std::random_device device;
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += alphabet[device() % alphabet.size()];
    return text;
}

std::string percentDecode(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::map<std::string, std::string> queryOf(const std::string& url)
{
    std::map<std::string, std::string> items;
    const auto question = url.find('?');
    if (question == std::string::npos)
        return items;
    std::string query = url.substr(question + 1);
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string item = query.substr(start, end - start);
        const auto equals = item.find('=');
        if (equals != std::string::npos)
            items[item.substr(0, equals)] = percentDecode(item.substr(equals + 1));
        start = end + 1;
    }
    return items;
}

struct Attempt {
    std::string verifier = randomText(128, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    std::string state = randomText(32, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    httplib::Params params() const
    {
        return {{"client_id", "quillsay_macos_app"},  {"redirect_uri", kRedirect},
                {"response_type", "code"},            {"scope", "user:read subscription:read"},
                {"state", state},                     {"code_challenge", server::sha256Base64Url(verifier)},
                {"code_challenge_method", "S256"}};
    }
};

class PartnerSignInTest : public ServiceTest {
protected:
    httplib::Result authorizePage(const httplib::Params& params)
    {
        auto client = server->authorize();
        return client->Get("/oauth/authorize", params, httplib::Headers{});
    }

    // Runs the authorize step and gives the query of the redirect back to the app.
    std::map<std::string, std::string> authorizeRedirect(const Attempt& attempt)
    {
        const auto response = authorizePage(attempt.params());
        if (!response || response->status != 302)
            return {};
        const std::string location = response->get_header_value("Location");
        EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
        return queryOf(location);
    }

    httplib::Result exchange(const std::string& code, const std::string& verifier,
                             const std::string& redirect = kRedirect)
    {
        const nlohmann::json body{{"code", code}, {"codeVerifier", verifier}, {"redirectUri", redirect}};
        return api->Post("/auth/driftnote-oauth", body.dump(), "application/json");
    }
};

TEST_F(PartnerSignInTest, ApprovedSignInExchangesForATokenOnce)
{
    addUser("pat@example.org", "pro");
    startServer({"--auto-approve", "pat@example.org"});
    const Attempt attempt;
    const auto callback = authorizeRedirect(attempt);
    ASSERT_TRUE(callback.contains("code"));
    EXPECT_EQ(callback.at("state"), attempt.state);

    const auto response = exchange(callback.at("code"), attempt.verifier);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 201) << response->body;
    const auto signedIn = decodeRecord<QuillsayAuthResponse>(response->body);
    ASSERT_TRUE(signedIn.ok()) << signedIn.error();
    EXPECT_EQ(signedIn->user.email, "pat@example.org");
    ASSERT_TRUE(signedIn->driftnoteEntitlement);
    EXPECT_TRUE(signedIn->driftnoteEntitlement->eligible);
    EXPECT_EQ(api->Get("/users/me", bearer(signedIn->token))->status, 200);

    const auto replay = exchange(callback.at("code"), attempt.verifier);
    ASSERT_TRUE(replay);
    EXPECT_NE(replay->status, 201);
    EXPECT_FALSE(replay->body.empty()) << "failures explain themselves in text";
}

TEST_F(PartnerSignInTest, FreeAccountsGetAnIneligibleEntitlement)
{
    addUser("ann@example.org", "free");
    startServer({"--auto-approve", "ann@example.org"});
    const Attempt attempt;
    const auto response = exchange(authorizeRedirect(attempt)["code"], attempt.verifier);
    ASSERT_EQ(response->status, 201);
    const auto signedIn = decodeRecord<QuillsayAuthResponse>(response->body);
    ASSERT_TRUE(signedIn->driftnoteEntitlement);
    EXPECT_FALSE(signedIn->driftnoteEntitlement->eligible);
}

TEST_F(PartnerSignInTest, WrongVerifierOrRedirectIsRefusedAndUsesTheCodeUp)
{
    addUser("ann@example.org");
    startServer({"--auto-approve", "ann@example.org"});
    struct Case {
        const char* name;
        std::optional<std::string> verifier; // nothing: the attempt's own
        std::string redirect;
    };
    const Attempt other;
    for (const Case& c : {Case{"another attempt's verifier", other.verifier, kRedirect},
                          Case{"verifier too short", "abc", kRedirect},
                          Case{"empty verifier", "", kRedirect},
                          Case{"other redirect", std::nullopt, "quillsay://elsewhere"}}) {
        const Attempt attempt;
        const std::string code = authorizeRedirect(attempt)["code"];
        const auto refused = exchange(code, c.verifier.value_or(attempt.verifier), c.redirect);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << c.name;
        EXPECT_NE(refused->get_header_value("Content-Type").find("text/plain"), std::string::npos) << c.name;
        EXPECT_EQ(exchange(code, attempt.verifier)->status, 400) << c.name << ": the code was used up";
    }
    EXPECT_EQ(exchange("made-up-code", other.verifier)->status, 400);
}

TEST_F(PartnerSignInTest, AuthorizeRequestsAreChecked)
{
    addUser("ann@example.org");
    startServer({"--auto-approve", "ann@example.org"});
    const std::pair<const char*, const char*> wrongValues[] = {
        {"client_id", "someone_else"},       {"redirect_uri", "https://evil.example/cb"},
        {"response_type", "token"},          {"code_challenge_method", "plain"},
        {"code_challenge", "too-short"},     {"client_id", ""},
    };
    for (const auto& [name, value] : wrongValues) {
        httplib::Params params = Attempt().params();
        params.erase(name);
        params.emplace(name, value);
        const auto response = authorizePage(params);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400) << name << "=" << value;
        EXPECT_FALSE(response->has_header("Location")) << name;
    }
}

TEST_F(PartnerSignInTest, ApprovalPageSignsInWithThePassword)
{
    addUser("ann@example.org");
    startServer();
    const Attempt attempt;
    const auto page = authorizePage(attempt.params());
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Approve"), std::string::npos);
    EXPECT_NE(page->body.find("value=\"" + attempt.state + "\""), std::string::npos) << "the request travels along";

    auto client = server->authorize();
    httplib::Params form = attempt.params();
    form.emplace("email", "ann@example.org");
    form.emplace("password", "not the password");
    form.emplace("decision", "approve");
    const auto wrong = client->Post("/oauth/authorize", form);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Location"));

    form.erase("password");
    form.emplace("password", kPassword);
    const auto approved = client->Post("/oauth/authorize", form);
    ASSERT_EQ(approved->status, 302);
    const auto callback = queryOf(approved->get_header_value("Location"));
    EXPECT_EQ(callback.at("state"), attempt.state);
    EXPECT_EQ(exchange(callback.at("code"), attempt.verifier)->status, 201);

    form.erase("decision");
    form.emplace("decision", "deny");
    const auto denied = client->Post("/oauth/authorize", form);
    ASSERT_EQ(denied->status, 302);
    const auto refusal = queryOf(denied->get_header_value("Location"));
    EXPECT_EQ(refusal.at("error"), "access_denied");
    EXPECT_FALSE(refusal.contains("code"));
}

} // namespace
} // namespace quillsay::testing
