#pragma once

// How far a transcript is from what was said, counted in words.

#include <cstddef>
#include <string>
#include <vector>

namespace quillsay::testing {

// Lower-case words of a text. Punctuation separates words (so "call-forward" is two words), except
// an apostrophe inside a word ("don't", "party's").
std::vector<std::string> normalisedWords(const std::string& text);

struct WordErrors {
    std::size_t edits = 0;          // substitutions, insertions and deletions
    std::size_t referenceWords = 0; // words that were said

    double rate() const;
    WordErrors& operator+=(const WordErrors& other);
};

// The fewest word substitutions, insertions and deletions that turn the reference into the
// hypothesis, after normalising both.
WordErrors wordErrors(const std::string& reference, const std::string& hypothesis);

// Edits over the reference's word count; with nothing said, 0 for nothing heard and 1 for anything.
double wordErrorRate(const std::string& reference, const std::string& hypothesis);

} // namespace quillsay::testing
