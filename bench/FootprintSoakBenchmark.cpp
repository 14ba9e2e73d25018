// Quillsay's footprint over a working day's dictations, on the desktop session (run inside
// scripts/desktop-session --isolate, under flock /work/ports.lock): quillsay-server, Quillsay
// signed in and started again as at login, a GTK text window, then N dictations of a short phrase.
// Sampled from /proc: resident memory, open files, threads; over an idle minute after the start,
// one after the last dictation and the minute after that, the wake-ups (context switches of all its
// threads) and CPU time.
// The argument is N. The app measured is QUILLSAY_BENCH_APP when set (to compare two builds in one
// run), else this build's. Each idle minute also prints its wake-ups per thread name, and with
// QUILLSAY_BENCH_STRACE set to a file prefix, strace follows the app through it (PREFIX-start.txt,
// PREFIX-end.txt: each poll's timeout names its timer; the tracing itself adds switches, so take
// the figures from a run without it). Goals: 40 MB or less after the start, 45 MB or less after 100
// dictations and flat after that; idle, no CPU and no wake-up more often than once a minute.
#include "DesktopRehearsal.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include <unistd.h>

namespace {

using namespace quillsay::demo;

QString appBinary()
{
    const QString chosen = qEnvironmentVariable("QUILLSAY_BENCH_APP");
    return chosen.isEmpty() ? QStringLiteral(QUILLSAY_APP_BINARY) : chosen;
}

// One look at the process.
struct Sample {
    double residentMb = 0;
    int files = 0;
    int threads = 0;
    // Per thread, voluntary and not: each is a wake-up or a preemption.
    std::map<QString, long long> contextSwitches;
    std::map<QString, QString> threadNames; // task id → its name
    double cpuMs = 0;
};

// Switches between two samples: threads that ended in between are not counted, new ones in full.
long long switchesBetween(const Sample& before, const Sample& after)
{
    long long total = 0;
    for (const auto& [task, count] : after.contextSwitches) {
        const auto earlier = before.contextSwitches.find(task);
        total += count - (earlier == before.contextSwitches.end() ? 0 : earlier->second);
    }
    return total;
}

long long fieldOf(const QByteArray& text, const QByteArray& name)
{
    const qsizetype at = text.indexOf('\n' + name);
    if (at < 0)
        return 0;
    return text.mid(at + 1 + name.size()).trimmed().split(' ').first().split('\n').first().toLongLong();
}

QByteArray readProc(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? '\n' + file.readAll() : QByteArray();
}

Sample sample(qint64 pid)
{
    Sample s;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    s.residentMb = double(fieldOf(readProc(proc + QStringLiteral("/smaps_rollup")), "Rss:")) / 1024.0;
    s.files = int(QDir(proc + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    const QStringList tasks = QDir(proc + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    s.threads = int(tasks.size());
    for (const QString& task : tasks) {
        const QByteArray status = readProc(proc + QStringLiteral("/task/") + task + QStringLiteral("/status"));
        s.threadNames[task] = QString::fromUtf8(readProc(proc + QStringLiteral("/task/") + task + QStringLiteral("/comm")).trimmed());
        s.contextSwitches[task] = fieldOf(status, "voluntary_ctxt_switches:") + fieldOf(status, "nonvoluntary_ctxt_switches:");
    }
    // utime and stime, fields 14 and 15, after the command's closing parenthesis.
    const QByteArray stat = readProc(proc + QStringLiteral("/stat"));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 13)
        s.cpuMs = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
    return s;
}

// Which threads woke: switches between two samples per thread name, most first.
void printPerThread(const char* when, const Sample& before, const Sample& after)
{
    std::map<QString, long long> byName;
    for (const auto& [task, count] : after.contextSwitches) {
        const auto earlier = before.contextSwitches.find(task);
        byName[after.threadNames.at(task)] += count - (earlier == before.contextSwitches.end() ? 0 : earlier->second);
    }
    std::vector<std::pair<long long, QString>> ranked;
    for (const auto& [name, count] : byName)
        if (count > 0)
            ranked.emplace_back(count, name);
    std::sort(ranked.rbegin(), ranked.rend());
    for (const auto& [count, name] : ranked)
        std::fprintf(stderr, "idle minute %s: %lld wake-ups in %s\n", when, count, qUtf8Printable(name));
}

// Wake-ups and CPU per minute while the app is left alone for a minute.
std::pair<double, double> idleMinute(qint64 pid, const char* when)
{
    QProcess trace;
    if (const QString prefix = qEnvironmentVariable("QUILLSAY_BENCH_STRACE"); !prefix.isEmpty()) {
        trace.start(QStringLiteral("strace"),
                    {QStringLiteral("-f"), QStringLiteral("-tt"), QStringLiteral("-o"),
                     prefix + QLatin1Char('-') + QLatin1String(when) + QStringLiteral(".txt"), QStringLiteral("-p"),
                     QString::number(pid)});
        trace.waitForStarted();
        QThread::sleep(1);
    }
    const Sample before = sample(pid);
    QThread::sleep(60);
    const Sample after = sample(pid);
    if (trace.state() != QProcess::NotRunning) {
        trace.terminate();
        trace.waitForFinished();
    }
    printPerThread(when, before, after);
    return {double(switchesBetween(before, after)), after.cpuMs - before.cpuMs};
}

void BM_FootprintOverDictations(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("run inside scripts/desktop-session --isolate");
        return;
    }
    const int dictations = int(state.range(0));
    for (auto _ : state) {
        QTemporaryDir work;
        DesktopRehearsal rehearsal({appBinary(), QStringLiteral(QUILLSAY_SERVER_BINARY), work.path(), {}});
        const QString email = QStringLiteral("soak@example.org");
        const QString password = QStringLiteral("soak password 1");
        const auto speech = rehearsal.speak(QStringLiteral("hello world"), QStringLiteral("phrase.wav"));
        // Signed in once, then started again as at login: the sign-in view is not part of a day.
        if (!speech || !rehearsal.addAccount(email, password, QStringLiteral("pro")) || !rehearsal.startService()
            || !rehearsal.startApp() || !rehearsal.signInThroughView(email, password)) {
            state.SkipWithError(qPrintable(rehearsal.problem()));
            return;
        }
        rehearsal.stopApp();
        if (!rehearsal.startApp() || !rehearsal.openTextWindow(QStringLiteral("Soak target"), QStringLiteral("Start"))) {
            state.SkipWithError(qPrintable(rehearsal.problem()));
            return;
        }
        const qint64 pid = rehearsal.app()->pid();
        QThread::sleep(5); // the start settles (the keyring read, the first look at the permissions)
        const Sample started = sample(pid);
        const auto [startWakeups, startCpuMs] = idleMinute(pid, "start");
        Sample afterFirst;
        Sample halfway;
        Sample tenAgo = sample(pid);
        for (int i = 1; i <= dictations; ++i) {
            const DictationOutcome outcome = rehearsal.dictate(*speech);
            if (outcome.ending == DictationOutcome::Ending::didNotStart || outcome.ending == DictationOutcome::Ending::noAnswer) {
                std::fprintf(stderr, "%s\n", qUtf8Printable(outcome.appLines.join(QLatin1Char('\n'))));
                state.SkipWithError("a dictation did not go through");
                return;
            }
            const Sample now = sample(pid);
            if (i == 1)
                afterFirst = now;
            if (i == dictations / 2)
                halfway = now;
            if (i % 10 == 0) {
                std::fprintf(stderr, "after %d dictations: %.1f MB, %d files, %d threads, %lld wake-ups over the last ten\n", i,
                             now.residentMb, now.files, now.threads, switchesBetween(tenAgo, now));
                tenAgo = now;
            }
        }
        QThread::sleep(5);
        const Sample finished = sample(pid);
        // Where the memory is, for a closer look: QUILLSAY_BENCH_SMAPS names a file for the map.
        if (const QString smaps = qEnvironmentVariable("QUILLSAY_BENCH_SMAPS"); !smaps.isEmpty())
        {
            QFile out(smaps);
            if (out.open(QIODevice::WriteOnly))
                out.write(readProc(QStringLiteral("/proc/%1/smaps").arg(pid)));
        }
        const auto [endWakeups, endCpuMs] = idleMinute(pid, "end");
        const Sample idleAfter = sample(pid);
        // The minute after: what the first one held that was still the dictation's own work (its
        // analytics going out) is over, so this is how the app stays idle.
        const auto [laterWakeups, laterCpuMs] = idleMinute(pid, "later");
        state.counters["rss_start_MB"] = started.residentMb;
        // The encoder runs in a program of its own: the app should never have mapped it.
        state.counters["encoder_mapped"] = readProc(QStringLiteral("/proc/%1/maps").arg(pid)).contains("libavcodec") ? 1 : 0;
        state.counters["rss_after_1_MB"] = afterFirst.residentMb;
        state.counters["rss_halfway_MB"] = halfway.residentMb;
        state.counters["rss_end_MB"] = finished.residentMb;
        state.counters["rss_idle_minute_after_MB"] = idleAfter.residentMb;
        state.counters["fds_start"] = started.files;
        state.counters["fds_end"] = finished.files;
        state.counters["threads_start"] = started.threads;
        state.counters["threads_end"] = finished.threads;
        state.counters["idle_wakeups_per_min_start"] = startWakeups;
        state.counters["idle_wakeups_per_min_end"] = endWakeups;
        state.counters["idle_cpu_ms_per_min_start"] = startCpuMs;
        state.counters["idle_cpu_ms_per_min_end"] = endCpuMs;
        state.counters["idle_wakeups_per_min_later"] = laterWakeups;
        state.counters["idle_cpu_ms_per_min_later"] = laterCpuMs;
    }
}
// 100 for the goal; 1 and 10 for a quick look.
BENCHMARK(BM_FootprintOverDictations)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
