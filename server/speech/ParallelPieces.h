#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace quillsay::server {

// Runs piece(i, stop) for every i below count on at most workers threads, the caller's among them;
// each thread takes the next piece nobody has taken. The first piece to throw stops the others:
// none starts another piece, a running one may end early by watching stop, and once every thread
// has ended the failure is thrown here. Pieces write their results into slots of their own.
void forEachPieceInParallel(std::size_t count, std::size_t workers,
                            const std::function<void(std::size_t index, const std::atomic<bool>& stop)>& piece);

} // namespace quillsay::server
