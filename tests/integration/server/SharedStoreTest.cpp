// Several quillsay-server processes sharing one PostgreSQL database, as behind a load balancer:
// real processes on loopback, a real PostgreSQL server, the outcome read where a client or an
// administrator meets it (the answers, the rows in the database).

#include "ServerTestFixture.h"
#include "SpeechFixture.h"
#include "TestPostgres.h"
#include "UploadBody.h"
#include "service/Records.h"
#include "store/Secrets.h"

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace quillsay::testing {
namespace {

constexpr const char* kRedirect = "quillsay://oauth-callback";

// Two service processes on one database, with their own ports.
class SharedStoreTest : public ::testing::Test {
protected:
    void SetUp() override { database = std::make_unique<ScratchDatabase>(sharedPostgresUrl()); }

    void addUser(const std::string& email, const std::string& plan = "free")
    {
        const CommandResult result = runServerCommand({"--add-user", email, "--plan", plan, "--database", url()},
                                                      std::string(kPassword) + "\n");
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    void startBoth(const std::vector<std::string>& arguments = {})
    {
        first = std::make_unique<ServerProcess>(url(), arguments, folder / "first.log");
        second = std::make_unique<ServerProcess>(url(), arguments, folder / "second.log");
    }

    virtual std::string url() const { return database->url(); }
    ServerProcess& process(int i) const { return i % 2 ? *second : *first; }

    static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    TemporaryFolder folder;
    std::unique_ptr<ScratchDatabase> database;
    std::unique_ptr<ServerProcess> first;
    std::unique_ptr<ServerProcess> second;
};

// Eleven words, about three seconds: cheap enough to recognise sixteen times.
const std::string& shortSentence()
{
    static const std::string m4a = [] {
        TemporaryFolder scratch;
        return encodeM4a(fliteSpeech("please send the weekly report to the whole team before noon", scratch.path()),
                         scratch.path());
    }();
    return m4a;
}

TEST_F(SharedStoreTest, ParallelUploadsOverBothProcessesStopAtTheQuota)
{
    // 5 words of quota left; every upload is a sentence of more than 5 words. The budget is
    // lifted: sixteen recognitions on two shared cores may take a while, and the case is about
    // the charge, not the speed.
    addUser("ann@example.org");
    startBoth({"--free-word-limit", "5", "--recognizers", "2", "--recognition-budget", "600", "--quiet"});
    const std::string token = signIn(*first->api(), "ann@example.org", kPassword);
    ASSERT_FALSE(token.empty());
    UploadParts parts;
    parts.fileBytes = shortSentence();
    const Upload body = buildUpload(parts);

    std::vector<std::future<httplib::Result>> uploads;
    for (int i = 0; i < 16; ++i)
        uploads.push_back(std::async(std::launch::async, [&, i] {
            auto client = process(i).api();
            client->set_read_timeout(600);
            return client->Post("/talk", bearer(token), body.body, body.contentType().c_str());
        }));
    std::vector<TranscriptionResponse> answered;
    for (auto& upload : uploads) {
        const httplib::Result result = upload.get();
        ASSERT_TRUE(result);
        if (result->status == 201) {
            answered.push_back(decodeRecord<TranscriptionResponse>(result->body).value());
            continue;
        }
        ASSERT_EQ(result->status, 400) << result->body;
        const auto refusal = decodeRecord<QuotaError>(result->body);
        ASSERT_TRUE(refusal.ok()) << result->body;
        EXPECT_TRUE(refusal->message.at(0).constraints.contains("quota-reached")) << result->body;
    }
    ASSERT_EQ(answered.size(), 1u) << "only the first charge finds words left; the others, on either process, none";
    const std::int64_t charged = answered.front().usage.period_words_used;
    EXPECT_GT(charged, 5);
    for (int i = 0; i < 2; ++i) {
        const auto usage = decodeRecord<UsageStatsResponse>(process(i).api()->Get("/talk/usage", bearer(token))->body);
        EXPECT_EQ(usage->period_words_used, charged) << "nothing but the answered upload was charged";
        EXPECT_EQ(usage->lifetime_words_used, charged);
    }
}

std::map<std::string, std::string> redirectQuery(const httplib::Result& response)
{
    std::map<std::string, std::string> items;
    if (!response || response->status != 302)
        return items;
    const std::string location = response->get_header_value("Location");
    const auto question = location.find('?');
    for (std::size_t start = question + 1; question != std::string::npos && start <= location.size();) {
        std::size_t end = location.find('&', start);
        if (end == std::string::npos)
            end = location.size();
        const std::string item = location.substr(start, end - start);
        if (const auto equals = item.find('='); equals != std::string::npos)
            items[item.substr(0, equals)] = item.substr(equals + 1);
        start = end + 1;
    }
    return items;
}

class PartnerCodes : public SharedStoreTest {
protected:
    const std::string verifier = std::string(43, 'v') + "-verifier";

    // The authorize page of the first process hands out a code.
    std::string codeFromFirst()
    {
        const httplib::Params params{{"client_id", "quillsay_macos_app"}, {"redirect_uri", kRedirect},
                                     {"response_type", "code"},          {"state", "s1"},
                                     {"code_challenge", server::sha256Base64Url(verifier)},
                                     {"code_challenge_method", "S256"}};
        const auto query = redirectQuery(first->authorize()->Get("/oauth/authorize", params, httplib::Headers{}));
        return query.contains("code") ? query.at("code") : std::string();
    }

    httplib::Result exchangeAt(ServerProcess& process, const std::string& code)
    {
        const nlohmann::json body{{"code", code}, {"codeVerifier", verifier}, {"redirectUri", kRedirect}};
        return process.api()->Post("/auth/driftnote-oauth", body.dump(), "application/json");
    }
};

TEST_F(PartnerCodes, ACodeExchangedAtTheOtherProcessWorksOnceAndOnlyOnce)
{
    addUser("pat@example.org", "pro");
    startBoth({"--auto-approve", "pat@example.org", "--quiet"});
    const std::string code = codeFromFirst();
    ASSERT_FALSE(code.empty());

    const auto exchanged = exchangeAt(*second, code);
    ASSERT_TRUE(exchanged);
    ASSERT_EQ(exchanged->status, 201) << exchanged->body;
    const auto signedIn = decodeRecord<QuillsayAuthResponse>(exchanged->body);
    ASSERT_TRUE(signedIn.ok());
    EXPECT_EQ(first->api()->Get("/users/me", bearer(signedIn->token))->status, 200) << "its token works everywhere";

    for (int i = 0; i < 2; ++i) {
        const auto replay = exchangeAt(process(i), code);
        ASSERT_TRUE(replay);
        EXPECT_EQ(replay->status, 400) << replay->body;
        EXPECT_NE(replay->body.find("already used"), std::string::npos) << replay->body;
    }

    // One code presented to both processes at once.
    const std::string raced = codeFromFirst();
    std::vector<std::future<int>> exchanges;
    for (int i = 0; i < 8; ++i)
        exchanges.push_back(std::async(std::launch::async, [&, i] {
            const auto answer = exchangeAt(process(i), raced);
            return answer ? answer->status : -1;
        }));
    std::multiset<int> statuses;
    for (auto& exchange : exchanges)
        statuses.insert(exchange.get());
    EXPECT_EQ(statuses.count(201), 1u);
    EXPECT_EQ(statuses.count(400), 7u);
}

TEST_F(SharedStoreTest, ATokenRevokedThroughOneProcessIsRefusedByTheOther)
{
    addUser("ann@example.org");
    startBoth({"--quiet"});
    const std::string token = signIn(*first->api(), "ann@example.org", kPassword);
    ASSERT_EQ(second->api()->Get("/users/me", bearer(token))->status, 200);

    const auto revoked = second->web()->Post("/dashboard/sign-out-everywhere", httplib::Params{{"accessToken", token}});
    ASSERT_TRUE(revoked);
    ASSERT_EQ(revoked->status, 200);
    EXPECT_EQ(first->api()->Get("/users/me", bearer(token))->status, 401);
    EXPECT_EQ(first->api()->Get("/talk/usage", bearer(token))->status, 401);
}

TEST_F(SharedStoreTest, WrongPasswordsSpreadOverBothProcessesAreSlowedDownTogether)
{
    addUser("ann@example.org");
    startBoth({"--quiet"});
    const nlohmann::json wrong{{"email", "ann@example.org"}, {"password", "not the password"}};
    // Five free failures, alternating: neither process alone has seen more than three.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(process(i).api()->Post("/auth/login", wrong.dump(), "application/json")->status, 401);
    ASSERT_EQ(second->api()->Post("/auth/login", wrong.dump(), "application/json")->status, 401);
    const auto throttled = first->api()->Post("/auth/login", wrong.dump(), "application/json");
    ASSERT_TRUE(throttled);
    EXPECT_EQ(throttled->status, 429) << "the sixth failure, on the other process, makes the next attempt wait";
    EXPECT_FALSE(throttled->get_header_value("Retry-After").empty());
}

TEST_F(SharedStoreTest, AnalyticsBatchesSentToEitherProcessAreAllStored)
{
    startBoth({"--quiet", "--analytics-rate", "100000"});
    std::vector<std::future<int>> sends;
    std::set<std::string> bodies;
    for (int i = 0; i < 40; ++i)
        bodies.insert(R"([{"event":"Opened","n":)" + std::to_string(i) + "}]");
    std::vector<std::string> ordered(bodies.begin(), bodies.end());
    for (std::size_t i = 0; i < ordered.size(); ++i)
        sends.push_back(std::async(std::launch::async, [&, i] {
            const auto answer = process(static_cast<int>(i)).api()->Post("/analytics/track/?ip=1", ordered[i],
                                                                         "application/json");
            return answer ? answer->status : -1;
        }));
    for (auto& send : sends)
        EXPECT_EQ(send.get(), 200);
    std::string expected;
    for (const auto& body : bodies)
        expected += body + "\n";
    EXPECT_EQ(database->rows("SELECT body FROM analytics_batches ORDER BY body"), expected);
}

TEST_F(SharedStoreTest, HealthAndTheStartUpLineShowTheDatabaseWithoutItsPassword)
{
    addUser("ann@example.org");
    startBoth();
    ASSERT_FALSE(database->password().empty());
    for (int i = 0; i < 2; ++i) {
        const auto health = process(i).api()->Get("/healthz");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        const std::string& line = process(i).startupLine();
        EXPECT_EQ(line.find(database->password()), std::string::npos) << line;
        std::string printable = database->url();
        printable.erase(printable.find(':', 14), database->password().size() + 1);
        EXPECT_NE(line.find("database=" + printable), std::string::npos) << line;
    }
    EXPECT_FALSE(signIn(*first->api(), "ann@example.org", kPassword).empty());
    first->stop();
    second->stop();
    for (const char* log : {"first.log", "second.log"}) {
        std::ifstream in(folder / log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("/healthz"), std::string::npos) << "the request log is there";
        EXPECT_EQ(text.find(database->password()), std::string::npos) << text;
    }
}

// PostgreSQL stopped and started again under the running service: a private server, since the
// shared one serves other cases meanwhile.
class DatabaseRestart : public SharedStoreTest {
protected:
    void SetUp() override
    {
        postgres = std::make_unique<PostgresServer>(folder / "postgres");
        database = std::make_unique<ScratchDatabase>(postgres->url());
    }
    void TearDown() override
    {
        first.reset();
        second.reset();
        database.reset();
        postgres.reset();
    }
    std::unique_ptr<PostgresServer> postgres;
};

struct Exchange {
    int status = -1; // -1: no answer at all
    std::string body;
    std::string retryAfter;
    bool sentWhileStopped = false;
};

TEST_F(DatabaseRestart, RequestsFailWithA503MeanwhileAndNothingAcknowledgedIsLost)
{
    addUser("ann@example.org");
    startBoth({"--quiet", "--analytics-rate", "1000000"});
    const std::string token = signIn(*first->api(), "ann@example.org", kPassword);
    ASSERT_FALSE(token.empty());

    std::atomic<bool> stopped{false};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<std::pair<std::string, Exchange>> batches; // body, answer
    std::vector<Exchange> usages;
    std::atomic<int> acknowledged{0};
    std::atomic<int> unavailable{0};
    std::atomic<int> acknowledgedAfterRestart{0};
    std::atomic<bool> restarted{false};

    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            auto api = process(c).api();
            for (int i = 0; !done; ++i) {
                const std::string body = R"([{"client":)" + std::to_string(c) + R"(,"n":)" + std::to_string(i) + "}]";
                const bool whileStopped = stopped;
                const auto sent = api->Post("/analytics/track/?ip=1", body, "application/json");
                Exchange batch{sent ? sent->status : -1, sent ? sent->body : "",
                               sent ? sent->get_header_value("Retry-After") : "", whileStopped};
                const auto usage = api->Get("/talk/usage", bearer(token));
                Exchange counted{usage ? usage->status : -1, usage ? usage->body : "",
                                 usage ? usage->get_header_value("Retry-After") : "", whileStopped};
                for (const Exchange* answer : {&batch, &counted}) {
                    acknowledged += answer->status == 200;
                    unavailable += answer->status == 503;
                    acknowledgedAfterRestart += answer->status == 200 && restarted;
                }
                std::lock_guard lock(mutex);
                batches.emplace_back(body, batch);
                usages.push_back(counted);
            }
        });

    const auto waitFor = [](const auto& condition) {
        for (int i = 0; i < 3000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    EXPECT_TRUE(waitFor([&] { return acknowledged > 40; }));
    stopped = true;
    postgres->stop();
    EXPECT_TRUE(waitFor([&] { return unavailable > 20; })) << "requests meanwhile are refused";
    for (int i = 0; i < 2; ++i) {
        const auto health = process(i).api()->Get("/healthz");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 503) << health->body;
    }
    postgres->start();
    restarted = true;
    EXPECT_TRUE(waitFor([&] { return acknowledgedAfterRestart > 40; })) << "the service works again by itself";
    done = true;
    for (auto& client : clients)
        client.join();

    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(process(i).isRunning());
        EXPECT_EQ(process(i).api()->Get("/healthz")->status, 200);
    }
    EXPECT_EQ(first->api()->Get("/users/me", bearer(token))->status, 200) << "the sign-in from before still works";

    // Every answer was a success or a plain 503 saying why; none was a 500 or no answer at all.
    std::set<std::string> stored;
    {
        std::istringstream rows(database->rows("SELECT body FROM analytics_batches"));
        for (std::string row; std::getline(rows, row);)
            stored.insert(row);
    }
    int refusedWhileStopped = 0;
    for (const auto& [body, answer] : batches) {
        ASSERT_TRUE(answer.status == 200 || answer.status == 503) << answer.status << " " << answer.body;
        if (answer.status == 200) {
            EXPECT_TRUE(stored.contains(body)) << "acknowledged, then lost: " << body;
        }
        if (answer.status == 503) {
            EXPECT_EQ(answer.retryAfter, "5");
            refusedWhileStopped += answer.sentWhileStopped;
        }
    }
    for (const Exchange& usage : usages) {
        ASSERT_TRUE(usage.status == 200 || usage.status == 503) << usage.status << " " << usage.body;
        if (usage.status == 503) {
            EXPECT_NE(usage.body.find("The database does not answer"), std::string::npos) << usage.body;
        }
    }
    EXPECT_GT(refusedWhileStopped, 0);
}

} // namespace
} // namespace quillsay::testing
