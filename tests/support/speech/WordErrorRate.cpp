/*
 * Measures how far a transcript is from a reference, in words. normalisedWords splits both texts
 * into lower-case words. wordErrors counts the fewest word edits between the two lists with a
 * two-row dynamic programme. WordErrors carries the edit count together with the reference length,
 * so results for many pairs can be summed with += before rate() divides them once. wordErrorRate
 * is the shortcut for a single pair.
 */
#include "WordErrorRate.h"

#include <algorithm>
#include <cctype>

namespace quillsay::testing {

std::vector<std::string> normalisedWords(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    // The lambda trims apostrophes only at the ends, so "'hello'" gives "hello" and "don't" stays
    // whole. A run made only of apostrophes has no non-apostrophe character and is dropped.
    auto endWord = [&] {
        // Quotation marks are not part of the word they surround.
        const auto first = word.find_first_not_of('\'');
        const auto last = word.find_last_not_of('\'');
        if (first != std::string::npos)
            words.push_back(word.substr(first, last - first + 1));
        word.clear();
    };
    for (const char c : text) {
        // The cast to unsigned char keeps isalnum and tolower within their defined range for bytes
        // from 0x80 up.
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of UTF-8 sequences stay in the word: accented letters are letters.
        if (std::isalnum(byte) || c == '\'' || byte >= 0x80)
            word += static_cast<char>(std::tolower(byte));
        else
            endWord();
    }
    // Ends a word that runs to the end of the text with no separator after it.
    endWord();
    return words;
}

double WordErrors::rate() const
{
    // With no reference words, the rate is 0.0 for an empty hypothesis and 1.0 for anything else.
    // For example, "a b" against an empty reference gives 2 edits but a rate of 1.0, not 2.
    if (referenceWords == 0)
        return edits == 0 ? 0.0 : 1.0;
    return static_cast<double>(edits) / static_cast<double>(referenceWords);
}

WordErrors& WordErrors::operator+=(const WordErrors& other)
{
    // Summing edits and reference words means the rate of a total is total edits over total words,
    // which weights long utterances more than a mean of per-pair rates would.
    edits += other.edits;
    referenceWords += other.referenceWords;
    return *this;
}

WordErrors wordErrors(const std::string& reference, const std::string& hypothesis)
{
    const auto expected = normalisedWords(reference);
    const auto heard = normalisedWords(hypothesis);
    // Levenshtein distance over words, one row at a time.
    std::vector<std::size_t> previous(heard.size() + 1);
    std::vector<std::size_t> current(heard.size() + 1);
    // The first row is the cost of turning no reference words into the first j heard words: j
    // insertions.
    for (std::size_t j = 0; j <= heard.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        // Turning the first i reference words into no heard words costs i deletions.
        current[0] = i;
        for (std::size_t j = 1; j <= heard.size(); ++j) {
            // Example: reference "a b", heard "a c". The rows go [0,1,2], then [1,0,1], then
            // [2,1,1], so the result is 1 edit: one substitution.
            const std::size_t substitution = previous[j - 1] + (expected[i - 1] == heard[j - 1] ? 0 : 1);
            current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
        }
        // After the swap, previous holds the row just computed. With an empty reference the loop
        // never runs, and the result is heard.size() insertions.
        std::swap(previous, current);
    }
    return WordErrors{previous[heard.size()], expected.size()};
}

double wordErrorRate(const std::string& reference, const std::string& hypothesis)
{
    return wordErrors(reference, hypothesis).rate();
}

} // namespace quillsay::testing
