#pragma once

// Offline speech recognition with pocketsphinx and the en-us acoustic model, language model and
// dictionary. A pocketsphinx decoder serves one utterance at a time, so the recogniser keeps a
// small pool of decoders, loaded on first need (or ahead of time by preload()).
//
// A decoder searches in one of two widths, fixed when it loads. Recordings of up to a minute get
// the full search; longer ones a narrower search that costs about half the time for a word error
// rate 0 to 3 points higher on long speech (more on a short paragraph), so that the longest
// accepted recording can be transcribed within the app's time-out. The pool holds at most maxDecoders
// decoders of either width and reloads an idle one in the other width when a request needs it.

#include "speech/BiasVocabulary.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillsay::server {

struct SpeechModel {
    std::filesystem::path acousticModel;  // directory with mdef, means, ...
    std::filesystem::path languageModel;  // .lm.bin
    std::filesystem::path dictionary;     // .dict

    // The files of Debian's pocketsphinx-en-us package below the given directory.
    static SpeechModel inDirectory(const std::filesystem::path& directory);
    // Empty when every file is there, else a sentence naming what is missing.
    std::string missingParts() const;
};

struct RecognizerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The recording could not be transcribed before the deadline. `waitedForDecoder` tells a busy
// service (every decoder taken until the deadline) from a recording that takes too long.
struct RecognitionOverBudget : std::runtime_error {
    RecognitionOverBudget(const std::string& what, bool waited) : std::runtime_error(what), waitedForDecoder(waited) {}
    bool waitedForDecoder = false;
};

enum class SearchWidth {
    Full,   // pocketsphinx's default search
    Narrow, // the tree pass and its best path only (no flat-lexicon pass), at most 4000 active states per frame
};

// What recognize() heard: lower-case words separated by spaces, and the written form of those of
// them that came from the request's vocabulary with a spelling of their own (a dictionary word as
// the user writes it, a name the pronouncing dictionary lacked as the field writes it).
struct Transcript {
    std::string text;
    std::vector<std::pair<std::string, std::string>> spellings; // token, written form
};

// The width recognize() uses for a recording of this many 16 kHz samples.
SearchWidth searchWidthFor(std::size_t sampleCount);

class SpeechRecognizer {
public:
    SpeechRecognizer(SpeechModel model, std::size_t maxDecoders);
    ~SpeechRecognizer();
    SpeechRecognizer(const SpeechRecognizer&) = delete;
    SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

    // Loads one full-width decoder now so the first request does not wait for the model.
    void preload();

    using Deadline = std::chrono::steady_clock::time_point;

    // Empty text for silence. A recording of up to a minute is recognised whole by one full-width
    // decoder; a longer one is split at its pauses and the pieces are recognised at once on up to
    // maxDecoders narrow-width decoders. The request's words are expected more often than the
    // language model alone would (for this request only; see Decoder::expect). Throws
    // RecognizerError when the model cannot be loaded and RecognitionOverBudget when the deadline
    // passes first.
    Transcript recognize(std::span<const std::int16_t> samples16kMono, Deadline deadline = Deadline::max(),
                         const std::vector<BiasWord>& expected = {});

    class Decoder;

    // Recognition of a recording while it is being made: one full-width decoder, taken for the
    // stream's whole life, hears the audio as it arrives and ends an utterance at each pause, as
    // recognize() does with a whole recording, but starts from the channel estimate of the first
    // three seconds instead of the whole recording's. Dropping the stream drops what it heard.
    class Stream {
    public:
        Stream(SpeechRecognizer& recognizer, std::unique_ptr<Decoder> decoder,
               std::vector<std::pair<std::string, std::string>> spellings);
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        void add(std::span<const std::int16_t> samples16kMono);
        // The words of the utterances that ended at pauses, and the current one's guess so far.
        std::pair<std::string, std::string> heardSoFar();
        // The rest of the audio, then every word in order.
        Transcript finish();

    private:
        // The channel estimate from the audio held so far, then that audio to the decoder.
        void startHearing();

        SpeechRecognizer& m_recognizer;
        std::unique_ptr<Decoder> m_decoder;
        std::vector<std::pair<std::string, std::string>> m_spellings;
        std::vector<std::int16_t> m_opening; // held until the channel estimate is made
        bool m_started = false;
        bool m_finished = false;
    };

    // Waits for a decoder until the deadline (RecognitionOverBudget when none came free) and
    // prepares it for the request's words.
    std::unique_ptr<Stream> openStream(const std::vector<BiasWord>& expected, Deadline deadline);

private:
    std::unique_ptr<Decoder> acquire(SearchWidth width, Deadline deadline = Deadline::max());
    void release(std::unique_ptr<Decoder> decoder);
    // A decoder whose place is already counted, loaded now (the count drops again if that fails).
    std::unique_ptr<Decoder> load(SearchWidth width);
    // The words a request added to a decoder, each with its phones.
    using AddedWords = std::set<std::string>;
    // The decoder, or one in its place, that can take a request adding these words (see
    // Decoder::addedWords): of the idle ones and this one, the one that holds the most of them and
    // no other, else a fresh one; a decoder given back goes to the idle ones.
    std::unique_ptr<Decoder> fitted(std::unique_ptr<Decoder> decoder, const AddedWords& addedWords);

    SpeechModel m_model;
    std::size_t m_maxDecoders;
    std::mutex m_mutex;
    std::condition_variable m_available;
    std::vector<std::unique_ptr<Decoder>> m_idle;
    std::size_t m_created = 0; // decoders loaded, idle or in use
};

} // namespace quillsay::server
