// The paste chord of the Wayland key backends, from the first key posted to the text in a native
// Wayland field (read over the accessibility bus), inside scripts/desktop-session --wayland=...:
// the RemoteDesktop portal where the desktop has one (KWin, Mutter), the virtual keyboard under
// Sway (into a Qt field: GTK 3 windows take no keys in headless Sway). Each benchmark reports the 50th and 95th percentile of its runs
// as counters (ms).
#include "WaylandDesktop.h"

#include "platform/wayland/PortalKeyPoster.h"
#include "platform/wayland/VirtualKeyboardKeyPoster.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "Percentiles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace quillsay::wayland {
namespace {

using testing::Desktop;

using quillsay::bench::reportPercentiles;

bool postChord(KeyEventPoster& keys)
{
    keys.releaseHeldModifiers();
    bool posted = keys.post(KeyEventPoster::Key::shortcutModifier, true);
    if (posted) {
        posted = keys.post(KeyEventPoster::Key::v, true);
        posted = keys.post(KeyEventPoster::Key::v, false) && posted;
    }
    keys.post(KeyEventPoster::Key::shortcutModifier, false);
    keys.flush();
    return posted;
}

// The keys of the session's desktop, with the consent given as a user gives it.
std::unique_ptr<KeyEventPoster> keysOfThisDesktop(QString* why)
{
    const Desktop desktop = testing::currentDesktop();
    if (desktop == Desktop::sway) {
        auto keys = std::make_unique<VirtualKeyboardKeyPoster>();
        if (!keys->isReady()) {
            *why = keys->failureReason();
            return nullptr;
        }
        return keys;
    }
    if (desktop == Desktop::kde || desktop == Desktop::gnome) {
        auto keys = std::make_unique<PortalKeyPoster>(nullptr);
        testing::ConsentUser user(testing::ConsentUser::Answer::allow);
        if (!keys->requestConsent()) {
            *why = keys->failureReason();
            return nullptr;
        }
        return keys;
    }
    *why = QStringLiteral("needs scripts/desktop-session --wayland=kwin|mutter|sway");
    return nullptr;
}

// Chord posted → the pasted character in the field.
void BM_ChordToTextInField(benchmark::State& state)
{
    QString why;
    std::unique_ptr<KeyEventPoster> keys = keysOfThisDesktop(&why);
    if (!keys)
        return state.SkipWithError(why.toUtf8().constData());
    if (!testing::seatHasKeyboard())
        return state.SkipWithError("the compositor's seat gives no client a keyboard");
    // GTK 3 takes no keys in headless Sway; Qt does.
    const auto toolkit = testing::currentDesktop() == Desktop::sway ? testing::TextField::Toolkit::qt
                                                                    : testing::TextField::Toolkit::gtk;
    testing::TextField field(toolkit, QString());
    testing::ClipboardText clipboard(QStringLiteral("x"));
    if (!clipboard.owned() || !field.waitUntilFocused())
        return state.SkipWithError("the field or the clipboard did not come up");
    std::vector<double> runs;
    QString expected;
    for (auto _ : state) {
        expected += QLatin1Char('x');
        QElapsedTimer timer;
        timer.start();
        if (!postChord(*keys))
            return state.SkipWithError("the chord could not be posted");
        while (field.text().value_or(QString()) != expected) {
            if (timer.elapsed() > 5000)
                return state.SkipWithError("the text did not land");
            QThread::usleep(200);
        }
        runs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    reportPercentiles(state, runs);
}
BENCHMARK(BM_ChordToTextInField)->Iterations(100)->Unit(benchmark::kMillisecond);

// Chord posted → every key taken by the backend (the portal's round trips; the virtual
// keyboard's round trip to the compositor).
void BM_ChordTaken(benchmark::State& state)
{
    QString why;
    std::unique_ptr<KeyEventPoster> keys = keysOfThisDesktop(&why);
    if (!keys)
        return state.SkipWithError(why.toUtf8().constData());
    std::vector<double> runs;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!postChord(*keys))
            return state.SkipWithError("the chord could not be posted");
        runs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    reportPercentiles(state, runs);
}
BENCHMARK(BM_ChordTaken)->Iterations(100)->Unit(benchmark::kMillisecond);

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
