// The clipboard part of a paste in a Wayland session, against a headless compositor:
//   scripts/desktop-session --wayland=kwin --isolate -- build/bench/quillsay_wayland_clipboard_bench
// One round: the clipboard (text and an image, held by another client) is saved, the dictated text
// is offered, another client reads it, and the saved contents are put back. The reader is either a
// second connection in this process (the clipboard's own cost) or wl-paste (a whole application
// starting and pasting). Also the availability probe the app runs once at start. Each benchmark
// reports the 50th and 95th percentile of its rounds (ms).
#include "platform/wayland/DataControlClipboard.h"

#include <QProcess>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using quillsay::ClipboardSnapshot;
using quillsay::wayland::DataControlClipboard;
using Clock = std::chrono::steady_clock;

// What the user had copied before the dictation: a text and a 100 kB image.
ClipboardSnapshot copiedBefore()
{
    ClipboardSnapshot snapshot;
    snapshot.formats.emplace_back(QStringLiteral("text/plain;charset=utf-8"), QByteArray("copied before"));
    QByteArray image(100 * 1024, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 7919) >> 3);
    snapshot.formats.emplace_back(QStringLiteral("image/png"), image);
    return snapshot;
}

void report(benchmark::State& state, std::vector<double>& ms)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

template<class Read>
void pasteRound(benchmark::State& state, Read read)
{
    if (DataControlClipboard::availableProtocol().isEmpty()) {
        state.SkipWithError("no compositor with a data-control protocol (run under scripts/desktop-session --wayland=kwin)");
        return;
    }
    DataControlClipboard app;
    DataControlClipboard other; // another application's connection: it holds the old contents
    const ClipboardSnapshot before = copiedBefore();
    const QString text = QStringLiteral("The dictated sentence, with ünïcode ✓");
    std::vector<double> ms;
    for (auto _ : state) {
        // Untimed: the old contents belong to another client again, so the save really reads them.
        const std::uint64_t seen = app.changeCount();
        other.restore(before);
        while (app.changeCount() == seen)
            std::this_thread::yield();

        const auto start = Clock::now();
        const ClipboardSnapshot saved = app.snapshot();
        app.setTransientString(text);
        app.expectRead();
        const bool pasted = read(other, text);
        const bool fetched = app.waitForRead(std::chrono::milliseconds(2000));
        app.restore(saved);
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (!pasted || !fetched || !saved.complete || saved.formats.size() != before.formats.size()) {
            state.SkipWithError("a round went wrong: the text was not read or the old contents not saved");
            return;
        }
        state.SetIterationTime(took.count() / 1000);
        ms.push_back(took.count());
    }
    report(state, ms);
}

void BM_PasteRoundInProcessReader(benchmark::State& state)
{
    pasteRound(state, [](DataControlClipboard& reader, const QString& text) {
        // The reader's connection learns of the new selection on its own thread.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < deadline) {
            if (reader.string() == text)
                return true;
            std::this_thread::yield();
        }
        return false;
    });
}
BENCHMARK(BM_PasteRoundInProcessReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PasteRoundWlPaste(benchmark::State& state)
{
    pasteRound(state, [](DataControlClipboard&, const QString& text) {
        QProcess paste;
        paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
        return paste.waitForFinished(5000) && paste.readAllStandardOutput() == text.toUtf8();
    });
}
BENCHMARK(BM_PasteRoundWlPaste)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_AvailabilityProbe(benchmark::State& state)
{
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        const QString protocol = DataControlClipboard::availableProtocol();
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (protocol.isEmpty()) {
            state.SkipWithError("no compositor with a data-control protocol");
            return;
        }
        state.SetIterationTime(took.count() / 1000);
        ms.push_back(took.count());
    }
    report(state, ms);
}
BENCHMARK(BM_AvailabilityProbe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
