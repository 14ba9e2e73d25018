/*
 * Hands out piece indices from one shared atomic counter to the caller's thread and up to workers
 * - 1 helper threads, keeping only the first exception any piece throws.
 */
#include "speech/ParallelPieces.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quillsay::server {

void forEachPieceInParallel(std::size_t count, std::size_t workers,
                            const std::function<void(std::size_t index, const std::atomic<bool>& stop)>& piece)
{
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto work = [&] {
        // Each next++ yields a distinct index, so no piece runs twice; a thread leaves at the
        // first index past count or once stop is set.
        for (std::size_t i = next++; i < count && !stop; i = next++) {
            try {
                piece(i, stop);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                stop = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    // With workers 0 or 1, or count 1, no helper starts and the caller runs every piece itself.
    for (std::size_t i = 1; i < std::min(workers, count); ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quillsay::server
