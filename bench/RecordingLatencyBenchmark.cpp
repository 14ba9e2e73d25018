// Shortcut press to first captured sample: the real hot key grab on an X server, AppState, and the
// sound server recorder. Goal: 95th percentile <= 30 ms over 100 presses. A slow context capture at
// the start of a recording must not delay the audio: the same run with the field's context taking
// 200 ms shows whether it does.
// Run inside the test desktop: scripts/desktop-session -- build/bench/quillsay_recording_bench
//
// The session's virtual microphone is the monitor of a null sink, which renders in blocks of up to
// two seconds when nothing plays: its first samples say more about that device than about
// Quillsay. The benchmark records from a tone source of the sound server instead, which delivers
// at the latency the recorder asks for, as a microphone does.

#include "hotkey/HotKey.h"
#include "platform/MemoryDefaults.h"
#include "platform/audio/PulseAudioRecorder.h"
#include "platform/x11/X11HotKeyRegistrar.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/SettingsKeys.h"
#include "support/Fakes.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace quillsay;
using Clock = std::chrono::steady_clock;

namespace {

// The focused field's context, taking as long as a slow application would.
class SlowContext final : public TextContextSource {
public:
    explicit SlowContext(int delayMs) : m_delay(delayMs) {}
    TextContext getCurrentTextContext() override { return wait(); }
    TextContext getTextContextWithCursor() override { return wait(); }
    std::optional<QString> captureScreenContext() override { return std::nullopt; }
    bool insertText(const QString&) override { return false; }

private:
    TextContext wait()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_delay));
        return TextContext{true, QStringLiteral("text [_CURSOR_]"), std::nullopt, false};
    }
    int m_delay;
};

// Notes when AppState asks for a recorder: the hot key's part of the latency.
class TimedRecorders final : public AudioRecorderFactory {
public:
    explicit TimedRecorders(AudioRecorderFactory& inner) : m_inner(inner) {}
    Result create(const QString& path, const AudioRecorderSettings& settings) override
    {
        requested = Clock::now();
        return m_inner.create(path, settings);
    }
    Clock::time_point requested;

private:
    AudioRecorderFactory& m_inner;
};

// Presses Alt+Space as xdotool does, through XTest, and returns the moment just before.
class XTestKeyboard {
public:
    XTestKeyboard() : m_display(XOpenDisplay(nullptr)) {}
    ~XTestKeyboard()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }
    Clock::time_point press()
    {
        const KeyCode alt = XKeysymToKeycode(m_display, XK_Alt_L);
        const KeyCode space = XKeysymToKeycode(m_display, XK_space);
        const Clock::time_point start = Clock::now();
        XTestFakeKeyEvent(m_display, alt, True, CurrentTime);
        XTestFakeKeyEvent(m_display, space, True, CurrentTime);
        XTestFakeKeyEvent(m_display, space, False, CurrentTime);
        XTestFakeKeyEvent(m_display, alt, False, CurrentTime);
        XFlush(m_display);
        return start;
    }

private:
    Display* m_display;
};

// args: 0 = presses through XTest in this process, 1 = through the xdotool command; context delay in ms.
void BM_ShortcutToFirstSample(benchmark::State& state)
{
    const bool viaXdotool = state.range(0) == 1;
    const int contextDelay = static_cast<int>(state.range(1));
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        state.SkipWithError("run inside scripts/desktop-session");
        return;
    }

    x11::X11HotKeyRegistrar registrar;
    HotKeysController hotKeys(&registrar);
    MemoryDefaults defaults;
    testing::MemorySecretStore secrets;
    secrets.store(settingsKey::accessToken, QStringLiteral("bench"));
    testing::FakePermissionProbe permissions;
    SlowContext context(contextDelay);
    audio::PulseAudioRecorderFactory recorders;
    std::atomic<std::int64_t> firstSampleNs{0};
    recorders.setFirstSamplesObserver(
        [&](Clock::time_point at) { firstSampleNs = at.time_since_epoch().count(); });

    AppStateCollaborators collaborators;
    collaborators.defaults = &defaults;
    collaborators.secrets = &secrets;
    collaborators.permissions = &permissions;
    collaborators.context = &context;
    TimedRecorders timedRecorders(recorders);
    collaborators.recorders = &timedRecorders;
    collaborators.hotKeys = &hotKeys;
    auto appState = std::make_unique<AppState>(collaborators);
    if (!appState->session().hotKey() || appState->session().hotKey()->registrationFailure() != HotKeyRegistrar::Failure::none) {
        state.SkipWithError("Alt+Space could not be grabbed");
        return;
    }
    XTestKeyboard keyboard;

    std::vector<double> latencies;
    std::vector<double> toRecorder;
    for (auto _ : state) {
        firstSampleNs = 0;
        Clock::time_point pressed;
        if (viaXdotool) {
            pressed = Clock::now();
            QProcess::startDetached(QStringLiteral("xdotool"), {"key", "alt+space"});
        } else {
            pressed = keyboard.press();
        }
        const bool captured = QTest::qWaitFor([&] { return firstSampleNs.load() != 0; }, 5000);
        if (!captured) {
            state.SkipWithError("no audio arrived");
            break;
        }
        const double seconds =
            std::chrono::duration<double>(Clock::time_point(Clock::duration(firstSampleNs.load())) - pressed).count();
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1000);
        toRecorder.push_back(std::chrono::duration<double, std::milli>(timedRecorders.requested - pressed).count());

        // End this recording without an upload, and let the grab's key release settle.
        (void)QTest::qWaitFor([&] { return appState->session().isRecording(); }, 5000);
        appState->session().cancelRecording();
        (void)QTest::qWaitFor([&] { return !appState->session().hasRecorder(); }, 5000);
        QTest::qWait(30);
    }
    appState.reset();

    auto percentile = [](std::vector<double> values, double fraction) {
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
    };
    if (!latencies.empty()) {
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p95_ms"] = percentile(latencies, 0.95);
        state.counters["max_ms"] = percentile(latencies, 1.0);
        // Press to the recorder being asked for: X server, grab, event loop, gates.
        state.counters["p95_to_recorder_ms"] = percentile(toRecorder, 0.95);
    }
}

} // namespace

BENCHMARK(BM_ShortcutToFirstSample)
    ->ArgNames({"xdotool", "context_ms"})
    ->Args({0, 0})
    ->Args({0, 200})
    ->Args({1, 0})
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    QProcess load;
    load.start(QStringLiteral("pactl"),
               {"load-module", "module-sine-source", "source_name=quillsay_bench_tone", "rate=16000"});
    const bool loaded = load.waitForFinished(5000) && load.exitCode() == 0;
    const QString module = QString::fromUtf8(load.readAllStandardOutput()).trimmed();
    if (loaded)
        qputenv("PULSE_SOURCE", "quillsay_bench_tone");
    else
        std::fprintf(stderr, "no tone source: measuring on the default source\n");

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (loaded)
        QProcess::execute(QStringLiteral("pactl"), {"unload-module", module});
    return 0;
}
