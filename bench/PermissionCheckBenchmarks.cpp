// The permission check runs on the main thread at every activation change, so its cost is felt as
// a pause of the app. Goal: one full check (microphone + accessibility) under 20 ms on the test
// desktop. Run inside scripts/desktop-session: build/bench/quillsay_permission_bench

#include "platform/desktop/DesktopPermissionProbe.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

quillsay::desktop::DesktopPermissionProbe& probe()
{
    static quillsay::desktop::DesktopPermissionProbe instance;
    return instance;
}

void MicrophoneStatus(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(probe().microphoneStatus());
}
BENCHMARK(MicrophoneStatus)->Unit(benchmark::kMillisecond);

void AccessibilityTrust(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(probe().isAccessibilityTrusted(false));
}
BENCHMARK(AccessibilityTrust)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
