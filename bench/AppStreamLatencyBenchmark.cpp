// Stop → text in the field through the whole app, streamed against uploaded, in one run: on the
// desktop session (run inside scripts/desktop-session, under the ports lock), quillsay-server and
// Quillsay signed in through its sign-in view, flite dictations of about 5, 30, 60 and 120 s
// played into the virtual microphone, and the time from the stop's shortcut press to the text
// showing in a GTK field, read over the accessibility bus. The first argument is the path (1
// streamed while recording, 0 the one-shot upload of the file at the stop: Quillsay restarted
// with streaming switched off in its settings), the second the dictation's length in seconds.
// Every dictation plays in real time, so a full run takes about half an hour. Not run by CI.

#include "DesktopRehearsal.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

using namespace quillsay::demo;

const QString email = QStringLiteral("stream-bench@example.org");
const QString password = QStringLiteral("benchmark password 1");
const QString target = QStringLiteral("Stream benchmark target");

struct Session {
    QTemporaryDir work;
    std::unique_ptr<DesktopRehearsal> rehearsal;
    std::optional<bool> streaming; // how the running app sends its dictations
    QString problem;
};

Session& session()
{
    static Session running;
    return running;
}

// The app on the asked path, signed in, with the target field in front; empty, or what failed.
QString appOn(bool streaming)
{
    Session& s = session();
    if (!s.problem.isEmpty())
        return s.problem;
    if (!s.rehearsal) {
        s.rehearsal = std::make_unique<DesktopRehearsal>(RehearsalSetup{
            QStringLiteral(QUILLSAY_APP_BINARY), QStringLiteral(QUILLSAY_SERVER_BINARY), s.work.path(), {}});
        if (!s.rehearsal->addAccount(email, password, QStringLiteral("pro")) || !s.rehearsal->startService()
            || !s.rehearsal->startApp({{QStringLiteral("settings.streamRecordings"), streaming}})
            || !s.rehearsal->signInThroughView(email, password)
            || !s.rehearsal->openTextWindow(target, QStringLiteral("Start")))
            return s.problem = s.rehearsal->problem();
        s.streaming = streaming;
    }
    if (s.streaming != streaming) {
        // The token is in the keyring: the restarted app is signed in without its view.
        if (!s.rehearsal->startApp({{QStringLiteral("settings.streamRecordings"), streaming}}))
            return s.problem = QStringLiteral("Quillsay did not come back: ") + s.rehearsal->problem();
        // It says nothing when the keyring has handed the token over; a moment is plenty.
        QThread::sleep(3);
        s.streaming = streaming;
    }
    if (!s.rehearsal->activateWindow(target))
        return s.problem = QStringLiteral("the target field is gone");
    return {};
}

// A WAV of flite dictation of about the length, made once per length.
QString speechOf(int seconds)
{
    static std::map<int, QString> made;
    if (const auto found = made.find(seconds); found != made.end())
        return found->second;
    quillsay::testing::TemporaryFolder folder;
    const auto spoken = seconds <= 5 ? quillsay::testing::fliteSpeech(
                                           "please call me back after the meeting and send the notes to the whole team before lunch",
                                           folder.path())
                                     : quillsay::testing::fliteSentences(seconds, seconds + 8, folder.path()).samples;
    const QString path = session().work.filePath(QStringLiteral("dictation-%1.wav").arg(seconds));
    QFile file(path);
    const std::string wav = quillsay::testing::wavBytes(spoken);
    if (!file.open(QIODevice::WriteOnly) || file.write(wav.data(), qint64(wav.size())) != qint64(wav.size()))
        return {};
    return made[seconds] = path;
}

void BM_StopToTextInField(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("run inside scripts/desktop-session");
        return;
    }
    const bool streaming = state.range(0) != 0;
    const int seconds = int(state.range(1));
    const QString speech = speechOf(seconds);
    if (speech.isEmpty()) {
        state.SkipWithError("flite made no speech");
        return;
    }
    const QString problem = appOn(streaming);
    if (!problem.isEmpty()) {
        state.SkipWithError(qPrintable(problem));
        return;
    }
    DesktopRehearsal& rehearsal = *session().rehearsal;
    ChildProcess& app = *rehearsal.app();
    static const QRegularExpression appTotal(QStringLiteral("^⏱ \\[Latency\\] Text inserted \\D*(\\d+)ms"));
    double appTotalSum = 0;
    for (auto _ : state) {
        const std::optional<QString> before = rehearsal.textWindowContents();
        const qsizetype mark = app.lineCount();
        DesktopRehearsal::pressKeys(QStringLiteral("alt+space"));
        if (!before || !app.waitForLine(QRegularExpression(QStringLiteral("^Current keyboard language")), 5000, mark)) {
            state.SkipWithError("the recording did not start");
            return;
        }
        QThread::msleep(400);
        runToEnd(QStringLiteral("paplay"), {speech}, nullptr, {}, 300000);
        QThread::msleep(400);
        DesktopRehearsal::pressKeys(QStringLiteral("alt+space"));
        QElapsedTimer sinceStop;
        sinceStop.start();
        std::optional<QString> now;
        while (sinceStop.elapsed() < 120000) {
            now = rehearsal.textWindowContents();
            if (now && now->size() > before->size())
                break;
            QThread::msleep(10);
        }
        const double waited = double(sinceStop.nsecsElapsed()) / 1e9;
        const auto said = app.waitForLine(appTotal, 5000, mark);
        if (!now || now->size() <= before->size() || !said) {
            state.SkipWithError("no text landed in the field");
            return;
        }
        appTotalSum += appTotal.match(*said).captured(1).toDouble();
        state.SetIterationTime(waited);
    }
    state.counters["app_total_ms"] = appTotalSum / double(state.iterations());
    state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_StopToTextInField)
    ->ArgNames({"streamed", "seconds"})
    ->ArgsProduct({{1, 0}, {5, 30, 60}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToTextInField)
    ->ArgNames({"streamed", "seconds"})
    ->ArgsProduct({{1, 0}, {120}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
