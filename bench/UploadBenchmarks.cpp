// The "/talk" body of a long recording, assembled as the app does it: the file read from disk and
// wrapped with the text parts. Goal: a 10-minute recording (about 2 MB of AAC at 24 kbit/s) in
// 10 ms or less.
#include "state/UploadAssembly.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace quillsay;

void BM_AssembleUploadBody(benchmark::State& state)
{
    const qsizetype minutes = state.range(0);
    // AAC at 24 kbit/s: 3,000 bytes a second; random bytes, as compressed audio is.
    QByteArray audio(minutes * 60 * 3000, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32*>(audio.data()), audio.size() / 4);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("recording.m4a"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(audio) != audio.size()) {
        state.SkipWithError("cannot write the recording");
        return;
    }
    file.close();

    UploadFields fields;
    fields.fullText = std::string(4000, 'w') + "[_CURSOR_]" + std::string(4000, 'w');
    fields.selection = "";
    fields.screenContext = std::string(20000, 's');
    fields.keyboardLocale = "en-US";
    fields.mode = "email";
    fields.fileName = "recording.m4a";
    const std::string boundary = "7D6B3C1A-2F44-4E1B-9A0C-5C1E2D3F4A5B";
    for (auto _ : state) {
        auto body = assembleUploadBody(path, fields, boundary);
        benchmark::DoNotOptimize(body);
        if (!body) {
            state.SkipWithError("the recording could not be read");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * audio.size());
    state.counters["recording_bytes"] = double(audio.size());
}
BENCHMARK(BM_AssembleUploadBody)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
