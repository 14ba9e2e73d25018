#pragma once

// The words a request asks the recogniser to expect: the user's dictionary (the upload's optional
// "dictionary" part, a JSON array of {"text": written form, "soundsLike": how it is said}) and
// the words of the field's text (before the caret, and the selection the dictation replaces).
// Anything that could not be a word of the language model (empty, control characters, only
// punctuation, over-long, not Latin letters) is left out here, quietly: a bad entry never fails
// the request.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsay::server {

// Entries beyond this are ignored (the app's page holds at most this many).
inline constexpr std::size_t kMaxDictionaryEntries = 5000;
// Field words beyond this, counted back from the caret, are ignored: the nearest text matters most.
inline constexpr std::size_t kMaxFieldWords = 400;
// Longer entries and words are no names; they are left out.
inline constexpr std::size_t kMaxEntryBytes = 200;
inline constexpr std::size_t kMaxWordLetters = 32;

struct DictionaryEntry {
    std::string text;
    std::optional<std::string> soundsLike;
    bool operator==(const DictionaryEntry&) const = default;
};

// The entries of the "dictionary" part. A part that is not a JSON array gives none; an element
// that is not an object with a "text" string is skipped, as is a "soundsLike" that is no string.
std::vector<DictionaryEntry> parseDictionary(std::string_view json);

struct BiasWord {
    std::string token;                   // the recogniser's spelling: lower-case ASCII letters and apostrophes
    std::string written;                 // as the user writes it
    std::vector<std::string> soundsLike; // tokens of how it is said, when the entry gave that
    bool fromDictionary = false;
    bool operator==(const BiasWord&) const = default;
};

// The recogniser's token for one written word ("Zorblat," -> "zorblat"): surrounding punctuation
// dropped, letters lower-cased; nothing when what is left is not 1 to kMaxWordLetters ASCII
// letters (with inner apostrophes).
std::optional<std::string> recognizerToken(std::string_view word);

// Dictionary words first (in the user's order), then the field's: the selection's, then those
// before the caret, nearest first. Each token once. An entry of several words gives each of them;
// "soundsLike" is kept for an entry of one word only (which sound belongs to which word is not
// known otherwise).
std::vector<BiasWord> biasWords(const std::vector<DictionaryEntry>& dictionary, const std::optional<std::string>& fullText,
                                const std::optional<std::string>& selection);

} // namespace quillsay::server
