// quillsay-server speed goals:
//  - /talk on about 30 s of flite speech: real-time factor (processing time / audio length) <= 0.3
//  - /talk/usage with 8 concurrent clients: requests per second
// Both run against the real server process on loopback ports, with a database in a temporary
// folder. Run: build-server/bench/quillsay_server_bench

#include "SignedInServer.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "UploadBody.h"
#include "service/Records.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace quillsay;
using namespace quillsay::testing;

namespace {

// About 30 seconds of flite's slt voice.
constexpr const char* kParagraph =
    "good morning everyone and thank you for joining the weekly planning meeting. "
    "last week we finished the new sign in page and fixed most of the bugs that were reported by the support team. "
    "this week we want to improve the speed of the search results and write better documentation for the mobile app. "
    "please send me your notes before friday so that i can prepare the summary for the management review. "
    "if you have any questions about the schedule you can call me or write a short message at any time. "
    "see you all next week and have a good day.";

// One signed-in server shared by both benchmarks: the function-local static starts it on the first
// call and it lives until the process ends.
SignedInServer& service()
{
    static SignedInServer running;
    return running;
}

struct Recording {
    std::string m4a;
    double seconds = 0;
};

const Recording& paragraphRecording()
{
    // Built once, on first use; the length counts samples at 16000 per second, so 480000 samples
    // give 30 s.
    static const Recording recording = [] {
        TemporaryFolder folder;
        const auto samples = fliteSpeech(kParagraph, folder.path());
        return Recording{encodeM4a(samples, folder.path()), static_cast<double>(samples.size()) / 16000.0};
    }();
    return recording;
}

void BM_TalkRealTimeFactor(benchmark::State& state)
{
    SignedInServer& running = service();
    const Recording& recording = paragraphRecording();
    UploadParts parts;
    parts.fileBytes = recording.m4a;
    parts.keyboardLocale = "en_US";
    const Upload upload = buildUpload(parts);
    // Each round posts the same upload body, so every round transcribes identical audio.
    auto client = running.server().api();
    const httplib::Headers headers = running.authorization();

    // The first request may still wait for the speech model: keep it out of the measurement.
    if (auto warm = client->Post("/talk", headers, upload.body, upload.contentType().c_str()); !warm || warm->status != 201)
        state.SkipWithError("the warm-up upload failed");

    double totalSeconds = 0;
    std::string text;
    // Manual time: only the request itself is counted, not building the upload or decoding the
    // answer.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto response = client->Post("/talk", headers, upload.body, upload.contentType().c_str());
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!response || response->status != 201) {
            state.SkipWithError("upload failed");
            break;
        }
        // Only the last round's text is kept, so the reported word error rate is that of the final
        // answer.
        text = decodeRecord<TranscriptionResponse>(response->body).value().text;
        state.SetIterationTime(elapsed);
        totalSeconds += elapsed;
    }
    state.counters["audio_s"] = recording.seconds;
    // Mean elapsed time over audio length: three rounds totalling 27 s on 30 s of audio give 9 /
    // 30 = 0.3.
    state.counters["rtf"] = totalSeconds / static_cast<double>(state.iterations()) / recording.seconds;
    state.counters["wer"] = wordErrorRate(kParagraph, text);
}
BENCHMARK(BM_TalkRealTimeFactor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UsageRequests(benchmark::State& state)
{
    SignedInServer& running = service();
    // With Threads(8) each thread runs this function and builds its own client; keep-alive reuses
    // one connection per thread, so connection setup stays out of the rate.
    httplib::Client client("127.0.0.1", running.server().apiPort());
    client.set_keep_alive(true);
    const httplib::Headers headers = running.authorization();
    // A missing or non-200 answer stops this thread's rounds and marks the benchmark as skipped.
    for (auto _ : state) {
        const auto response = client.Get("/talk/usage", headers);
        if (!response || response->status != 200) {
            state.SkipWithError("usage request failed");
            break;
        }
    }
    // One item per request, so the report shows requests per second summed over the threads.
    state.SetItemsProcessed(state.iterations());
}
// Real time rather than CPU time, since the threads mostly wait on the server; at least 3 s.
BENCHMARK(BM_UsageRequests)->Threads(8)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
