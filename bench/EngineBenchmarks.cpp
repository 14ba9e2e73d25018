// What the OpenAI-compatible engine path adds to a /talk beyond the engine's own time: the check
// for speech, the prompt, the request body (the app's M4A as is, or 16 kHz WAV), reading the
// engine's JSON answer and formatting its text by mode. Goals: <= 20 ms for a 5 s recording,
// <= 200 ms for a 600 s one. Real speech (flite, AAC as the app records), in process, no network.
// Run: build/bench/quillsay_engine_bench

#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "speech/AudioDecoder.h"
#include "speech/PauseSplitter.h"
#include "speech/TranscriptionRequest.h"
#include "text/TextFormatter.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>

using namespace quillsay;

namespace {

struct Recording {
    std::string m4a;
    std::vector<std::int16_t> samples;
    std::string engineAnswer; // what a Whisper-class engine sends back for it
};

// The dictated sentences written as an engine writes them: capitals and full stops.
std::string writtenLikeAnEngine(const std::string& spoken)
{
    std::string text = " ";
    bool start = true;
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        const char c = spoken[i];
        text += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        start = c == '.' ? true : (c == ' ' ? start : false);
    }
    return nlohmann::json{{"text", text}}.dump();
}

const Recording& recording(int seconds)
{
    static std::map<int, Recording> made;
    if (auto found = made.find(seconds); found != made.end())
        return found->second;
    testing::TemporaryFolder folder;
    const testing::SpokenSentences spoken = seconds <= 10 ? testing::fliteSentences(3, 8, folder.path())
                                                          : testing::fliteSentences(seconds - 10, seconds, folder.path());
    Recording r;
    r.m4a = testing::encodeM4a(spoken.samples, folder.path());
    const server::AudioDecoding decoded = server::decodeRecording(r.m4a, 3600);
    const auto* audio = std::get_if<server::DecodedAudio>(&decoded);
    if (!audio)
        throw std::runtime_error("the benchmark speech does not decode");
    r.samples = audio->samples;
    r.engineAnswer = writtenLikeAnEngine(spoken.text);
    return made.emplace(seconds, std::move(r)).first->second;
}

const std::optional<std::string> kFullText =
    std::string("Minutes of the planning meeting with Anna Kowalski and the support team.\n\nAgreed so far: "
                "the release moves to Friday, and[_CURSOR_]");

void EngineOverhead(benchmark::State& state, bool asWav)
{
    const Recording& r = recording(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const bool speech = !server::splitAtPauses(r.samples).empty();
        const std::string prompt = server::transcriptionPrompt(kFullText, std::nullopt);
        const std::string wav = asWav ? server::wavFile(r.samples) : std::string();
        const std::string_view audio = asWav ? std::string_view(wav) : std::string_view(r.m4a);
        const server::TranscriptionBody body = server::transcriptionBody(
            {audio, asWav ? "recording.wav" : "recording.m4a", asWav ? "audio/wav" : "audio/mp4"},
            {"whisper-1", "en", prompt}, server::freshBoundary(audio, prompt));
        const std::optional<std::string> text = server::transcriptionText(r.engineAnswer);
        const server::FormattedText formatted =
            server::formatTranscript({server::TalkMode::Standard, text.value_or(""), kFullText, true});
        benchmark::DoNotOptimize(speech);
        benchmark::DoNotOptimize(body.body.data());
        benchmark::DoNotOptimize(formatted.text.data());
    }
    state.counters["audio_s"] = static_cast<double>(r.samples.size()) / 16000.0;
    state.counters["body_MB"] = static_cast<double>((asWav ? r.samples.size() * 2 : r.m4a.size())) / 1e6;
}

void EngineOverheadM4a(benchmark::State& state) { EngineOverhead(state, false); }
void EngineOverheadWav(benchmark::State& state) { EngineOverhead(state, true); }

} // namespace

BENCHMARK(EngineOverheadM4a)->Arg(5)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineOverheadWav)->Arg(5)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
