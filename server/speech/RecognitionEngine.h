#pragma once

// The seam between the /talk route and whatever turns speech into text. The embedded engine
// (pocketsphinx) needs nothing; the other sends the recording to an OpenAI-compatible
// transcription server. Both get the same input and hand back text the route then formats by
// mode, so modes behave the same with every engine.

#include "speech/BiasVocabulary.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsay::server {

struct RecognitionInput {
    using Deadline = std::chrono::steady_clock::time_point;
    std::string_view upload;                 // the uploaded file, byte for byte
    bool uploadIsAacInMp4 = false;           // the app's own M4A: engines that take it get it as is
    std::span<const std::int16_t> samples;   // the same recording decoded to 16 kHz mono
    // What the app sent about the field, as received (absent parts stay absent).
    std::optional<std::string> fullText;
    std::optional<std::string> selection;
    std::optional<std::string> keyboardLocale;
    // The user's dictionary from the upload, as received (entries unfit for a language model are
    // left out by each engine's own reading of it).
    std::vector<DictionaryEntry> dictionary;
    Deadline deadline = Deadline::max();
};

struct RecognitionResult {
    enum class Style {
        SpokenWords, // lower-case words, punctuation only where it was said ("comma")
        WrittenText, // sentences as a person writes them: capitals and punctuation already in
    };
    std::string text;
    Style style = Style::SpokenWords;
    // Spoken words that are written otherwise (token, written form): the dictionary's spellings.
    std::vector<std::pair<std::string, std::string>> spellings{};
};

// A remote engine failed; `kind` chooses the answer the app gets and `what()` says why in words
// fit for the client and the log (never the key).
struct EngineFailure : std::runtime_error {
    enum class Kind {
        Unreachable, // no connection, or it broke before an answer came
        KeyRefused,  // 401 or 403
        TimedOut,    // no answer within the time left before the deadline
        Busy,        // 429: the engine asks to come back later
        Refused,     // any other status that is not a success
        Malformed,   // a success whose body is not a transcription
    };
    EngineFailure(Kind failureKind, const std::string& reason, std::optional<int> status = std::nullopt,
                  std::optional<int> retry = std::nullopt)
        : std::runtime_error(reason), kind(failureKind), engineStatus(status), retryAfterSeconds(retry)
    {
    }
    Kind kind;
    std::optional<int> engineStatus;      // the engine's HTTP status, when it answered
    std::optional<int> retryAfterSeconds; // passed on to the app with Busy
};

// What a stream has heard so far: words no later audio changes, and the end that may still change.
struct PartialText {
    std::string stable;
    std::string changing;
    bool operator==(const PartialText&) const = default;
};

// Recognition of a recording while it is being made. Dropping a stream before finish() drops
// everything it heard and everything still running for it.
class RecognitionStream {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~RecognitionStream() = default;
    // 16 kHz mono samples as they arrive.
    virtual void add(std::span<const std::int16_t> samples) = 0;
    virtual PartialText partial() = 0;
    // What is left, then the whole text in order. Throws as RecognitionEngine::recognize does.
    virtual RecognitionResult finish(Deadline deadline) = 0;
};

class RecognitionEngine {
public:
    virtual ~RecognitionEngine() = default;
    // Gets ready for the first request (loads a model, reads a key); failures are only reported.
    virtual void preload() {}
    // Throws RecognizerError (engine cannot work at all), RecognitionOverBudget (the deadline
    // passed) or EngineFailure.
    virtual RecognitionResult recognize(const RecognitionInput& input) = 0;
    // A stream for a recording whose field, language and dictionary are those of `input` (its
    // audio and deadline are not looked at); the deadline bounds the wait for a recogniser. An
    // engine without a way of its own gets its stretches between pauses as soon as each ends
    // (see StretchStream).
    virtual std::unique_ptr<RecognitionStream> openStream(const RecognitionInput& input,
                                                          RecognitionInput::Deadline deadline);
};

} // namespace quillsay::server
