// The shortcut through the GlobalShortcuts portal of headless KWin (run inside
// scripts/desktop-session --wayland=kwin): the shortcut's key pressed into the compositor through
// its RemoteDesktop portal (its modifiers already held) → the registrar's pressed event on the
// main thread. The key's own trip through the RemoteDesktop portal is measured alone beside it,
// as it is part of the first figure and no part of a real key press. Each benchmark reports the
// 50th and 95th percentile of its runs as counters (ms).
#include "WaylandDesktop.h"

#include "hotkey/KeyCombo.h"
#include "platform/wayland/PortalHotKeyRegistrar.h"
#include "platform/wayland/PortalKeyPoster.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include "Percentiles.h"

#include <benchmark/benchmark.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace quillsay::wayland {
namespace {

using quillsay::bench::reportPercentiles;

std::unique_ptr<PortalKeyPoster> keyboard(QString* why)
{
    if (testing::currentDesktop() != testing::Desktop::kde || !PortalHotKeyRegistrar::isAvailable()) {
        *why = QStringLiteral("needs scripts/desktop-session --wayland=kwin");
        return nullptr;
    }
    auto keys = std::make_unique<PortalKeyPoster>(nullptr);
    testing::ConsentUser user(testing::ConsentUser::Answer::allow);
    if (!keys->requestConsent()) {
        *why = keys->failureReason();
        return nullptr;
    }
    return keys;
}

bool waitFor(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 5000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Key pressed → pressed event.
void BM_PortalShortcutPressToPressedEvent(benchmark::State& state)
{
    QString why;
    std::unique_ptr<PortalKeyPoster> keys = keyboard(&why);
    if (!keys)
        return state.SkipWithError(why.toUtf8().constData());
    PortalHotKeyRegistrar registrar({}, QStringLiteral("bench_%1").arg(QCoreApplication::applicationPid()));
    int pressed = 0;
    int released = 0;
    registrar.installEventHandler([&](const QString&, HotKeyRegistrar::Phase phase) {
        (phase == HotKeyRegistrar::Phase::pressed ? pressed : released)++;
        return true;
    });
    if (!registrar.registerGlobalShortcut(QStringLiteral("bench"), Key::j, ModifierFlags{ModifierFlags::control | ModifierFlags::option})
             .succeeded())
        return state.SkipWithError("the desktop bound no key");
    std::vector<double> runs;
    for (auto _ : state) {
        keys->postKeysym(XKB_KEY_Control_L, true);
        keys->postKeysym(XKB_KEY_Alt_L, true);
        keys->flush();
        const int before = pressed;
        QElapsedTimer timer;
        timer.start();
        keys->postKeysym(XKB_KEY_j, true);
        if (!waitFor([&] { return pressed > before; }))
            return state.SkipWithError("no pressed event");
        runs.push_back(double(timer.nsecsElapsed()) / 1e6);
        const int releasedBefore = released;
        keys->postKeysym(XKB_KEY_j, false);
        keys->postKeysym(XKB_KEY_Alt_L, false);
        keys->postKeysym(XKB_KEY_Control_L, false);
        keys->flush();
        if (!waitFor([&] { return released > releasedBefore; }))
            return state.SkipWithError("no released event");
    }
    reportPercentiles(state, runs);
}
BENCHMARK(BM_PortalShortcutPressToPressedEvent)->Iterations(100)->Unit(benchmark::kMillisecond);

// The injection alone: one key press taken by the RemoteDesktop portal.
void BM_RemoteDesktopKeyTaken(benchmark::State& state)
{
    QString why;
    std::unique_ptr<PortalKeyPoster> keys = keyboard(&why);
    if (!keys)
        return state.SkipWithError(why.toUtf8().constData());
    std::vector<double> runs;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        keys->postKeysym(XKB_KEY_Shift_L, true);
        runs.push_back(double(timer.nsecsElapsed()) / 1e6);
        keys->postKeysym(XKB_KEY_Shift_L, false);
        keys->flush();
    }
    reportPercentiles(state, runs);
}
BENCHMARK(BM_RemoteDesktopKeyTaken)->Iterations(100)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quillsay::wayland

int main(int argc, char** argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
