/*
 * Decides by counting whether a model's answer plausibly rewrites the dictated text.
 * implausibility runs its checks in order: the answer holds words, its length lies in a band
 * around the dictated length, few of its words are new, enough dictated words remain, and it
 * neither opens like a reply nor uses instruction words that the dictation lacks. The first
 * failing check returns its reason for the log; nothing means the answer is taken.
 */
#include "polish/PolishPlausibility.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <set>
#include <vector>

namespace quillsay::server {
namespace {

constexpr double kShortestShare = 0.40;
constexpr double kLongestShare = 1.25;
constexpr std::size_t kLengthAllowance = 20;
constexpr double kNewWordsAtMost = 0.25;
constexpr double kKeptWordsAtLeast = 0.50;
constexpr std::array<std::string_view, 6> kReplyOpenings{"sure", "certainly", "of course", "absolutely", "here is", "here's"};
constexpr std::array<std::string_view, 3> kInstructionWords{"dictated", "cursor", "filler"};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example, "héllo" is 6
// bytes but 5 characters.
std::size_t characters(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool wordByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    // Every byte of 0x80 and up counts as part of a word, so multi-byte letters stay whole;
    // non-ASCII punctuation joins words too.
    return byte >= 0x80 || std::isalnum(byte) || c == '\'';
}

// The words in lower case (ASCII letters folded; other letters as they are), apostrophes kept
// inside words and dropped around them.
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> found;
    std::string word;
    // Strips apostrophes at both ends: "'tis'" becomes "tis", and a run of apostrophes alone adds
    // no word.
    const auto finish = [&] {
        while (!word.empty() && word.back() == '\'')
            word.pop_back();
        const std::size_t start = word.find_first_not_of('\'');
        if (start != std::string::npos)
            found.push_back(word.substr(start));
        word.clear();
    };
    for (const char c : text) {
        if (wordByte(c))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else
            finish();
    }
    finish();
    return found;
}

// The share of `of` that occurs in `in`.
double shareFound(const std::vector<std::string>& of, const std::vector<std::string>& in)
{
    if (of.empty())
        return 1.0;
    // `in` is a set, so a word repeated in `of` counts every time it occurs. For example, "the the
    // cat" against "cat" gives 1/3.
    const std::set<std::string> known(in.begin(), in.end());
    const auto found = std::count_if(of.begin(), of.end(), [&](const std::string& word) { return known.contains(word); });
    return static_cast<double>(found) / static_cast<double>(of.size());
}

std::string joined(const std::vector<std::string>& words)
{
    // The leading and trailing spaces let every word, including the first and the last, be matched
    // as " word ".
    std::string text = " ";
    for (const std::string& word : words)
        text += word + " ";
    return text;
}

std::string percent(double share)
{
    // Rounds half up: 0.255 gives "26 %".
    return std::to_string(static_cast<int>(share * 100 + 0.5)) + " %";
}

} // namespace

std::optional<std::string> implausibility(std::string_view dictated, std::string_view answer)
{
    const std::vector<std::string> answerWords = words(answer);
    if (answerWords.empty())
        return "the answer holds no words";
    const std::size_t length = characters(answer);
    const std::size_t dictatedLength = characters(dictated);
    // For a dictation of 100 characters, answers of 40 to 145 characters pass. An empty dictation
    // with a non-empty answer passes only up to 20 characters.
    if (static_cast<double>(length) < kShortestShare * static_cast<double>(dictatedLength) ||
        static_cast<double>(length) > kLongestShare * static_cast<double>(dictatedLength) + kLengthAllowance)
        return "the answer's length (" + std::to_string(length) + " characters) is far from the dictated text's (" +
               std::to_string(dictatedLength) + ")";

    const std::vector<std::string> dictatedWords = words(dictated);
    // For example, 8 answer words with 2 missing from the dictation give 0.25, which is not over
    // the limit, so the check passes.
    const double newWords = 1.0 - shareFound(answerWords, dictatedWords);
    if (newWords > kNewWordsAtMost)
        return percent(newWords) + " of the answer's words are not in the dictated text";
    // For example, 10 dictated words of which 4 survive give 0.40, so the answer is refused.
    const double keptWords = shareFound(dictatedWords, answerWords);
    if (keptWords < kKeptWordsAtLeast)
        return "the answer keeps only " + percent(keptWords) + " of the dictated words";

    // Whole words, so that "here is" matches "Here is" and "here, is" alike, and "cursory" not.
    const std::string answerText = joined(answerWords);
    const std::string dictatedText = joined(dictatedWords);
    // An opening counts only at the start of the answer, and only when the dictation does not hold
    // it anywhere.
    for (const std::string_view opening : kReplyOpenings)
        if (answerText.starts_with(" " + std::string(opening) + " ") &&
            dictatedText.find(" " + std::string(opening) + " ") == std::string::npos)
            return "the answer begins like a reply (\"" + std::string(opening) + "\")";
    for (const std::string_view word : kInstructionWords)
        if (answerText.find(" " + std::string(word) + " ") != std::string::npos &&
            dictatedText.find(" " + std::string(word) + " ") == std::string::npos)
            return "the answer speaks of the instructions (\"" + std::string(word) + "\")";
    return std::nullopt;
}

} // namespace quillsay::server
