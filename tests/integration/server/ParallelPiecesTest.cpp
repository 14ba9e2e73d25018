#include "speech/ParallelPieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillsay::server {
namespace {

TEST(ParallelPieces, EveryPieceRunsOnceOnAtMostTheWorkersAsked)
{
    const struct {
        std::size_t count;
        std::size_t workers;
    } cases[] = {{0, 4}, {1, 4}, {7, 1}, {7, 3}, {3, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " pieces on " + std::to_string(c.workers));
        std::vector<int> runs(c.count, 0);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<int> running{0};
        std::atomic<int> mostAtOnce{0};
        forEachPieceInParallel(c.count, c.workers, [&](std::size_t i, const std::atomic<bool>&) {
            const int now = ++running;
            for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
            }
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            ++runs[i];
            --running;
        });
        EXPECT_EQ(runs, std::vector<int>(c.count, 1));
        EXPECT_LE(threads.size(), std::max<std::size_t>(1, std::min(c.workers, c.count)));
        EXPECT_LE(std::size_t(mostAtOnce.load()), c.workers);
    }
}

// The first failure comes out of the call; the other workers see stop, start no new piece, and
// have all ended by then (nothing writes into the results afterwards).
TEST(ParallelPieces, TheFirstFailureStopsTheRestAndComesOut)
{
    constexpr std::size_t count = 50;
    std::vector<std::atomic<bool>> started(count);
    std::atomic<int> stillRunning{0};
    std::atomic<bool> sawStop{false};
    try {
        forEachPieceInParallel(count, 3, [&](std::size_t i, const std::atomic<bool>& stop) {
            started[i] = true;
            ++stillRunning;
            if (i == 0) {
                // Fails while piece 1 runs on another worker.
                for (int spins = 0; spins < 2000 && !started[1]; ++spins)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --stillRunning;
                throw std::runtime_error("piece 0 failed");
            }
            // A long piece ends early once told to stop.
            for (int spins = 0; spins < 2000 && !stop; ++spins)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (i == 1)
                sawStop = stop.load();
            --stillRunning;
        });
        FAIL() << "the failure did not come out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "piece 0 failed");
    }
    EXPECT_EQ(stillRunning.load(), 0);
    EXPECT_TRUE(sawStop.load());
    std::size_t startedCount = 0;
    for (const auto& s : started)
        startedCount += s ? 1 : 0;
    EXPECT_LT(startedCount, count) << "pieces kept starting after the failure";
}

} // namespace
} // namespace quillsay::server
