#pragma once

// How much text speech of a given length can hold, however fast it is spoken: at most 10 words and
// 80 characters a second, plus 20 words and 200 characters for a very short recording. Fast speech
// is 3 to 4 words a second and the fastest speakers stay under 7, so only a fault of the engine
// (or of whatever answers in its place) goes beyond it. A word is a run of characters between
// white space; a character is a Unicode code point.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

struct TextAmount {
    std::size_t words = 0;
    std::size_t characters = 0;
};

// The words and characters of UTF-8 text.
TextAmount amountOf(std::string_view text);

// The most text `seconds` of speech can hold.
TextAmount speechCapacity(double seconds);

// Why the text cannot be the transcription of `seconds` of speech, in words fit for the client and
// the log; nothing when it can.
std::optional<std::string> beyondSpeech(std::string_view text, double seconds);

// The length of UTF-8 text in UTF-16 code units, the unit of the app's limit on a transcription.
std::size_t utf16Length(std::string_view text);

} // namespace quillsay::server
