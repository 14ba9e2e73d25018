#pragma once

// Whether a language model's answer is plausibly the dictated text rewritten (punctuation,
// capitals, fillers gone) rather than something else: a reply to it ("Sure! Here is..."), the
// instructions said back, a summary, or text it made up. A simple rule that can be checked by
// counting, listed in server/README.md:
//  1. not empty;
//  2. from 40 % to 125 % (plus 20) of the dictated text's characters;
//  3. at least 75 % of its words occur in the dictated text, and at least 50 % of the dictated
//     text's words occur in it (words in lower case, letters, digits and apostrophes only);
//  4. it does not begin like a reply ("sure", "certainly", "of course", "absolutely", "here is",
//     "here's") and holds no words of the instructions ("dictated", "cursor", "filler"), unless
//     the dictated text holds the same.

#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

// Why the answer is not taken, in words for the log; nothing when it is plausible.
std::optional<std::string> implausibility(std::string_view dictated, std::string_view answer);

} // namespace quillsay::server
