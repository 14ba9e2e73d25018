// Quillsay's start and quit beside a stand-in desktop (portal and tray host on the session bus):
// process start to the tray icon registered on the status-notifier bus (the iteration's time), to
// the shortcut the portal bound named in the tray's menu, and SIGTERM to the process gone while the
// remote-control question is still open. Arguments: how long the portal takes to answer the
// shortcuts (0 at once, 5000 a slow desktop), 1 for a cold start (the page cache dropped before
// each start; needs root, and costs the other users of the machine their cache), and 1 for a
// remote-control portal that never says what devices it offers.
// Run inside scripts/desktop-session --isolate, under flock /work/ports.lock. The app measured is
// QUILLSAY_BENCH_APP when set (to compare two builds in one run), else this build's.
// Goals: the tray within 300 ms whatever the portal does; quit within 1 s.
#include "ChildProcess.h"
#include "support/StandInDesktop.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include <unistd.h>

namespace {

using namespace quillsay;
using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

QString appBinary()
{
    const QString chosen = qEnvironmentVariable("QUILLSAY_BENCH_APP");
    return chosen.isEmpty() ? QStringLiteral(QUILLSAY_APP_BINARY) : chosen;
}

bool dropPageCache()
{
    ::sync();
    QFile drop(QStringLiteral("/proc/sys/vm/drop_caches"));
    return drop.open(QIODevice::WriteOnly) && drop.write("3\n") == 2;
}

void BM_StartToTrayAndShortcut(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        state.SkipWithError("run inside scripts/desktop-session --isolate");
        return;
    }
    const int portalAnswerMs = int(state.range(0));
    const bool cold = state.range(1) != 0;
    // The remote-control portal never says what devices it offers (until the run ends).
    const bool devicesHeld = state.range(2) != 0;
    double shortcutTotal = 0, shortcutWorst = 0, quitTotal = 0, quitWorst = 0, trayWorst = 0;
    for (auto _ : state) {
        testing::StandInDesktop desktop(portalAnswerMs, devicesHeld);
        QTemporaryDir work;
        if (!desktop.isRegistered() || !work.isValid()) {
            state.SkipWithError("the session bus already has a portal or a tray host");
            return;
        }
        const QProcessEnvironment environment = testing::standInSessionEnvironment(work.path());
        if (cold && !dropPageCache()) {
            state.SkipWithError("cannot drop the page cache (needs root)");
            return;
        }
        demo::ChildProcess app(QStringLiteral("quillsay"));
        const Clock::time_point started = Clock::now();
        if (!app.start(appBinary(), {}, environment)) {
            state.SkipWithError("quillsay did not start");
            return;
        }
        if (!QTest::qWaitFor([&] { return desktop.trayRegistration().has_value(); }, 60000)) {
            state.SkipWithError("no tray icon");
            return;
        }
        const testing::TrayRegistration tray = *desktop.trayRegistration();
        // The menu is read as often as a panel could ask; the shortcut's time is good to a few ms.
        const bool bound = QTest::qWaitFor(
            [&] { return testing::trayMenuLabels(tray.item).join(QLatin1Char('|')).contains(desktop.script.boundTrigger); },
            portalAnswerMs + 15000);
        const Clock::time_point shortcut = Clock::now();
        const double trayMs = millisecondsBetween(started, tray.at);
        // An app that gave up on a slow portal never shows its key: counted, not timed.
        const double shortcutMs = bound ? millisecondsBetween(started, shortcut) : 0;
        if (!bound)
            state.counters["shortcut_never_bound"] += 1;
        // Quit is measured with the remote-control question open, as the worst case.
        const bool asking = QTest::qWaitFor([&] {
            std::lock_guard lock(desktop.script.mutex);
            return desktop.script.consentAsked;
        }, 10000);
        if (!asking)
            state.counters["quit_without_question"] += 1;
        const Clock::time_point quitting = Clock::now();
        ::kill(pid_t(app.pid()), SIGTERM);
        if (!QTest::qWaitFor([&] { return !app.isRunning(); }, 60000)) {
            state.SkipWithError("quillsay did not quit");
            return;
        }
        const double quitMs = millisecondsBetween(quitting, Clock::now());
        state.SetIterationTime(trayMs / 1000.0);
        trayWorst = std::max(trayWorst, trayMs);
        shortcutTotal += shortcutMs;
        shortcutWorst = std::max(shortcutWorst, shortcutMs);
        quitTotal += quitMs;
        quitWorst = std::max(quitWorst, quitMs);
        if (app.exitCode() != std::optional<int>(0))
            state.counters["quit_not_clean"] += 1;
    }
    const double n = double(state.iterations());
    state.counters["tray_worst_ms"] = trayWorst;
    const double boundRuns = n - state.counters["shortcut_never_bound"];
    state.counters["shortcut_ms"] = boundRuns > 0 ? shortcutTotal / boundRuns : 0;
    state.counters["shortcut_worst_ms"] = shortcutWorst;
    state.counters["quit_ms"] = quitTotal / n;
    state.counters["quit_worst_ms"] = quitWorst;
}
BENCHMARK(BM_StartToTrayAndShortcut)
    ->Args({0, 0, 0})
    ->Args({5000, 0, 0})
    ->Args({5000, 0, 1})
    ->Args({0, 1, 0})
    ->Args({5000, 1, 0})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
