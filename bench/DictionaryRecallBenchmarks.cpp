// How many of twenty names and terms the recogniser's pronouncing dictionary lacks land spelled
// as the user writes them, through the service's /talk as the app uploads (its encoder at its bit
// rate), when the words are:
//  - none: taught nowhere (what the recogniser does on its own);
//  - dictionary: in the user's dictionary (the upload's "dictionary" part; some with a "sounds like");
//  - dictionary_5000: the same twenty among 5,000 entries (the page's limit), the others made-up names;
//  - field: only in the field's text before the caret (no dictionary).
// Each sentence is spoken by four flite voices (and, in the *_espeak cases, two espeak-ng voices);
// a word with a "sounds like" is spoken that way.
// Counters: recall (taught words that landed as written, over sentences), wer (over all words of
// the sentences), the recognition time per second of audio.
// Run: build/bench/quillsay_recall_bench [--benchmark_filter=Recall/dictionary$]
// QUILLSAY_WER_LOG=file appends what was said and what was heard, one sentence a line.

#include "SignedInServer.h"
#include "SpeechCorpora.h"
#include "SpeechFixture.h"
#include "SpeechUploads.h"
#include "TemporaryFolder.h"
#include "platform/AudioRecorder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace quillsay;
using namespace quillsay::bench;
using namespace quillsay::testing;

namespace {

enum class Taught { Nowhere, Dictionary, LargeDictionary, Field };

const std::vector<TaughtUtterance>& sentences(Synthesiser synthesiser)
{
    static const std::vector<TaughtUtterance> flite = taughtWordSentences(Synthesiser::Flite);
    if (synthesiser == Synthesiser::Flite)
        return flite;
    static const std::vector<TaughtUtterance> espeak = taughtWordSentences(Synthesiser::Espeak);
    return espeak;
}

// Whether the written form is a word of the answer, spelled the same (its first letter's case
// aside: a sentence may start with it).
bool landed(const std::string& written, const std::string& answer)
{
    const auto isWordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '\''; };
    for (std::size_t at = 0; at + written.size() <= answer.size(); ++at) {
        if (std::tolower(static_cast<unsigned char>(answer[at])) != std::tolower(static_cast<unsigned char>(written[0])) ||
            answer.compare(at + 1, written.size() - 1, written, 1) != 0)
            continue;
        const bool startsWord = at == 0 || !isWordCharacter(answer[at - 1]);
        const std::size_t end = at + written.size();
        if (startsWord && (end == answer.size() || !isWordCharacter(answer[end])))
            return true;
    }
    return false;
}

void BM_Recall(benchmark::State& state, Taught taught, Synthesiser synthesiser)
{
    const std::vector<TaughtUtterance>& said = sentences(synthesiser);
    SignedInServer running;
    auto client = running.server().api();
    const httplib::Headers headers = running.authorization();
    std::ofstream log = heardLog();
    const int bitRate = AudioRecorderSettings{}.encoderBitRate;
    const std::vector<TaughtWord>& words = taughtWords();
    std::optional<std::string> dictionary;
    if (taught == Taught::Dictionary)
        dictionary = taughtDictionaryJson(words.size());
    else if (taught == Taught::LargeDictionary)
        dictionary = taughtDictionaryJson(5000);
    const char* condition = taught == Taught::Nowhere      ? "none"
                            : taught == Taught::Dictionary ? "dictionary"
                            : taught == Taught::Field      ? "field"
                                                           : "dictionary_5000";

    if (!transcribe(*client, headers, wavBytes(said.front().utterance.samples), kWav))
        state.SkipWithError("the warm-up upload failed");

    TemporaryFolder folder;
    WordErrors errors;
    std::size_t landedWords = 0;
    double recognitionSeconds = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        double iterationSeconds = 0;
        for (const TaughtUtterance& sentence : said) {
            const TaughtWord& word = words[sentence.word];
            RequestWords request{dictionary, std::nullopt};
            if (taught == Taught::Field)
                request.fullText = "Notes from the meeting with " + word.written + ".\n[_CURSOR_]";
            const auto file = appRecording(sentence.utterance.samples, bitRate, folder);
            const auto heard = file ? transcribe(*client, headers, *file, bitRate, request) : std::nullopt;
            if (!heard) {
                state.SkipWithError("an upload failed");
                return;
            }
            const bool found = landed(word.written, heard->text);
            landedWords += found;
            const WordErrors counted = wordErrors(sentence.utterance.text, heard->text);
            errors += counted;
            iterationSeconds += heard->seconds;
            audioSeconds += sentence.utterance.seconds();
            if (log)
                log << "recall\t" << condition << '\t' << sentence.utterance.name << '\t' << (found ? "landed" : "missed")
                    << '\t' << sentence.utterance.text << '\t' << heard->text << std::endl;
        }
        state.SetIterationTime(iterationSeconds);
        recognitionSeconds += iterationSeconds;
    }
    const double saidWords = static_cast<double>(said.size() * state.iterations());
    state.counters["recall"] = static_cast<double>(landedWords) / saidWords;
    state.counters["wer"] = errors.rate();
    state.counters["sentences"] = static_cast<double>(said.size());
    state.counters["recognition_s_per_audio_s"] = recognitionSeconds / audioSeconds;
}

BENCHMARK_CAPTURE(BM_Recall, none, Taught::Nowhere, Synthesiser::Flite)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Recall, dictionary, Taught::Dictionary, Synthesiser::Flite)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Recall, dictionary_5000, Taught::LargeDictionary, Synthesiser::Flite)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Recall, field, Taught::Field, Synthesiser::Flite)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
// The same words spoken by another synthesiser, whose reading of a name follows other rules.
BENCHMARK_CAPTURE(BM_Recall, none_espeak, Taught::Nowhere, Synthesiser::Espeak)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Recall, dictionary_espeak, Taught::Dictionary, Synthesiser::Espeak)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Recall, field_espeak, Taught::Field, Synthesiser::Espeak)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
