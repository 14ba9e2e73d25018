// The wait after the stop, streamed against uploaded: for dictations of about 5, 30, 60 and 120 s
// of flite speech (one short sentence; dictated sentences with half a second of silence after each), the time from the
// stream's end message to its answer, with the audio sent while it "is recorded" (at the pace of
// speech, in 100 ms messages), against the time from sending today's one-shot /talk upload of the
// same recording (AAC in M4A, as the app records) to its answer. Both against the real service
// process on loopback, each length on the same service. Not run by CI.
//
// QUILLSAY_STREAM_PACE=n sends the audio n times faster than real time (1 unless told).

#include "SignedInServer.h"
#include "SpeechFixture.h"
#include "StreamClient.h"
#include "TemporaryFolder.h"
#include "UploadBody.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

using namespace quillsay::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Dictation {
    std::vector<std::int16_t> samples;
    std::string m4a;
    double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

const Dictation& dictation(int seconds)
{
    static std::map<int, Dictation> made;
    auto found = made.find(seconds);
    if (found == made.end()) {
        TemporaryFolder folder;
        Dictation spoken;
        // The dictated sentences run 3 to 8 s each: a short dictation is one short sentence.
        spoken.samples = seconds <= 5 ? fliteSpeech("please call me back after the meeting and send the notes to the whole team before lunch", folder.path())
                                      : fliteSentences(seconds, seconds + 8, folder.path()).samples;
        spoken.m4a = encodeM4a(spoken.samples, folder.path());
        found = made.emplace(seconds, std::move(spoken)).first;
    }
    return found->second;
}

SignedInServer& service()
{
    static SignedInServer running;
    return running;
}

double pace()
{
    const char* value = std::getenv("QUILLSAY_STREAM_PACE");
    const double parsed = value ? std::atof(value) : 1.0;
    return parsed > 0 ? parsed : 1.0;
}

void warmUp()
{
    static const bool warmed = [] {
        UploadParts parts;
        parts.fileBytes = dictation(5).m4a;
        const Upload upload = buildUpload(parts);
        service().server().api()->Post("/talk", service().authorization(), upload.body, upload.contentType().c_str());
        return true;
    }();
    (void)warmed;
}

void BM_StreamEndToAnswer(benchmark::State& state)
{
    const Dictation& spoken = dictation(static_cast<int>(state.range(0)));
    warmUp();
    constexpr std::size_t kMessageSamples = 1600; // 100 ms, as a recorder hands it over
    const auto messageTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.1 / pace()));
    std::size_t partials = 0;
    for (auto _ : state) {
        StreamClient client;
        if (!client.open(service().server().apiPort(), service().token())) {
            state.SkipWithError("the stream did not open");
            break;
        }
        client.start({{"keyboardLocale", "en_US"}});
        const std::span<const std::int16_t> samples(spoken.samples);
        auto due = Clock::now();
        for (std::size_t offset = 0; offset < samples.size(); offset += kMessageSamples) {
            due += messageTime;
            std::this_thread::sleep_until(due);
            client.sendAudio(samples.subspan(offset, std::min(kMessageSamples, samples.size() - offset)), kMessageSamples);
        }
        const auto stopped = Clock::now();
        client.end();
        const std::optional<nlohmann::json> answer = client.answer();
        const double waited = std::chrono::duration<double>(Clock::now() - stopped).count();
        if (!answer || (*answer)["status"] != 201) {
            state.SkipWithError("the stream was not answered");
            break;
        }
        partials += client.partials().size();
        state.SetIterationTime(waited);
    }
    state.counters["audio_s"] = spoken.seconds();
    state.counters["partials"] = benchmark::Counter(static_cast<double>(partials), benchmark::Counter::kAvgIterations);
}

void BM_TalkUploadToAnswer(benchmark::State& state)
{
    const Dictation& spoken = dictation(static_cast<int>(state.range(0)));
    warmUp();
    UploadParts parts;
    parts.fileBytes = spoken.m4a;
    parts.keyboardLocale = "en_US";
    const Upload upload = buildUpload(parts);
    auto client = service().server().api();
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto response = client->Post("/talk", service().authorization(), upload.body, upload.contentType().c_str());
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (!response || response->status != 201) {
            state.SkipWithError("the upload was not answered");
            break;
        }
        state.SetIterationTime(waited);
    }
    state.counters["audio_s"] = spoken.seconds();
}

BENCHMARK(BM_StreamEndToAnswer)->Arg(5)->Arg(30)->Arg(60)->Arg(120)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TalkUploadToAnswer)->Arg(5)->Arg(30)->Arg(60)->Arg(120)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
