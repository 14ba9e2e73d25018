// From the second press of the shortcut to the "/talk" request reaching the local service, over
// whole dictations on the desktop session (run inside scripts/desktop-session): quillsay-server,
// Quillsay signed in through its sign-in view, a GTK text window, a short spoken phrase. The time
// of each dictation is the service's arrival time minus the moment the press was sent; the
// counters split off the context capture, which the app reports itself. The argument is the
// screen context setting (0 off, 1 on): with it on, the screen is read while the user speaks, and
// the stop should cost no more than with it off. Run each setting in a process of its own
// (--benchmark_filter=BM_StopToRequestOnTheWire/0, then /1): in one process the second rehearsal
// did not find the sign-in view.
// Goal: 20 ms or less beyond the context capture.
#include "DesktopRehearsal.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using namespace quillsay::demo;

double nowUnixMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Option-Space through XTEST from this process: no helper program between the clock and the press.
class Shortcut {
public:
    Shortcut() : m_display(XOpenDisplay(nullptr)) {}
    ~Shortcut()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool isAvailable() const { return m_display != nullptr; }
    void press()
    {
        const KeyCode alt = XKeysymToKeycode(m_display, XK_Alt_L);
        const KeyCode space = XKeysymToKeycode(m_display, XK_space);
        XTestFakeKeyEvent(m_display, alt, True, CurrentTime);
        XTestFakeKeyEvent(m_display, space, True, CurrentTime);
        XTestFakeKeyEvent(m_display, space, False, CurrentTime);
        XTestFakeKeyEvent(m_display, alt, False, CurrentTime);
        XFlush(m_display);
    }

private:
    Display* m_display;
};

QList<QByteArray> uploadsReceived(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray lines = file.readAll().trimmed();
    return lines.isEmpty() ? QList<QByteArray>{} : lines.split('\n');
}

void BM_StopToRequestOnTheWire(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("run inside scripts/desktop-session");
        return;
    }
    QTemporaryDir work;
    DesktopRehearsal rehearsal({QStringLiteral(QUILLSAY_APP_BINARY), QStringLiteral(QUILLSAY_SERVER_BINARY), work.path(), {}});
    const QString email = QStringLiteral("bench@example.org");
    const QString password = QStringLiteral("benchmark password 1");
    Shortcut shortcut;
    const auto speech = rehearsal.speak(QStringLiteral("hello world"), QStringLiteral("phrase.wav"));
    const bool screenContext = state.range(0) != 0;
    QJsonObject settings;
    settings[QStringLiteral("settings.useScreenContext")] = screenContext;
    // The upload after the stop is what is timed: a stream opens its request when the recording
    // starts, before the stop (its own stop-to-text time is the stream benchmark's).
    settings[QStringLiteral("settings.streamRecordings")] = false;
    if (!shortcut.isAvailable() || !speech || !rehearsal.addAccount(email, password, QStringLiteral("pro"))
        || !rehearsal.startService() || !rehearsal.startApp(settings) || !rehearsal.signInThroughView(email, password)
        || !rehearsal.openTextWindow(QStringLiteral("Benchmark target"), QStringLiteral("Start"))) {
        state.SkipWithError(qPrintable(rehearsal.problem()));
        return;
    }
    ChildProcess& app = *rehearsal.app();
    static const QRegularExpression contextLine(QStringLiteral("^⏱ \\[Latency\\] Context captured in (\\d+)ms"));
    static const QRegularExpression endLine(QStringLiteral("^⏱ \\[Latency\\] (Text inserted|No text focus|Insert failed)"));
    double contextTotal = 0;
    double beyondContextTotal = 0;
    double worstBeyondContext = 0;
    qsizetype screenCharacters = 0;
    for (auto _ : state) {
        const qsizetype mark = app.lineCount();
        const qsizetype uploads = uploadsReceived(rehearsal.talkFieldsLogPath()).size();
        shortcut.press();
        if (!app.waitForLine(QRegularExpression(QStringLiteral("^Current keyboard language")), 5000, mark)) {
            state.SkipWithError("the recording did not start");
            return;
        }
        runToEnd(QStringLiteral("paplay"), {*speech});
        const double pressed = nowUnixMs();
        shortcut.press();
        QList<QByteArray> received;
        for (int i = 0; i < 2000 && (received = uploadsReceived(rehearsal.talkFieldsLogPath())).size() <= uploads; ++i)
            QThread::msleep(5);
        const auto context = app.waitForLine(contextLine, 10000, mark);
        if (received.size() <= uploads || !context || !app.waitForLine(endLine, 30000, mark)) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(app.lines().mid(mark).join(QLatin1Char('\n'))));
            state.SkipWithError("the dictation did not reach the service");
            return;
        }
        const QJsonObject fields = QJsonDocument::fromJson(received.last()).object();
        const double arrived = fields[QStringLiteral("receivedAt")].toDouble();
        screenCharacters = fields[QStringLiteral("screenContext")].toString().size();
        const double total = arrived - pressed;
        const double contextMs = contextLine.match(*context).captured(1).toDouble();
        contextTotal += contextMs;
        beyondContextTotal += total - contextMs;
        worstBeyondContext = std::max(worstBeyondContext, total - contextMs);
        state.SetIterationTime(total / 1000.0);
    }
    const double n = double(state.iterations());
    state.counters["context_ms"] = contextTotal / n;
    state.counters["beyond_context_ms"] = beyondContextTotal / n;
    state.counters["worst_beyond_context_ms"] = worstBeyondContext;
    state.counters["screen_chars"] = double(screenCharacters); // what the service got, last dictation
    if (screenContext && screenCharacters == 0)
        state.SkipWithError("screen context was on, but none reached the service");
}
// Each dictation takes a few seconds of speech and recognition.
BENCHMARK(BM_StopToRequestOnTheWire)->Arg(0)->Arg(1)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
