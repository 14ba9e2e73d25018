// Speed goals of the analytics client: a track call on the caller's thread only queues (≤ 20 µs);
// 10,000 queued events reach the local service at ≥ 5,000 events/s; and the size of the queue
// database with 100,000 events waiting offline.

#include "ServerProcess.h"
#include "TemporaryFolder.h"

#include "analytics/AnalyticsClient.h"
#include "platform/MemoryDefaults.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using quillsay::analytics::AnalyticsClient;
using quillsay::analytics::AnalyticsClientOptions;

// A zero flush interval is passed, and the queue database lives under the given folder's cache
// directory. A second client made in the same folder therefore opens the same database file.
std::unique_ptr<AnalyticsClient> makeClient(const quillsay::testing::TemporaryFolder& folder, quillsay::SettingsStore& identity,
                                            const std::string& url)
{
    AnalyticsClientOptions options;
    options.token = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    options.flushIntervalSeconds = 0;
    options.serverURL = url;
    options.databaseFolder = QString::fromStdString((folder / "cache").string());
    options.identityStore = &identity;
    options.device.osVersion = "12";
    return std::make_unique<AnalyticsClient>(std::move(options));
}

const nlohmann::json kUseSuccess = {{"text_length", 142}, {"word_count", 27}, {"period_words_used", 1830},
                                    {"period_words_limit", 2000}, {"lifetime_words_used", 48210}};

void TrackOnCallersThread(benchmark::State& state)
{
    quillsay::testing::TemporaryFolder folder;
    quillsay::MemoryDefaults identity;
    auto client = makeClient(folder, identity, "http://127.0.0.1:9/analytics");
    for (auto _ : state)
        client->track("App Use Success", kUseSuccess);
    // The timed loop measures only the queueing. Storage is awaited here so that the writes finish
    // before the client and folder are destroyed.
    client->waitUntilStored(); // after the timed loop
}
BENCHMARK(TrackOnCallersThread)->Unit(benchmark::kMicrosecond)->Iterations(20000)->UseRealTime();

void FlushTenThousandToLocalService(benchmark::State& state)
{
    constexpr int kEvents = 10000;
    quillsay::testing::TemporaryFolder folder;
    quillsay::testing::ServerProcess server(folder / "server.sqlite", {"--quiet"});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.apiPort()) + "/analytics";
    quillsay::MemoryDefaults identity;
    for (auto _ : state) {
        // Building the client, queueing 10,000 events and storing them all happen while timing is
        // paused; only flushAndWait is timed.
        state.PauseTiming();
        auto client = makeClient(folder, identity, url);
        for (int i = 0; i < kEvents; ++i)
            client->track("App Use Success", kUseSuccess);
        client->waitUntilStored();
        state.ResumeTiming();
        client->flushAndWait();
        state.PauseTiming();
        // A nonzero count of queued events after the flush means not every event was delivered,
        // and the run is marked as failed.
        if (client->store().count(quillsay::analytics::RecordKind::events) != 0)
            state.SkipWithError("events left in the queue");
        // The client is closed while timing is paused. The next round reopens the same database in
        // the same folder, which this check has confirmed is empty.
        client.reset();
        state.ResumeTiming();
    }
    // kIsRate divides the total by the timed seconds. For example, 3 rounds of 10,000 events is
    // 30,000 events, and over 4.5 s of flushing that gives about 6,667 events/s.
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FlushTenThousandToLocalService)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void DatabaseSizeWithHundredThousandQueued(benchmark::State& state)
{
    constexpr int kEvents = 100000;
    for (auto _ : state) {
        // A new folder for each round, so the database starts empty and its size reflects only
        // these 100,000 events.
        quillsay::testing::TemporaryFolder folder;
        quillsay::MemoryDefaults identity;
        auto client = makeClient(folder, identity, "http://127.0.0.1:9/analytics");
        for (int i = 0; i < kEvents; ++i)
            client->track("App Use Success", kUseSuccess);
        client->waitUntilStored();
        // The path is read before reset, while the store is still reachable.
        const QString file = client->store().filePath();
        client.reset(); // closing checkpoints the write-ahead log into the file
        state.counters["database_MB"] = static_cast<double>(QFileInfo(file).size()) / 1e6;
        state.counters["wal_MB"] = static_cast<double>(QFileInfo(file + "-wal").size()) / 1e6;
        // Counts only the main database file; whatever is left in the write-ahead log is reported
        // separately as wal_MB.
        state.counters["bytes_per_event"] = static_cast<double>(QFileInfo(file).size()) / kEvents;
        // kIsRate divides by the round's time, which covers queueing, storing and closing the
        // client.
        state.counters["stored_per_second"] = benchmark::Counter(kEvents, benchmark::Counter::kIsRate);
    }
}
BENCHMARK(DatabaseSizeWithHundredThousandQueued)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the client's network thread uses Qt's network stack
    benchmark::Initialize(&argc, argv);
    // Exits with status 1 on any command-line flag the benchmark library does not recognise,
    // instead of running.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
