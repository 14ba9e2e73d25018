#pragma once

// Pronunciations for words the recogniser's pronouncing dictionary does not have (names, product
// names, jargon): espeak-ng's letter-to-sound rules give IPA phonemes, which are mapped to the
// acoustic model's phone set (the CMU set: AA AE AH ... ZH).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsay::server {

// Space-separated CMU phones for an IPA transcription such as espeak-ng writes ("zˈoːɹblæt" ->
// "Z AO R B L AE T"); stress and length marks are dropped, symbols without a counterpart skipped.
// Empty when nothing in it maps.
std::string cmuPhonesFromIpa(std::string_view ipa);

// The phones espeak-ng's English (US) rules give a word of lower-case ASCII letters and
// apostrophes; nothing when espeak-ng is missing or gives nothing that maps. Safe to call from
// several threads (espeak-ng itself is not: calls take turns). Results are kept, so a user's
// dictionary sent with every request is guessed once per process.
std::optional<std::string> guessedPronunciation(std::string_view word);

// The ways a word the pronouncing dictionary lacks may be said, each once: the English (US) guess
// first; then the guess of the CMU pronouncing dictionary's own letter-to-sound rules (the
// dictionary the recogniser's words come from, so the same conventions); then the word read as it
// is spelled, each letter with one sound (five pure vowels, "j" as in "jam", "th" as in "thin":
// espeak-ng's Swahili rules). Names from languages written as they are said are often spoken that
// way ("Kagiso" as ka-gee-so, where English rules give ka-jy-zo), and the recogniser tries them all.
std::vector<std::string> guessedPronunciations(std::string_view word);

} // namespace quillsay::server
