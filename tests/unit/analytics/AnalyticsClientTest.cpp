// The records the client builds and stores, and the identity it keeps in the "Analytics" suite.
// Nothing is delivered here (no flush timer, no reachable server); delivery is tested against the
// local service in the integration tests.

#include "analytics/AnalyticsClient.h"
#include "platform/desktop/JsonDefaultsStore.h"

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quillsay::analytics {
namespace {

using json = nlohmann::json;
// A fixed token. Below, it prefixes the identity keys and names the journal file.
const std::string kToken = "6e2e8f1d2b1c8d4b2d5d4e2d0e0e8c1e";

class AnalyticsClientTest : public ::testing::Test {
protected:
    // The defaults store exists before any test starts a client, because start() hands the client
    // a pointer to it.
    AnalyticsClientTest() { restartDefaults(); }

    QString folder() const { return QDir(temporary.path()).filePath(QStringLiteral("cache")); }
    QString suiteFile() const { return QDir(temporary.path()).filePath(QStringLiteral("Analytics.json")); }
    // A fresh store object reads the same file, so values checked after this call come from disk
    // rather than from the object the client wrote through.
    void restartDefaults() { identity = std::make_unique<desktop::JsonDefaultsStore>(suiteFile()); }

    // Each call builds a new client on the same cache folder and identity store, which is how
    // these tests simulate a restart. The device fields are fixed so the automatic properties can
    // be compared with literals.
    std::unique_ptr<AnalyticsClient> start()
    {
        AnalyticsClientOptions options;
        options.token = kToken;
        options.flushIntervalSeconds = 0;
        options.serverURL = "http://127.0.0.1:9/analytics";
        options.databaseFolder = folder();
        options.identityStore = identity.get();
        options.device.screenWidth = 1280;
        options.device.screenHeight = 800;
        options.device.osVersion = "12";
        options.device.manufacturer = "QEMU";
        options.device.model = "Standard PC";
        options.device.appVersion = "0.1.0";
        options.device.appBuild = "0.1.0";
        return std::make_unique<AnalyticsClient>(std::move(options));
    }

    // Waits until everything queued has been stored, then reads every row of the kind (a limit of
    // 0 reads them all) and parses each as JSON.
    static std::vector<json> records(AnalyticsClient& client, RecordKind kind)
    {
        client.waitUntilStored();
        std::vector<json> parsed;
        for (const StoredRecord& row : client.store().read(kind, 0))
            parsed.push_back(json::parse(row.data));
        return parsed;
    }

    QTemporaryDir temporary;
    std::unique_ptr<desktop::JsonDefaultsStore> identity;
};

TEST_F(AnalyticsClientTest, EventRecordCarriesTheAutomaticAndOwnProperties)
{
    auto client = start();
    // The time is taken before track, so the event's millisecond time must lie between this and
    // the time taken at the check.
    const std::int64_t before = QDateTime::currentMSecsSinceEpoch();
    client->track("App Recording Stopped", {{"duration_seconds", 3.25}});
    client->track("App Init");
    const auto events = records(*client, RecordKind::events);
    ASSERT_EQ(events.size(), 2u);

    const json& first = events[0];
    EXPECT_EQ(first["event"], "App Recording Stopped");
    const json& p = first["properties"];
    EXPECT_EQ(p["duration_seconds"], 3.25);
    EXPECT_EQ(p["token"], kToken);
    EXPECT_GE(p["time"].get<std::int64_t>(), before);
    EXPECT_LE(p["time"].get<std::int64_t>(), QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(p["$os"], "Linux");
    EXPECT_EQ(p["$os_version"], "12");
    EXPECT_EQ(p["$manufacturer"], "QEMU");
    EXPECT_EQ(p["$model"], "Standard PC");
    EXPECT_EQ(p["$screen_width"], 1280);
    EXPECT_EQ(p["$screen_height"], 800);
    EXPECT_EQ(p["$app_version_string"], "0.1.0");
    EXPECT_EQ(p["$app_build_number"], "0.1.0");
    EXPECT_EQ(p["$lib"], "cpp");
    EXPECT_EQ(p["$lib_version"], "1.0.0");
    const std::string distinct = p["distinct_id"];
    // rfind at position 0 only matches a prefix, so this checks that the anonymous distinct id
    // starts with "$device:".
    EXPECT_EQ(distinct.rfind("$device:", 0), 0u);
    EXPECT_EQ(p["$device_id"], distinct);
    EXPECT_FALSE(p.contains("$user_id"));
    EXPECT_FALSE(p.contains("$had_persisted_distinct_id")); // first start: nothing was stored

    const json& metadata = p["$metadata"];
    const std::string eventId = metadata["$event_id"];
    // The event id must be exactly 16 lower-case hexadecimal characters.
    EXPECT_EQ(eventId.size(), 16u);
    EXPECT_EQ(eventId.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Sequence ids count 1, 2 within one client, while the session id stays the same and each
    // event id differs.
    EXPECT_EQ(metadata["$session_seq_id"], 1);
    EXPECT_EQ(events[1]["properties"]["$metadata"]["$session_seq_id"], 2);
    EXPECT_EQ(events[1]["properties"]["$metadata"]["$session_id"], metadata["$session_id"]);
    EXPECT_NE(events[1]["properties"]["$metadata"]["$event_id"], metadata["$event_id"]);
    EXPECT_FALSE(events[1]["properties"].contains("duration_seconds"));
}

TEST_F(AnalyticsClientTest, EmptyEventNameBecomesUnnamed)
{
    auto client = start();
    ::testing::internal::CaptureStderr();
    // Capture begins before the call so the warning it prints is caught.
    client->track("");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("track called with empty event parameter. using 'unnamed_event'"),
              std::string::npos);
    EXPECT_EQ(records(*client, RecordKind::events).at(0)["event"], "unnamed_event");
}

TEST_F(AnalyticsClientTest, IdentifyRecordsIdentifyOnceAndPeopleSetGoesToThePeopleTable)
{
    auto client = start();
    const std::string anonymous = client->anonymousId();
    // The repeated identify with the same id adds no second "$identify", and peopleSet writes to
    // the people table. So the events table ends with exactly $identify and the login event. The
    // blank id is refused with a warning and leaves "42" in place.
    client->identify("42", true);
    client->identify("42", true); // same id again: no second "$identify"
    client->peopleSet({{"$email", "ann@example.org"}});
    client->track("App Login Success");
    ::testing::internal::CaptureStderr();
    client->identify("  ", true);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot identify blank distinct id"), std::string::npos);

    const auto events = records(*client, RecordKind::events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "$identify");
    EXPECT_EQ(events[0]["properties"]["$anon_distinct_id"], anonymous);
    EXPECT_EQ(events[0]["properties"]["distinct_id"], "42");
    EXPECT_EQ(events[1]["properties"]["distinct_id"], "42");
    EXPECT_EQ(events[1]["properties"]["$user_id"], "42");
    // After identify, the device id stays the anonymous id from before it.
    EXPECT_EQ(events[1]["properties"]["$device_id"], anonymous);

    const auto people = records(*client, RecordKind::people);
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0]["$token"], kToken);
    EXPECT_EQ(people[0]["$distinct_id"], "42");
    EXPECT_EQ(people[0]["$set"], (json{{"$email", "ann@example.org"}}));
    EXPECT_TRUE(people[0]["$time"].is_number_integer());
    EXPECT_EQ(client->distinctId(), "42");
}

TEST_F(AnalyticsClientTest, IdentityIsKeptInTheAnalyticsSuiteAcrossRestarts)
{
    std::string anonymous;
    {
        // The client is destroyed at the end of this block, before the defaults file is reopened.
        // waitUntilStored ensures identify has been applied by then.
        auto client = start();
        anonymous = client->anonymousId();
        client->identify("7", true);
        client->waitUntilStored();
    }
    // Identity keys are "analytics-", then the token, then "-", then the key name.
    const QString prefix = QStringLiteral("analytics-") + QString::fromStdString(kToken) + QLatin1Char('-');
    restartDefaults();
    EXPECT_EQ(identity->string(prefix + "DistinctID"), QStringLiteral("7"));
    EXPECT_EQ(identity->string(prefix + "UserId"), QStringLiteral("7"));
    EXPECT_EQ(identity->string(prefix + "PeopleDistinctID"), QStringLiteral("7"));
    EXPECT_EQ(identity->string(prefix + "AnonymousId"), QString::fromStdString(anonymous));
    EXPECT_EQ(identity->boolean(prefix + "OptOutStatus"), false);
    EXPECT_TRUE(identity->data(prefix + "superProperties").has_value());
    EXPECT_FALSE(identity->contains(prefix + "Alias"));

    auto client = start();
    EXPECT_EQ(client->distinctId(), "7");
    EXPECT_EQ(client->anonymousId(), anonymous);
    // This start found a stored distinct id, so it reports it and adds $had_persisted_distinct_id
    // to each event.
    EXPECT_TRUE(client->hadPersistedDistinctId());
    client->track("App Init");
    const auto events = records(*client, RecordKind::events);
    const json& p = events.back()["properties"];
    EXPECT_EQ(p["distinct_id"], "7");
    EXPECT_EQ(p["$had_persisted_distinct_id"], true);
}

TEST_F(AnalyticsClientTest, ResetGivesANewDeviceIdWithoutUser)
{
    auto client = start();
    const std::string first = client->anonymousId();
    client->identify("42", true);
    client->track("App Logout Success");
    // reset replaces the device id and drops the user. The suite then holds the new distinct id
    // and no UserId, as the check after restartDefaults shows.
    client->reset();
    client->track("App Init");
    const auto events = records(*client, RecordKind::events);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["properties"]["distinct_id"], "42");
    const json& after = events[2]["properties"];
    const std::string distinct = after["distinct_id"];
    EXPECT_EQ(distinct.rfind("$device:", 0), 0u);
    EXPECT_NE(distinct, first);
    EXPECT_EQ(after["$device_id"], distinct);
    EXPECT_FALSE(after.contains("$user_id"));

    restartDefaults();
    const QString prefix = QStringLiteral("analytics-") + QString::fromStdString(kToken) + QLatin1Char('-');
    EXPECT_EQ(identity->string(prefix + "DistinctID"), QString::fromStdString(distinct));
    EXPECT_FALSE(identity->contains(prefix + "UserId"));
}

// A run that ends before its calls were stored leaves them in the journal; the next start stores
// them once, with the identity they were made under.
TEST_F(AnalyticsClientTest, JournaledCallsAreStoredOnceOnTheNextStart)
{
    {
        auto client = start();
        client->track("Stored before");
        client->waitUntilStored();
        // After shutdown, calls are only journaled. The next start replays them in order with the
        // identity each was made under: the user "9" for the event after identify, and none after
        // reset.
        client->shutdown();
        // Calls after the shutdown reach only the journal, as when the process is killed.
        client->identify("9", true);
        client->track("Journaled only", {{"n", 1}});
        client->reset();
        client->track("After reset");
    }
    auto client = start();
    const auto events = records(*client, RecordKind::events);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["event"], "Stored before");
    EXPECT_EQ(events[1]["event"], "$identify");
    EXPECT_EQ(events[2]["event"], "Journaled only");
    EXPECT_EQ(events[2]["properties"]["$user_id"], "9");
    EXPECT_EQ(events[3]["event"], "After reset");
    EXPECT_FALSE(events[3]["properties"].contains("$user_id"));

    // A third start finds nothing new to store.
    client.reset();
    // Here client.reset() is the unique_ptr's, destroying the second client. A third start then
    // finds the journal already applied, so the count stays 4.
    auto third = start();
    EXPECT_EQ(records(*third, RecordKind::events).size(), 4u);
}

// A second Quillsay started by mistake shares the database but leaves the journal to the first.
TEST_F(AnalyticsClientTest, SecondInstanceOnTheSameQueueStoresWithoutTheJournal)
{
    auto first = start();
    ::testing::internal::CaptureStderr();
    // The second client on the same folder warns and stores straight into the shared database,
    // leaving the journal to the first.
    auto second = start();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("another Quillsay process keeps the event queue"),
              std::string::npos);
    first->track("From the first");
    second->track("From the second");
    first->track("From the first again");
    // records(*first) then waits for the first client. The count of 3 covers rows from both
    // clients.
    second->waitUntilStored();
    EXPECT_EQ(records(*first, RecordKind::events).size(), 3u);
    // Both clients are destroyed before the restart. Finding 3 rows, not more, shows the journal
    // held nothing already stored.
    second.reset();
    first.reset();
    auto restarted = start();
    const auto events = records(*restarted, RecordKind::events);
    ASSERT_EQ(events.size(), 3u); // nothing replayed twice
}

TEST_F(AnalyticsClientTest, JournalIsTrimmedOnceEverythingIsStored)
{
    auto client = start();
    const json big = {{"text", std::string(2000, 'x')}};
    // 100 events of about 2000 characters each total roughly 200 KB. A journal under 64 KiB plus
    // 4096 bytes afterwards shows it was cut once they were stored. Exactly 100 rows after the
    // restart shows the cut entries were not replayed.
    for (int i = 0; i < 100; ++i)
        client->track("Big", big);
    client->waitUntilStored();
    const QString journal = QDir(folder()).filePath(QString::fromStdString(kToken) + "_analytics.journal");
    EXPECT_LT(QFileInfo(journal).size(), 64 * 1024 + 4096);
    client.reset();
    auto restarted = start();
    EXPECT_EQ(records(*restarted, RecordKind::events).size(), 100u);
}

} // namespace
} // namespace quillsay::analytics
