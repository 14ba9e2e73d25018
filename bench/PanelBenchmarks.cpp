// Cost of the recording panel: one waveform frame's painting, and the share of one core the panel
// takes while shown and while hidden. Run on a display (scripts/desktop-session) for real window
// system figures; without one it draws offscreen.
#include "platform/MemoryDefaults.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/Settings.h"
#include "support/Fakes.h"
#include "views/RecordingPanelController.h"
#include "views/WaveformView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>

namespace {

using namespace quillsay;

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_WaveformFramePainting(benchmark::State& state)
{
    WaveformView view(WaveformConfiguration::recording(Qt::black));
    view.resize(348, 48);
    view.setAudioLevel(0.3);
    view.show(); // fills the private state; the frame is rendered into an image below
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        view.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    view.hide();
}
BENCHMARK(BM_WaveformFramePainting)->Unit(benchmark::kMicrosecond);

// Runs the event loop for the given time with the panel shown or hidden and reports the process's
// CPU time as a share of one core.
void panelCpuShare(benchmark::State& state, bool shown)
{
    MemoryDefaults defaults;
    testing::MemorySecretStore secrets;
    AppStateCollaborators collaborators;
    collaborators.defaults = &defaults;
    collaborators.secrets = &secrets;
    AppState appState(collaborators);
    RecordingPanelController controller(appState.session(), appState.settings(), {});
    appState.session().setIsRecording(true);
    controller.showPanel();
    if (!shown)
        controller.hidePanel();
    // A speaking voice: the level moves every 50 ms as the recorder's meter would.
    QTimer meter;
    int step = 0;
    QObject::connect(&meter, &QTimer::timeout, [&] { appState.session().setCurrentAudioLevel(0.3 + 0.25 * std::sin(step++ * 0.7)); });
    meter.start(50);
    int animating = 0;
    for (auto* wave : controller.window()->findChildren<WaveformView*>())
        animating += wave->isAnimating() ? 1 : 0;
    state.counters["animating_waveforms"] = animating;
    const int seconds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QTimer::singleShot(seconds * 1000, qApp, &QCoreApplication::quit);
        QApplication::exec();
        state.counters["cpu_percent_of_one_core"] = 100.0 * (processCpuSeconds() - cpuBefore) / (wall.nsecsElapsed() / 1e9);
    }
}

void BM_PanelShownCpu(benchmark::State& state) { panelCpuShare(state, true); }
void BM_PanelHiddenCpu(benchmark::State& state) { panelCpuShare(state, false); }
BENCHMARK(BM_PanelShownCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PanelHiddenCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
