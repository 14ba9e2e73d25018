// Word error rate of the local service's default engine on two fixed sets of spoken sentences,
// each recording encoded by the app's own recorder encoder at several bit rates (and sent as WAV,
// without encoding, for comparison), uploaded to /talk over HTTP exactly as the app uploads it:
//  - synthetic: the dictated sentences of the service's tests, spoken by four flite voices;
//  - human: the English voice prompts Debian ships (asterisk-core-sounds-en-g722), with their
//    transcripts from asterisk-core-sounds-en.
// Counters: wer (edits over words said, the whole set at once), the recognition time per second
// of audio (upload to answer), and the size of the upload per second of audio.
// Run: build/bench/quillsay_wer_bench [--benchmark_filter=human/aac_24000]
// app_with_dictionary: at the app's bit rate, with the recall benchmark's twenty taught words in
// the upload's dictionary (none of them said).
// QUILLSAY_WER_UTTERANCES=n sends only the first n sentences of each set (a quick slice);
// QUILLSAY_WER_PAD_MS=n adds n ms of a quiet room before and after each;
// QUILLSAY_WER_LOG=file appends what was said and what was heard, one sentence a line.

#include "SignedInServer.h"
#include "SpeechCorpora.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "SpeechUploads.h"
#include "platform/AudioRecorder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>

using namespace quillsay;
using namespace quillsay::bench;
using namespace quillsay::testing;

namespace {

const int kBitRates[] = {kWav, 24000, 32000, 48000, 64000};

std::vector<Utterance> firstUtterances(std::vector<Utterance> all)
{
    if (const char* limit = std::getenv("QUILLSAY_WER_UTTERANCES"))
        all.resize(std::min(all.size(), static_cast<std::size_t>(std::strtoul(limit, nullptr, 10))));
    // QUILLSAY_WER_PAD_MS=n: n ms of a quiet room before and after each recording, as a dictation
    // has between the shortcut and the first word, and after the last.
    if (const char* pad = std::getenv("QUILLSAY_WER_PAD_MS")) {
        const std::size_t samples = std::strtoul(pad, nullptr, 10) * 16;
        std::minstd_rand random(11);
        std::normal_distribution<double> room(0.0, 4.0);
        for (Utterance& utterance : all) {
            std::vector<std::int16_t> padded;
            for (std::size_t i = 0; i < samples; ++i)
                padded.push_back(static_cast<std::int16_t>(std::lround(room(random))));
            padded.insert(padded.end(), utterance.samples.begin(), utterance.samples.end());
            for (std::size_t i = 0; i < samples; ++i)
                padded.push_back(static_cast<std::int16_t>(std::lround(room(random))));
            utterance.samples = std::move(padded);
        }
    }
    return all;
}

const std::vector<Utterance>& synthetic()
{
    static const std::vector<Utterance> set = firstUtterances(synthesizedSentences());
    return set;
}

const std::vector<Utterance>& human()
{
    static const std::vector<Utterance> set = firstUtterances(recordedPrompts());
    return set;
}

void BM_WordErrors(benchmark::State& state, const char* setName, const std::vector<Utterance>& (*set)(), int bitRate,
                   bool withDictionary)
{
    const std::vector<Utterance>& utterances = set();
    // A service of its own for each set and encoding: the recogniser's estimate of the channel
    // carries over from one recording to the next, so a shared one would make each measurement
    // depend on the ones before it.
    SignedInServer running;
    auto client = running.server().api();
    const httplib::Headers headers = running.authorization();
    std::ofstream log = heardLog();
    const std::string encoding = bitRate == kWav ? "wav" : "aac_" + std::to_string(bitRate);
    // With the taught words in the dictionary: what they cost the sentences that do not say them.
    RequestWords words;
    if (withDictionary)
        words.dictionary = taughtDictionaryJson(taughtWords().size());

    // The first request may still wait for the speech model: keep it out of the measurement.
    if (!transcribe(*client, headers, wavBytes(utterances.front().samples), kWav))
        state.SkipWithError("the warm-up upload failed");

    TemporaryFolder folder;
    WordErrors errors;
    double recognitionSeconds = 0;
    double audioSeconds = 0;
    double uploadBytes = 0;
    for (auto _ : state) {
        double iterationSeconds = 0;
        for (const Utterance& utterance : utterances) {
            const auto file = appRecording(utterance.samples, bitRate, folder);
            if (!file) {
                state.SkipWithError("the app's encoder failed");
                return;
            }
            const auto heard = transcribe(*client, headers, *file, bitRate, words);
            if (!heard) {
                state.SkipWithError("an upload failed");
                return;
            }
            const WordErrors counted = wordErrors(utterance.text, heard->text);
            errors += counted;
            iterationSeconds += heard->seconds;
            audioSeconds += utterance.seconds();
            uploadBytes += static_cast<double>(file->size());
            if (log) {
                std::string oneLine = heard->text; // "new line" said is a line break in the text
                std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
                log << setName << '\t' << encoding << '\t' << utterance.name << '\t' << counted.edits << '/'
                    << counted.referenceWords << '\t' << utterance.text << '\t' << oneLine << std::endl;
            }
        }
        state.SetIterationTime(iterationSeconds);
        recognitionSeconds += iterationSeconds;
    }
    state.counters["wer"] = errors.rate();
    state.counters["words"] = static_cast<double>(errors.referenceWords);
    state.counters["utterances"] = static_cast<double>(utterances.size());
    state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
    state.counters["recognition_s_per_audio_s"] = recognitionSeconds / audioSeconds;
    state.counters["upload_kB_per_audio_s"] = uploadBytes / 1000.0 / audioSeconds;
    if (bitRate == AudioRecorderSettings{}.encoderBitRate)
        state.SetLabel("the app's bit rate");
}

} // namespace

int main(int argc, char** argv)
{
    const std::pair<const char*, const std::vector<Utterance>& (*)()> sets[] = {{"synthetic", synthetic},
                                                                                 {"human", human}};
    for (const auto& [name, set] : sets)
        for (const int bitRate : kBitRates) {
            const std::string benchmarkName = std::string("WordErrors/") + name + "/" +
                                              (bitRate == kWav ? "wav" : "aac_" + std::to_string(bitRate));
            benchmark::RegisterBenchmark(benchmarkName.c_str(), BM_WordErrors, name, set, bitRate, false)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
        }
    for (const auto& [name, set] : sets)
        benchmark::RegisterBenchmark((std::string("WordErrors/") + name + "/app_with_dictionary").c_str(), BM_WordErrors,
                                     name, set, AudioRecorderSettings{}.encoderBitRate, true)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
