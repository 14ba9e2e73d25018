// A whole paste in a Wayland session, with the backends Quillsay itself chooses there, inside
//   scripts/desktop-session --isolate --wayland=kwin|mutter|sway -- build/bench/quillsay_wayland_paste_bench
// One round is one call of the paste (ContextService::insertText): the user's clipboard saved, the
// text offered, the chord sent, the target's read awaited, the clipboard put back. The target is a
// native field (GTK; Qt under Sway, whose GTK 3 windows take no virtual-keyboard keys); the
// desktop's consent is given on the screen as a user gives it. Reports the 50th and 95th
// percentile of the rounds (ms); after the rounds the field must hold every pasted character.
#include "WaylandDesktop.h"

#include "app/InsertionBackends.h"
#include "context/ContextService.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/wayland/PortalKeyPoster.h"

#include <QApplication>
#include <QElapsedTimer>

#include "Percentiles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace quillsay {
namespace {

using wayland::testing::Desktop;

using quillsay::bench::reportPercentiles;

// Paste called → the target has read the text and the user's clipboard is back.
void BM_PasteCallToClipboardRestored(benchmark::State& state)
{
    const Desktop desktop = wayland::testing::currentDesktop();
    if (desktop != Desktop::kde && desktop != Desktop::gnome && desktop != Desktop::sway)
        return state.SkipWithError("needs scripts/desktop-session --wayland=kwin|mutter|sway");
    InsertionBackends backends = chooseInsertionBackends(nullptr, nullptr);
    if (!backends.problem.isEmpty())
        return state.SkipWithError(backends.problem.toUtf8().constData());
    if (backends.portalKeys) {
        wayland::testing::ConsentUser user(wayland::testing::ConsentUser::Answer::allow);
        if (!backends.portalKeys->requestConsent())
            return state.SkipWithError(backends.portalKeys->failureReason().toUtf8().constData());
    }
    atspi::AtspiAccessibility accessibility;
    ContextService service(ContextService::Seams{&accessibility, backends.clipboard.get(), backends.keys.get(),
                                                 backends.workspace.get(), nullptr, nullptr},
                           pasteTiming(backends));

    const auto toolkit = desktop == Desktop::sway ? wayland::testing::TextField::Toolkit::qt
                                                  : wayland::testing::TextField::Toolkit::gtk;
    wayland::testing::TextField field(toolkit, QString());
    wayland::testing::ClipboardText copied(QStringLiteral("copied before"));
    if (!copied.owned() || !field.waitUntilFocused())
        return state.SkipWithError("the field or the user's clipboard did not come up");

    std::vector<double> runs;
    QString expected;
    for (auto _ : state) {
        expected += QLatin1Char('x');
        QElapsedTimer timer;
        timer.start();
        if (!service.insertText(QStringLiteral("x")))
            return state.SkipWithError("a paste was not taken by the field");
        runs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    if (field.waitForText(expected) != expected)
        return state.SkipWithError("the field does not hold every pasted character");
    reportPercentiles(state, runs);
    state.SetLabel((backends.keysName + QStringLiteral(" + ") + backends.clipboardName).toStdString());
}
BENCHMARK(BM_PasteCallToClipboardRestored)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quillsay

int main(int argc, char** argv)
{
    // As in Quillsay: AT-SPI replies must not be taken by Qt's main loop.
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
