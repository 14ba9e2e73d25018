#pragma once

// The request an OpenAI-compatible transcription server takes (`POST .../audio/transcriptions`,
// multipart with `file`, `model`, and optionally `language`, `prompt`, `response_format`,
// `temperature`) and the reading of its answer. Pure functions, so they can be checked and
// measured without a server.

#include "speech/BiasVocabulary.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillsay::server {

// Whisper-class models read at most 224 prompt tokens and keep the last ones; a little under that
// leaves room for the engine's own special tokens and for our estimate being short.
inline constexpr std::size_t kPromptTokenBudget = 200;

// About how many tokens a byte-pair tokenizer makes of the text: four ASCII characters to a token,
// one token for every other character (accented letters, CJK, emoji often take more; the engine
// keeps the end of an over-long prompt itself).
std::size_t estimatedPromptTokens(std::string_view text);

// The end of the text that fits the budget, starting at a word when it was cut (and at a whole
// UTF-8 character always).
std::string promptTail(std::string_view text, std::size_t tokenBudget);

// What steers the engine towards the user's words and the field's spelling, names and casing: the
// user's dictionary first (written forms in the user's order, "Zorblat, Kubernetes.", whole
// entries only, given at most half the budget; entries with control characters or longer than
// kMaxEntryBytes left out), then the selection the dictation replaces (when there is one, given
// at most a third of what is left), then the text before the caret (fullText up to the cursor
// marker, the whole field without a marker), its end kept. Empty when there is none of these.
std::string transcriptionPrompt(const std::optional<std::string>& fullText, const std::optional<std::string>& selection,
                                const std::vector<DictionaryEntry>& dictionary = {},
                                std::size_t tokenBudget = kPromptTokenBudget);

// The code Whisper-class engines take for the language of a locale such as "en_US", "de-DE" or
// "pt_BR.UTF-8", or of a bare language code: ISO 639-1 where their table has it, their own
// spelling where it differs ("nb_NO" gives "no", "jv" gives "jw", "iw_IL" gives "he", "fil_PH"
// gives "tl", "haw" gives "haw"); nothing for "C", "POSIX" or a language missing from their
// table, which such an engine would refuse (or mishear) rather than detect.
std::optional<std::string> whisperLanguage(std::string_view locale);

// A RIFF/WAVE file of 16-bit PCM samples, mono at 16 kHz.
std::string wavFile(std::span<const std::int16_t> samples16kMono);

struct TranscriptionAudio {
    std::string_view bytes;
    std::string fileName;    // the engine may tell the format by its extension
    std::string contentType; // audio/mp4 or audio/wav
};

struct TranscriptionFields {
    std::string model;
    std::optional<std::string> language;
    std::string prompt; // left out when empty
};

struct TranscriptionBody {
    std::string boundary;
    std::string body;
    std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};

// The multipart body: `file`, `model`, `language` and `prompt` when known, `response_format`
// json and `temperature` 0 (the most likely words, the same every time).
TranscriptionBody transcriptionBody(const TranscriptionAudio& audio, const TranscriptionFields& fields,
                                    std::string boundary);

// A boundary of 32 random hexadecimal digits that occurs neither in the audio nor in the prompt.
std::string freshBoundary(std::string_view audio, std::string_view prompt);

// The "text" of a JSON answer such as {"text": "..."}; nothing when the body is not a JSON object
// with a text string.
std::optional<std::string> transcriptionText(std::string_view body);

} // namespace quillsay::server
