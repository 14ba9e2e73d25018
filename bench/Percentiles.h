#pragma once

// The 50th and 95th percentile and the maximum of a benchmark's timed rounds, as its counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace quillsay::bench {

inline void reportPercentiles(benchmark::State& state, std::vector<double> ms)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["max_ms"] = ms.back();
}

} // namespace quillsay::bench
