// Nothing is lost when the process is killed: a child tracks 1,000 events while its client
// delivers them and is killed with SIGKILL at random moments, then restarted. Every event whose
// track call had returned reaches the service, and an event arrives twice only when its first
// copy travelled in the batch that was in flight when a child died (its answer was never seen).

#include "AnalyticsServerFixture.h"

#include "store/Sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillsay::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child spawnChild(const std::vector<std::string>& arguments)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> words{QUILLSAY_ANALYTICS_CHILD};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    Child child;
    const int spawned = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0)
        throw std::runtime_error("cannot start the tracking child");
    child.output = ends[0];
    return child;
}

std::int64_t lastBatchId(const std::filesystem::path& database)
{
    server::SqliteDatabase db(database);
    auto query = db.prepare("SELECT COALESCE(MAX(id), 0) FROM analytics_batches");
    return query.step() ? query.integer(0) : 0;
}

TEST(Durability, EveryReturnedTrackIsDeliveredAcrossKills)
{
    TemporaryFolder folder;
    const auto serverDatabase = folder / "server.sqlite";
    ServerProcess server(serverDatabase, {"--quiet"});
    const std::string url = analyticsURL(server);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The first kills land while events are being tracked (and flushed every 50 ms); the later
    // ones after everything is tracked, while the queue is being delivered.
    std::uniform_int_distribution<int> killWhileTrackingMs(30, 150);
    // A fast machine may deliver a whole burst within that time: after a burst that ended before
    // its kill, the next child is killed as soon as it has tracked everything.
    int killWhileDeliveringCapMs = 30;
    constexpr int kKillsWhileTracking = 8;

    constexpr int kLast = 999;
    constexpr int kKills = 14;
    std::set<std::pair<int, int>> confirmed; // (n, attempt) whose track returned
    std::set<std::int64_t> batchesInFlightAtKill;
    int next = 0;
    int kills = 0;
    int killsAfterTracking = 0;
    bool drained = false; // the last run tracked every event and emptied its queue

    for (int attempt = 0; attempt < 60 && !drained; ++attempt) {
        // Once every event is tracked there is nothing left to kill for.
        const bool killThisOne = kills < kKills && next <= kLast;
        const bool waitForAll = kills >= kKillsWhileTracking;
        // While delivering, each child adds a burst of up to 200 events to what is queued.
        const int last = waitForAll && killThisOne ? std::min(next + 199, kLast) : kLast;
        auto deadline = Clock::now() + std::chrono::milliseconds(killWhileTrackingMs(random));
        Child child = spawnChild({folder.path().string(), url, std::to_string(next), std::to_string(last),
                                  std::to_string(attempt), waitForAll ? "burst" : "paced"});
        std::string pending;
        bool trackedAll = false;
        bool ended = false;
        const auto takeLines = [&] {
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                if (line.rfind("t ", 0) == 0) {
                    const int n = std::stoi(line.substr(2));
                    confirmed.insert({n, attempt});
                    next = n + 1;
                } else if (line == "all") {
                    trackedAll = true;
                    if (waitForAll)
                        deadline = Clock::now() + std::chrono::milliseconds(
                                                      std::uniform_int_distribution<int>(0, killWhileDeliveringCapMs)(random));
                } else if (line == "drained") {
                    drained = !killThisOne && last == kLast;
                }
            }
        };
        while (!ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const bool armed = killThisOne && (!waitForAll || trackedAll);
            if (armed && left <= 0)
                break;
            pollfd watch{child.output, POLLIN, 0};
            poll(&watch, 1, armed ? static_cast<int>(std::max<long long>(left, 1)) : 1000);
            char buffer[4096];
            const ssize_t got = read(child.output, buffer, sizeof buffer);
            if (got > 0)
                pending.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0)
                ended = true;
            takeLines();
        }
        if (!ended) {
            kill(child.pid, SIGKILL);
            ++kills;
            killsAfterTracking += trackedAll;
        } else if (killThisOne && waitForAll) {
            killWhileDeliveringCapMs = 0;
        }
        int status = 0;
        waitpid(child.pid, &status, 0);
        // Lines written before the kill still say their track had returned.
        char buffer[4096];
        ssize_t got;
        while ((got = read(child.output, buffer, sizeof buffer)) > 0)
            pending.append(buffer, static_cast<std::size_t>(got));
        takeLines();
        close(child.output);
        if (!ended) {
            // A request the child was sending may still be stored by the service; let it land.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            batchesInFlightAtKill.insert(lastBatchId(serverDatabase));
        }
        std::printf("run %d: %s events up to %d, %s, next %d\n", attempt, waitForAll ? "burst" : "paced", last,
                    ended ? "ended" : (trackedAll ? "killed while delivering" : "killed while tracking"), next);
        if (ended) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed on its own";
        }
    }
    ASSERT_TRUE(drained) << "the last child did not empty its queue";
    EXPECT_GT(kills, kKillsWhileTracking);
    EXPECT_GE(killsAfterTracking, 1);
    std::printf("durability: seed %u, %d kills (%d after tracking), %zu tracks confirmed\n", seed, kills,
                killsAfterTracking, confirmed.size());

    std::map<std::pair<int, int>, std::vector<std::int64_t>> arrivals; // (n, attempt) → batch ids
    for (const ReceivedBatch& batch : receivedBatches(serverDatabase)) {
        ASSERT_EQ(batch.kind, "track");
        for (const auto& record : batch.records) {
            ASSERT_EQ(record["event"], "Durability");
            arrivals[{record["properties"]["n"].get<int>(), record["properties"]["attempt"].get<int>()}].push_back(batch.id);
        }
    }
    for (const auto& key : confirmed)
        EXPECT_TRUE(arrivals.count(key)) << "event " << key.first << " of attempt " << key.second << " was lost";
    std::set<int> numbers;
    std::size_t repeated = 0;
    for (const auto& [key, batches] : arrivals) {
        numbers.insert(key.first);
        repeated += batches.size() - 1;
        for (std::size_t i = 0; i + 1 < batches.size(); ++i)
            EXPECT_TRUE(batchesInFlightAtKill.count(batches[i]))
                << "event " << key.first << " of attempt " << key.second << " arrived twice, first in batch " << batches[i];
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kLast + 1));
    std::printf("durability: %zu events arrived again after their batch's answer was lost\n", repeated);
}

} // namespace
} // namespace quillsay::testing
