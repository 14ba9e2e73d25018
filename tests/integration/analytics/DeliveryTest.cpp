// Delivery of queued records to quillsay-server: batches of 50, the failure rules and the wait
// after failures, rejected items, identity on the wire, and the development token.

#include "AnalyticsServerFixture.h"
#include "integration/account/ScriptedHttpServer.h"

#include "analytics/AnalyticsClient.h"
#include "analytics/AnalyticsService.h"
#include "platform/MemoryDefaults.h"

#include <QDateTime>
#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quillsay::testing {
namespace {

using analytics::AnalyticsClient;
using analytics::AnalyticsClientOptions;
using analytics::RecordKind;
using json = nlohmann::json;

// Ignores SIGPIPE for the whole process before any test runs, so a write to a socket whose server
// has stopped returns an error instead of killing the test binary.
const bool ignoresBrokenPipes = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Each test gets its own temporary folder, where the server keeps server.sqlite and requests.log.
// It also gets an in-memory identity store and a clock offset that the client's clock and now()
// both add to the wall time.
class DeliveryTest : public ::testing::Test {
protected:
    std::filesystem::path serverDatabase() const { return folder / "server.sqlite"; }

    // make_unique builds the new ServerProcess before the assignment destroys the old one. A test
    // that restarts on the same port therefore stops the old server first, as the offline test
    // does.
    void startServer(const std::vector<std::string>& arguments = {})
    {
        server = std::make_unique<ServerProcess>(serverDatabase(), arguments, folder / "requests.log");
    }

    // A client whose flush runs only when the test asks, with a clock the test moves forward.
    std::unique_ptr<AnalyticsClient> startClient(const std::string& url, const std::string& token = analytics::kProductionToken,
                                                 const std::string& cacheFolder = "cache", double flushIntervalSeconds = 0)
    {
        AnalyticsClientOptions options;
        options.token = token;
        options.flushIntervalSeconds = flushIntervalSeconds;
        options.serverURL = url;
        options.databaseFolder = QString::fromStdString((folder / cacheFolder).string());
        options.identityStore = &identity;
        // Wall time in seconds plus clockOffset. Tests jump past back-off waits of minutes by
        // raising clockOffset instead of sleeping.
        options.clock = [this] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + clockOffset.load(); };
        return std::make_unique<AnalyticsClient>(std::move(options));
    }

    // Same formula as the client's clock, so networkRequestsAllowedAfterTime minus now() gives the
    // remaining wait on one scale.
    double now() const { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + clockOffset.load(); }

    TemporaryFolder folder;
    std::unique_ptr<ServerProcess> server;
    MemoryDefaults identity;
    // Stays 0 unless a test moves time forward; the tests only ever add to it.
    std::atomic<double> clockOffset{0};
};

// This test starts the server only to learn its port and URL, then stops it so that the first
// flush meets a closed address.
TEST_F(DeliveryTest, EventsTrackedOfflineAreDeliveredFiftyPerRequestOnceTheServiceAnswers)
{
    startServer();
    const int port = server->apiPort();
    const std::string url = analyticsURL(*server);
    server->stop();

    auto client = startClient(url);
    // 120 events split into batches of 50, 50 and 20, so exactly three requests are expected once
    // the server answers.
    for (int i = 0; i < 120; ++i)
        client->track("Offline " + std::to_string(i), {{"n", i}});
    ::testing::internal::CaptureStderr();
    client->flushAndWait();
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("API request to " + url + "/track/?ip=1 has failed with reason "), std::string::npos) << warning;
    // A single failure sets no wait, so the next flushAndWait after the restart may send at once.
    EXPECT_EQ(client->networkState().networkConsecutiveFailures, 1);
    EXPECT_EQ(client->store().count(RecordKind::events), 120);

    // The service comes back on the same address.
    startServer({"--api-port", std::to_string(port)});
    client->flushAndWait();
    EXPECT_EQ(client->store().count(RecordKind::events), 0);
    EXPECT_EQ(client->networkState().networkConsecutiveFailures, 0);

    // Batches come back in the order the server stored them.
    const auto batches = receivedBatches(serverDatabase());
    ASSERT_EQ(batches.size(), 3u);
    const std::int64_t sizes[] = {50, 50, 20};
    // next runs across all batches, so every record must carry the next number in sequence. This
    // proves the tracking order was kept and no record was dropped or repeated.
    int next = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        EXPECT_EQ(batches[b].kind, "track");
        EXPECT_EQ(batches[b].ip, "1");
        EXPECT_EQ(batches[b].items, sizes[b]);
        for (const json& record : batches[b].records) {
            EXPECT_EQ(record["event"], "Offline " + std::to_string(next));
            EXPECT_EQ(record["properties"]["n"], next);
            ++next;
        }
    }
    EXPECT_EQ(next, 120);
}

// Waits, within a generous limit, until the condition holds; false when it never did.
bool eventually(const std::function<bool()>& condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Left alone (nobody asks for a flush), the client sends what is queued by its timer, retries a
// batch the service refused, and then keeps no timer running while nothing waits: an idle app
// must not wake up for an empty queue.
TEST_F(DeliveryTest, QueuedRecordsAreSentAndRetriedByThemselvesAndAnEmptyQueueKeepsNoTimer)
{
    // The server answers the first analytics request with 500 and later ones normally.
    startServer({"--analytics-fail-status", "500", "--analytics-fail-count", "1"});
    // A 0.2 s flush interval turns on the client's own timer. Only that timer sends the queued
    // record, since the test never calls flushAndWait after tracking.
    auto client = startClient(analyticsURL(*server), analytics::kProductionToken, "cache", 0.2);
    // Waits for the flush on the empty queue, so the timer has been set up before flushScheduled
    // is read.
    client->flushAndWait(); // after the client has set its timer up
    EXPECT_FALSE(client->networkState().flushScheduled) << "a timer runs for an empty queue";
    EXPECT_EQ(client->networkState().requestsSent, 0);

    client->track("Queued while idle");
    // Nothing in the test sends; only the timer can make this batch appear.
    ASSERT_TRUE(eventually([&] { return !receivedBatches(serverDatabase()).empty(); })) << "the queue was never sent";
    const auto batches = receivedBatches(serverDatabase());
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].records.size(), 1u);
    EXPECT_EQ(batches[0].records[0]["event"], "Queued while idle");
    // The first timed attempt got the 500 and the next tick retried; a single failure sets no
    // wait, so that tick was allowed.
    EXPECT_TRUE(eventually([&] { return client->store().count(RecordKind::events) == 0; }));
    EXPECT_TRUE(eventually([&] { return !client->networkState().flushScheduled; })) << "a timer runs for an empty queue";
    const auto state = client->networkState();
    EXPECT_EQ(state.requestsSent, 2); // the refused attempt, then the retry
    EXPECT_EQ(state.networkConsecutiveFailures, 0);
}

TEST_F(DeliveryTest, TwoFailuresBlockRequestsForOneToTenMinutesAndOneSuccessClearsThem)
{
    // Two 500s in a row, then success; this raises networkConsecutiveFailures to 2 before the
    // third request.
    startServer({"--analytics-fail-status", "500", "--analytics-fail-count", "2"});
    auto client = startClient(analyticsURL(*server));
    client->track("App Init");

    client->flushAndWait();
    auto state = client->networkState();
    EXPECT_EQ(state.networkConsecutiveFailures, 1);
    EXPECT_EQ(state.requestsSent, 1);
    EXPECT_LE(state.networkRequestsAllowedAfterTime, now()); // one failure: no wait yet

    client->flushAndWait();
    state = client->networkState();
    EXPECT_EQ(state.networkConsecutiveFailures, 2);
    EXPECT_EQ(state.requestsSent, 2);
    // The client computed the deadline slightly before now(), so the measured wait can fall a
    // fraction of a second short. That is why each lower bound allows one second.
    const double wait = state.networkRequestsAllowedAfterTime - now();
    // The first pair of bounds is the back-off's general range of one to ten minutes; the second
    // pair narrows it for two failures.
    EXPECT_GE(wait, 60 - 1);
    EXPECT_LE(wait, 600);
    EXPECT_GE(wait, 120 - 1); // 2^1·60 plus 0–29
    EXPECT_LE(wait, 150);

    // Inside the wait nothing is sent, whatever asks for a flush.
    clockOffset = clockOffset + wait - 5;
    client->flushAndWait();
    EXPECT_EQ(client->networkState().requestsSent, 2);
    EXPECT_EQ(client->store().count(RecordKind::events), 1);

    // Adding 6 s lands one second past the deadline. The server's two failures are used up, so
    // this request succeeds and clears both the count and the wait.
    clockOffset = clockOffset + 6;
    client->flushAndWait();
    state = client->networkState();
    EXPECT_EQ(state.requestsSent, 3);
    EXPECT_EQ(state.networkConsecutiveFailures, 0);
    EXPECT_LE(state.networkRequestsAllowedAfterTime, now());
    EXPECT_EQ(client->store().count(RecordKind::events), 0);
    ASSERT_EQ(receivedRecords(serverDatabase(), "track").size(), 1u);
}

TEST_F(DeliveryTest, RetryAfterLongerThanTheBackOffIsHonoured)
{
    // 503 with a Retry-After of 900 s, twice, then success.
    startServer({"--analytics-fail-status", "503", "--analytics-retry-after", "900", "--analytics-fail-count", "2"});
    auto client = startClient(analyticsURL(*server));
    client->track("App Init");

    client->flushAndWait();
    // Unlike a 500, a single failure carrying Retry-After already sets a wait of about 900 s. The
    // 2 s margin covers the time between the answer and now().
    EXPECT_NEAR(client->networkState().networkRequestsAllowedAfterTime - now(), 900, 2);
    // 890 s is still inside the wait, so requestsSent stays at 1.
    clockOffset = clockOffset + 890;
    client->flushAndWait();
    EXPECT_EQ(client->networkState().requestsSent, 1);

    // 902 s after the first failure the second attempt goes out and fails. Two failures would give
    // 120–149 s of back-off, but the 900 s Retry-After is kept because it is longer.
    clockOffset = clockOffset + 12;
    client->flushAndWait();
    EXPECT_EQ(client->networkState().networkConsecutiveFailures, 2);
    EXPECT_NEAR(client->networkState().networkRequestsAllowedAfterTime - now(), 900, 2); // larger than 120–149

    // Past the second 900 s wait the third request meets a server with no failures left.
    clockOffset = clockOffset + 902;
    client->flushAndWait();
    EXPECT_EQ(client->networkState().networkConsecutiveFailures, 0);
    EXPECT_EQ(client->networkState().requestsSent, 3);
    EXPECT_EQ(receivedRecords(serverDatabase(), "track").size(), 1u);
}

TEST_F(DeliveryTest, BodyOfZeroIsLoggedAndTheBatchStillDeleted)
{
    // With --analytics-reject the server stores the batch as not accepted, and the client reports
    // it on stdout.
    startServer({"--analytics-reject"});
    auto client = startClient(analyticsURL(*server));
    for (int i = 0; i < 3; ++i)
        client->track("App Recording Started");
    ::testing::internal::CaptureStdout();
    client->flushAndWait();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(" api rejected some items"), std::string::npos) << output;
    // A rejected batch is deleted rather than retried, and it does not count as a network failure.
    EXPECT_EQ(client->store().count(RecordKind::events), 0);
    EXPECT_EQ(client->networkState().networkConsecutiveFailures, 0);
    const auto batches = receivedBatches(serverDatabase());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_FALSE(batches[0].accepted);
    EXPECT_EQ(batches[0].items, 3);
}

TEST_F(DeliveryTest, IdentityOnTheWireAcrossIdentifyAndReset)
{
    startServer();
    auto client = startClient(analyticsURL(*server));
    const std::string firstDevice = client->anonymousId();
    // The $identify event is queued before the people update and the logout event, so the three
    // tracks arrive in this order.
    client->identify("42", true);
    client->peopleSet({{"$email", "ann@example.org"}});
    client->track("App Logout Success");
    // reset starts a new anonymous device id; the App Init tracked after it must not carry the
    // identified user.
    client->reset();
    client->track("App Init");
    client->flushAndWait();

    const auto events = receivedRecords(serverDatabase(), "track");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["event"], "$identify");
    EXPECT_EQ(events[0]["properties"]["$anon_distinct_id"], firstDevice);
    EXPECT_EQ(events[1]["properties"]["distinct_id"], "42");
    EXPECT_EQ(events[1]["properties"]["$user_id"], "42");
    const json& after = events[2]["properties"];
    // rfind with position 0 is a prefix test: the distinct_id starts with "$device:".
    EXPECT_EQ(after["distinct_id"].get<std::string>().rfind("$device:", 0), 0u);
    EXPECT_NE(after["distinct_id"], firstDevice);
    EXPECT_FALSE(after.contains("$user_id"));

    // peopleSet goes to the people endpoint under the identified id, separately from the tracks.
    const auto people = receivedRecords(serverDatabase(), "people");
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0]["$distinct_id"], "42");
    EXPECT_EQ(people[0]["$set"]["$email"], "ann@example.org");
}

// The facade in development mode: every event of the catalogue that the facade shapes, with its
// typed properties, all under the development token and in the development token's database.
TEST_F(DeliveryTest, DevelopmentModeSendsTheCatalogueWithTheDevelopmentToken)
{
    startServer();
    analytics::AnalyticsConfiguration configuration;
    configuration.developmentServerURL = analyticsURL(*server);
    configuration.flushIntervalSeconds = 0;
    configuration.databaseFolder = QString::fromStdString((folder / "cache").string());
    configuration.identityStore = &identity;
    // With development set, the service uses developmentServerURL and the development token. The
    // client's database file is named after that token.
    analytics::AnalyticsService service(configuration, /*development=*/true);

    service.track(QStringLiteral("App Init"));
    // identifyUser both tracks $identify and queues a people $set of the e-mail, keyed by the user
    // id as a string.
    service.identifyUser(UserResponse{1234567890123, "dev@example.org", {"user"}, std::nullopt});
    service.trackSettingChanged(QStringLiteral("sound_effects"), false);
    service.trackSettingsView(QStringLiteral("Account"), QStringLiteral("unauthenticated"));
    service.trackNetworkError(503, std::nullopt);
    service.trackNetworkError(std::nullopt, QStringLiteral("Could not connect to the server."));
    // An explicit empty property map still gives an App Network Error, but one with none of its
    // own properties.
    service.track(QStringLiteral("App Network Error"), {});
    // "Hello  world again" has 18 characters including the double space, yet counts 3 words. The
    // three usage numbers become the period_words_used, period_words_limit and lifetime_words_used
    // properties.
    service.trackUseSuccess(QStringLiteral("Hello  world again"), UsageStatsResponse{"", "", 10, 2000, 500});
    service.track(QStringLiteral("App Recording Stopped"), {{QStringLiteral("duration_seconds"), 4.5}});
    service.track(QStringLiteral("App Permission Granted"), {{QStringLiteral("permission"), QStringLiteral("Microphone")}});
    service.reset();
    service.track(QStringLiteral("App Init"));
    service.client().flushAndWait();

    EXPECT_EQ(service.client().store().filePath().toStdString(),
              (folder / "cache" / (std::string(analytics::kDevelopmentToken) + "_analytics.sqlite")).string());
    const auto events = receivedRecords(serverDatabase(), "track");
    // Ten shaped calls produce ten events, plus the $identify that identifyUser adds; reset itself
    // sends nothing.
    ASSERT_EQ(events.size(), 11u);
    for (const json& event : events)
        EXPECT_EQ(event["properties"]["token"], analytics::kDevelopmentToken) << event["event"];
    const auto people = receivedRecords(serverDatabase(), "people");
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0]["$token"], analytics::kDevelopmentToken);
    EXPECT_EQ(people[0]["$distinct_id"], "1234567890123");
    EXPECT_EQ(people[0]["$set"], (json{{"$email", "dev@example.org"}}));

    // Keeps only the properties the facade shaped, dropping every $-prefixed one and the token,
    // time and distinct_id the client adds to each event.
    const auto own = [&](std::size_t i) {
        json properties = json::object();
        for (const auto& [name, value] : events.at(i)["properties"].items()) {
            if (name.front() != '$' && name != "token" && name != "time" && name != "distinct_id")
                properties[name] = value;
        }
        return properties;
    };
    const std::pair<std::string, json> expected[] = {
        {"App Init", json::object()},
        {"$identify", json::object()},
        {"App Setting Changed", {{"setting", "sound_effects"}, {"enabled", false}}},
        {"App Settings View", {{"page", "Account"}, {"source", "unauthenticated"}}},
        {"App Network Error", {{"status_code", 503}}},
        {"App Network Error", {{"error_description", "Could not connect to the server."}}},
        {"App Network Error", json::object()},
        {"App Use Success",
         {{"text_length", 18}, {"word_count", 3}, {"period_words_used", 10}, {"period_words_limit", 2000}, {"lifetime_words_used", 500}}},
        {"App Recording Stopped", {{"duration_seconds", 4.5}}},
        {"App Permission Granted", {{"permission", "Microphone"}}},
        {"App Init", json::object()},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(events[i]["event"], expected[i].first) << i;
        EXPECT_EQ(own(i), expected[i].second) << expected[i].first;
    }
    // 4.5 must stay a floating-point JSON number, not be rounded to an integer.
    EXPECT_TRUE(events[8]["properties"]["duration_seconds"].is_number_float());
    // Events tracked after identifyUser carry $user_id; the App Init after reset does not.
    EXPECT_EQ(events[2]["properties"]["$user_id"], "1234567890123");
    EXPECT_FALSE(events[10]["properties"].contains("$user_id"));
}

TEST_F(DeliveryTest, ProductionModeUsesTheProductionToken)
{
    analytics::AnalyticsConfiguration configuration;
    configuration.productionServerURL = "https://127.0.0.1:9/analytics";
    configuration.flushIntervalSeconds = 0;
    configuration.databaseFolder = QString::fromStdString((folder / "cache").string());
    configuration.identityStore = &identity;
    analytics::AnalyticsService service(configuration, /*development=*/false);
    service.track(QStringLiteral("App Init"));
    // No flush is requested, so only the stored row is examined and the configured address is
    // never contacted.
    service.client().waitUntilStored();
    const auto rows = service.client().store().read(RecordKind::events, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json::parse(rows[0].data)["properties"]["token"], analytics::kProductionToken);
    EXPECT_EQ(service.client().serverURL(), "https://127.0.0.1:9/analytics");
}

// A user who chooses another service (the one on this computer) sends the analytics there too,
// also the records queued before the choice; a configured address stays as it is.
TEST_F(DeliveryTest, RecordsFollowTheServiceTheUserChooses)
{
    startServer();
    analytics::AnalyticsConfiguration configuration;
    configuration.flushIntervalSeconds = 0;
    configuration.databaseFolder = QString::fromStdString((folder / "cache").string());
    configuration.identityStore = &identity;
    analytics::AnalyticsService service(configuration, /*development=*/false);
    // Without a configured productionServerURL the client starts on an address other than the
    // local server.
    EXPECT_NE(service.client().serverURL(), analyticsURL(*server));
    service.track(QStringLiteral("Before the choice"));

    ServiceOrigins chosen;
    chosen.serviceBaseURL = "http://127.0.0.1:" + std::to_string(server->apiPort());
    chosen.analyticsBaseURL = analyticsURL(*server);
    // The client switches to the chosen analytics address. The record queued before the switch is
    // delivered there too, in tracking order.
    service.followService(chosen);
    EXPECT_EQ(service.client().serverURL(), analyticsURL(*server));
    service.track(QStringLiteral("After the choice"));
    service.client().flushAndWait();
    EXPECT_EQ(service.client().store().count(RecordKind::events), 0);
    std::vector<std::string> delivered;
    for (const auto& batch : receivedBatches(serverDatabase())) {
        for (const json& record : batch.records)
            delivered.push_back(record["event"]);
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"Before the choice", "After the choice"}));

    // A second service with a configured production address and its own cache folder, so it does
    // not share the first service's queue.
    configuration.productionServerURL = "https://127.0.0.1:9/analytics";
    configuration.databaseFolder = QString::fromStdString((folder / "configured").string());
    analytics::AnalyticsService configured(configuration, /*development=*/false);
    configured.followService(chosen);
    EXPECT_EQ(configured.client().serverURL(), "https://127.0.0.1:9/analytics");
}

// The batches hold the user's e-mail and everything they did: an ingestion that redirects them
// elsewhere gets a failure, and the records stay queued for the real address.
TEST_F(DeliveryTest, ARedirectedBatchGoesNowhereElseAndStaysQueued)
{
    ScriptedHttpServer elsewhere;
    // The redirect target would accept a batch. Any request it logs would mean the client followed
    // a redirect.
    elsewhere.script("/collect", ScriptedAnswer::respond(200, "1"));
    ScriptedHttpServer ingestion;
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        ingestion.script("/analytics/track/", ScriptedAnswer::redirect(status, elsewhere.origin() + "/collect"));
        // A separate cache folder for each status gives each client an empty queue, so exactly one
        // event is expected to remain.
        auto client = startClient(ingestion.origin() + "/analytics", analytics::kProductionToken,
                                  "cache-" + std::to_string(status));
        client->track("Redirected", {{"status", status}});
        client->flushAndWait();
        EXPECT_EQ(client->store().count(RecordKind::events), 1) << "kept for the next try";
        // A redirect is counted as a failed request, so the batch stays queued and a wait may
        // follow later failures.
        EXPECT_EQ(client->networkState().networkConsecutiveFailures, 1);
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "a batch reached the redirect's target";
}

} // namespace
} // namespace quillsay::testing
