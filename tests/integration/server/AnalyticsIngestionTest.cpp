// Analytics batches as the app's client posts them, stored in the service's SQLite file.

#include "ServerTestFixture.h"
#include "store/Sqlite.h"

namespace quillsay::testing {
namespace {

// Posts analytics batches to the ingestion routes. After stopping the server, the tests read the
// analytics_batches table straight from the SQLite file to see what was kept. kEvents holds two
// track events and kPeople one profile update. storedBatches turns each row into a StoredBatch, in
// insertion order. A parameterized suite starts the server with failure-injection flags and checks
// two things: each answer's status, body and Retry-After header, and how many stored rows are
// marked accepted or rejected.
const std::string kEvents =
    R"([{"event":"App Init","properties":{"token":"t","time":1767225600000,"distinct_id":"$device:1"}},)"
    R"({"event":"App Recording Started","properties":{"token":"t","time":1767225601000,"distinct_id":"$device:1"}}])";
const std::string kPeople = R"([{"$token":"t","$distinct_id":"7","$set":{"$email":"ann@example.org"}}])";

// One stored row; accepted is read from an integer column, where any nonzero value counts as true.
struct StoredBatch {
    std::string kind;
    std::string ip;
    std::int64_t items;
    bool accepted;
    std::string body;
};

std::vector<StoredBatch> storedBatches(const std::filesystem::path& file)
{
    server::SqliteDatabase database(file);
    // Ordering by id returns rows in the order they were inserted, which the tests rely on when
    // indexing.
    auto query = database.prepare("SELECT kind, ip, items, accepted, body FROM analytics_batches ORDER BY id");
    std::vector<StoredBatch> batches;
    while (query.step())
        batches.push_back({query.text(0), query.text(1), query.integer(2), query.integer(3) != 0, query.text(4)});
    return batches;
}

class AnalyticsIngestionTest : public ServiceTest {};

TEST_F(AnalyticsIngestionTest, StoresEveryBatchAndAnswersOne)
{
    startServer();
    // Each path's last segment is expected back as the stored kind, and its ip query value is
    // stored as given.
    const std::pair<std::string, const std::string*> posts[] = {
        {"/analytics/track/?ip=1", &kEvents}, {"/analytics/people/?ip=0", &kPeople}, {"/analytics/groups/?ip=1", &kPeople}};
    for (const auto& [path, body] : posts) {
        const auto response = api->Post(path, *body, "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << path;
        // A stored batch is answered with status 200 and the body "1".
        EXPECT_EQ(response->body, "1") << path;
    }
    // The server is stopped before the file is opened, so all of its writes are done.
    server->stop();

    const auto batches = storedBatches(databaseFile());
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].kind, "track");
    // items counts the array's elements: kEvents holds two events, and the body is kept byte for
    // byte.
    EXPECT_EQ(batches[0].items, 2);
    EXPECT_EQ(batches[0].ip, "1");
    EXPECT_EQ(batches[0].body, kEvents);
    EXPECT_EQ(batches[1].kind, "people");
    EXPECT_EQ(batches[1].ip, "0");
    EXPECT_EQ(batches[2].kind, "groups");
}

TEST_F(AnalyticsIngestionTest, RefusesBodiesThatAreNoJsonArray)
{
    startServer();
    // Empty, object, truncated array, string and null: none is a JSON array, so each gets 400 and
    // no row is stored.
    for (const char* body : {"", "{}", "[1,2", "\"text\"", "null"}) {
        const auto response = api->Post("/analytics/track/?ip=1", body, "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400) << body;
    }
    server->stop();
    EXPECT_TRUE(storedBatches(databaseFile()).empty());
}

struct Answer {
    int status;
    std::string body;
    std::string retryAfter;
};

struct FailureCase {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<Answer> answers; // for consecutive batches
    // Expected row counts once all posts are done: rows with accepted true, and rows with accepted
    // false.
    std::size_t storedAccepted;
    std::size_t storedRejected;
};

// Lets gtest print a parameter by its name instead of by its bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnalyticsFailureOptions : public ServiceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AnalyticsFailureOptions, AnswerAsConfigured)
{
    startServer(GetParam().arguments);
    for (const Answer& expected : GetParam().answers) {
        const auto response = api->Post("/analytics/track/?ip=1", kEvents, "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, expected.status);
        EXPECT_EQ(response->body, expected.body);
        EXPECT_EQ(response->get_header_value("Retry-After"), expected.retryAfter);
    }
    server->stop();
    std::size_t accepted = 0;
    std::size_t rejected = 0;
    for (const StoredBatch& batch : storedBatches(databaseFile()))
        ++(batch.accepted ? accepted : rejected);
    EXPECT_EQ(accepted, GetParam().storedAccepted);
    EXPECT_EQ(rejected, GetParam().storedRejected);
}

// FirstTwoFail: with a fail count of 2, the first two posts get 503, body "0" and Retry-After 120,
// and the third gets 200 with "1". Only that third batch is stored, so failed posts leave no row.
// AllFail: with no count, every post fails with 500 and nothing is stored. ItemsRejected: each
// post gets 200 with "0", and both batches are stored as rejected.
INSTANTIATE_TEST_SUITE_P(
    Options, AnalyticsFailureOptions,
    ::testing::Values(
        FailureCase{"FirstTwoFailWithRetryAfter",
                    {"--analytics-fail-status", "503", "--analytics-retry-after", "120", "--analytics-fail-count", "2"},
                    {{503, "0", "120"}, {503, "0", "120"}, {200, "1", ""}},
                    1, 0},
        FailureCase{"AllFail", {"--analytics-fail-status", "500"}, {{500, "0", ""}, {500, "0", ""}}, 0, 0},
        FailureCase{"ItemsRejected", {"--analytics-reject"}, {{200, "0", ""}, {200, "0", ""}}, 0, 2}));

} // namespace
} // namespace quillsay::testing
