// Malformed, oversized, stalled and secret-bearing requests: the service answers 4xx (or drops a
// stalled client), keeps serving, and writes no secret into its request log.

#include "ServerTestFixture.h"
#include "SpeechFixture.h"
#include "RawConnection.h"
#include "UploadBody.h"
#include "service/Records.h"
#include "store/Secrets.h"

#include <fstream>
#include <future>
#include <iterator>

namespace quillsay::testing {
namespace {

// Sends broken and hostile requests at a server started with a one-second read timeout and a
// 1,000,000-byte upload limit. After each round, the tests confirm it still answers an
// authenticated usage request. Malformed cases are built as raw httplib requests, so method, path,
// headers and body can all be set freely. A stalled client is driven over a RawConnection on its
// own thread, and concurrency uses eight separate clients. The log test stops the server, reads
// its request log and searches it for every secret that passed through.
class BadInputTest : public ServiceTest {
protected:
    void SetUp() override
    {
        addUser("ann@example.org");
        startServer({"--read-timeout", "1", "--max-upload-bytes", "1000000"});
        // Signing in here puts "POST /auth/login 201" in the log and gives every test its bearer
        // token.
        token = signInAs("ann@example.org");
        ASSERT_FALSE(token.empty());
    }

    // Two checks: the process is still alive, and an ordinary authenticated request still gets
    // 200.
    void expectStillServing()
    {
        ASSERT_TRUE(server->isRunning());
        const auto usage = api->Get("/talk/usage", bearer(token));
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->status, 200);
    }

    std::string token;
};

struct MalformedRequest {
    const char* name;
    const char* method;
    const char* path;
    std::string contentType;
    std::string body;
    bool withToken;
};

// Appends the closing delimiter after the given parts: with no parts and boundary b, the body is
// just "--b--\r\n".
std::string multipart(const std::string& boundary, const std::string& parts)
{
    return parts + "--" + boundary + "--\r\n";
}

// One form part named "file", with an M4A filename and type; its bytes end with CRLF, ahead of the
// next delimiter.
std::string filePart(const std::string& boundary, const std::string& bytes)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.m4a\"\r\n"
           "Content-Type: audio/m4a\r\n\r\n" + bytes + "\r\n";
}

TEST_F(BadInputTest, MalformedRequestsGet4xxAndTheServiceKeepsServing)
{
    const std::string b = "0A1B2C3D-0000-4000-8000-123456789ABC";
    const std::string formType = "multipart/form-data; boundary=" + b;
    // Upload and route cases carry the token, so a 4xx there cannot come only from missing
    // authorization. The 2 MB login body and the 1.2 MB upload both exceed the 1,000,000-byte
    // limit.
    const MalformedRequest cases[] = {
        {"login: not JSON", "POST", "/auth/login", "application/json", "{", false},
        {"login: array", "POST", "/auth/login", "application/json", "[]", false},
        {"login: number e-mail", "POST", "/auth/login", "application/json", R"({"email":1,"password":"x"})", false},
        {"login: missing password", "POST", "/auth/login", "application/json", R"({"email":"ann@example.org"})", false},
        {"login: null password", "POST", "/auth/login", "application/json", R"({"email":"a@b","password":null})", false},
        {"login: empty body", "POST", "/auth/login", "application/json", "", false},
        {"login: 2 MB body", "POST", "/auth/login", "application/json", std::string(2'000'000, ' '), false},
        {"login: invalid UTF-8", "POST", "/auth/login", "application/json", "{\"email\":\"\xff\xfe\"}", false},
        {"exchange: empty object", "POST", "/auth/driftnote-oauth", "application/json", "{}", false},
        {"exchange: wrong types", "POST", "/auth/driftnote-oauth", "application/json",
         R"({"code":1,"codeVerifier":[],"redirectUri":{}})", false},
        {"upload: JSON body", "POST", "/talk", "application/json", R"({"file":"x"})", true},
        {"upload: no parts", "POST", "/talk", formType, multipart(b, ""), true},
        {"upload: boundary never closed", "POST", "/talk", formType, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc", true},
        {"upload: garbage body", "POST", "/talk", formType, "garbage without any boundary", true},
        {"upload: no boundary parameter", "POST", "/talk", "multipart/form-data", multipart(b, filePart(b, "x")), true},
        {"upload: unknown mode", "POST", "/talk", formType,
         multipart(b, "--" + b + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nshout\r\n" +
                          filePart(b, spokenSentence().m4a)), true},
        {"upload: recording cut short", "POST", "/talk", formType,
         multipart(b, filePart(b, spokenSentence().m4a.substr(0, 3000))), true},
        {"upload: larger than allowed", "POST", "/talk", formType, multipart(b, filePart(b, std::string(1'200'000, 'a'))), true},
        {"analytics: not JSON", "POST", "/analytics/track/?ip=1", "application/json", "not json", false},
        {"unknown route", "GET", "/nowhere", "", "", true},
        {"unknown route with body", "POST", "/users/me", "application/json", "{}", true},
        {"wrong method", "DELETE", "/talk", "", "", true},
        {"path traversal", "GET", "/../../etc/passwd", "", "", false},
    };
    for (const MalformedRequest& c : cases) {
        httplib::Request request;
        request.method = c.method;
        request.path = c.path;
        request.body = c.body;
        if (!c.contentType.empty())
            request.set_header("Content-Type", c.contentType);
        if (c.withToken)
            request.set_header("Authorization", "Bearer " + token);
        const auto response = api->send(request);
        // A body over the limit is refused from its Content-Length and the connection closed
        // unread: the client may see its write fail instead of the 413.
        if (!response && c.body.size() > 1024 * 1024 && response.error() == httplib::Error::Write)
            continue;
        ASSERT_TRUE(response) << c.name << ": " << httplib::to_string(response.error());
        // Every answer must fall in 400 to 499; a 5xx fails the case.
        EXPECT_GE(response->status, 400) << c.name;
        EXPECT_LT(response->status, 500) << c.name << ": " << response->body;
    }
    expectStillServing();
    const auto usage = decodeRecord<UsageStatsResponse>(api->Get("/talk/usage", bearer(token))->body);
    // This holds even for the case that sent a full recording with an unknown mode.
    EXPECT_EQ(usage->lifetime_words_used, 0) << "no refused upload was counted";
}

TEST_F(BadInputTest, StalledClientIsDroppedWhileOthersAreServed)
{
    RawConnection stalled(server->apiPort());
    ASSERT_TRUE(stalled.connected());
    // Content-Length promises 50 bytes but only 9 follow, so the server waits for the rest until
    // its one-second read timeout.
    stalled.send("POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"email\":");
    // Receiving runs on another thread, so this thread can make a normal request while the stalled
    // one is still pending.
    auto dropped = std::async(std::launch::async, [&stalled] { return stalled.receiveUntilClosed(); });
    expectStillServing();
    const auto answer = dropped.get();
    // No value means the connection was never closed. Once it is closed, either no bytes or an
    // error status is acceptable.
    ASSERT_TRUE(answer) << "the stalled connection stayed open";
    EXPECT_TRUE(answer->empty() || statusOf(*answer) >= 400);
    expectStillServing();
}

TEST_F(BadInputTest, ConcurrentClientsAreAllServed)
{
    const int port = server->apiPort();
    std::vector<std::future<int>> clients;
    // Eight clients each make 25 requests on their own connection: even-numbered clients read
    // usage and odd-numbered ones post analytics, so the two routes run side by side.
    for (int c = 0; c < 8; ++c)
        clients.push_back(std::async(std::launch::async, [port, c, this] {
            httplib::Client client("127.0.0.1", port);
            int good = 0;
            for (int i = 0; i < 25; ++i) {
                const auto response = (c % 2 == 0) ? client.Get("/talk/usage", bearer(token))
                                                   : client.Post("/analytics/track/?ip=1", "[{}]", "application/json");
                // The bool adds 1 for each answer with status 200.
                good += response && response->status == 200;
            }
            return good;
        }));
    for (auto& client : clients)
        EXPECT_EQ(client.get(), 25);
    expectStillServing();
}

TEST_F(BadInputTest, RequestLogHoldsNoSecrets)
{
    // A partner code and verifier, a bearer token, a password and a web page token all pass by.
    const std::string verifier(64, 'v');
    // The challenge is the verifier's SHA-256 in base64url, as an S256 code challenge takes it.
    const std::string challenge = server::sha256Base64Url(verifier);
    const nlohmann::json exchange{{"code", "secret-code-123"}, {"codeVerifier", verifier}, {"redirectUri", "quillsay://oauth-callback"}};
    // The answers are ignored; only what reaches the log matters.
    api->Post("/auth/driftnote-oauth", exchange.dump(), "application/json");
    server->web()->Get("/dashboard?accessToken=" + token);
    server->authorize()->Get("/oauth/authorize?client_id=quillsay_macos_app&redirect_uri=quillsay%3A%2F%2Foauth-callback"
                             "&response_type=code&state=secretstate42&code_challenge=" + challenge +
                             "&code_challenge_method=S256");
    // Stopping first means the log is complete before it is read.
    server->stop();

    std::ifstream in(logFile());
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // These presence checks show that requests were logged at all, so the absence checks below
    // mean something. The dashboard line appears without its accessToken query.
    EXPECT_NE(log.find("POST /auth/login 201"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /dashboard 200"), std::string::npos) << log;
    // The password comes from the sign-in in SetUp, the token from the dashboard query, and the
    // rest from the exchange and authorize requests.
    for (const std::string& secret : {std::string(kPassword), token, std::string("secret-code-123"), verifier,
                                      std::string("secretstate42"), challenge})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

} // namespace
} // namespace quillsay::testing
