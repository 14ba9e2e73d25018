/*
 * Counts UTF-8 text by skipping continuation bytes, so each remaining byte stands for one code
 * point, and checks the counts against a bound that grows linearly with the recording's length.
 */
#include "speech/SpeechCapacity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillsay::server {
namespace {

constexpr double kWordsPerSecond = 10;
constexpr double kCharactersPerSecond = 80;
constexpr std::size_t kExtraWords = 20;
constexpr std::size_t kExtraCharacters = 200;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Continuation bytes have the bit pattern 10xxxxxx.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

} // namespace

TextAmount amountOf(std::string_view text)
{
    TextAmount amount;
    bool inWord = false;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (isContinuation(c))
            continue;
        ++amount.characters;
        const bool space = isSpace(c);
        // A word is counted where non-space follows space or the start: "  a b " gives 2 words and
        // 6 characters.
        if (!space && !inWord)
            ++amount.words;
        inWord = !space;
    }
    return amount;
}

TextAmount speechCapacity(double seconds)
{
    // Negative lengths count as zero, so the capacity is never below 20 words and 200 characters;
    // 2.5 s gives 25 + 20 = 45 words and 200 + 200 = 400 characters.
    const double length = std::max(0.0, seconds);
    return {static_cast<std::size_t>(std::floor(length * kWordsPerSecond)) + kExtraWords,
            static_cast<std::size_t>(std::floor(length * kCharactersPerSecond)) + kExtraCharacters};
}

std::optional<std::string> beyondSpeech(std::string_view text, double seconds)
{
    const TextAmount amount = amountOf(text);
    const TextAmount capacity = speechCapacity(seconds);
    // Text must keep within both limits; going over either one produces the message.
    if (amount.words <= capacity.words && amount.characters <= capacity.characters)
        return std::nullopt;
    char length[32];
    std::snprintf(length, sizeof length, "%.1f", seconds);
    return "the recognition engine's text holds " + std::to_string(amount.words) + " words and " +
           std::to_string(amount.characters) + " characters, more than " + length +
           " s of speech can (at most " + std::to_string(capacity.words) + " words and " +
           std::to_string(capacity.characters) + " characters)";
}

std::size_t utf16Length(std::string_view text)
{
    std::size_t units = 0;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (!isContinuation(c))
            units += c >= 0xF0 ? 2 : 1; // a four-byte sequence is a character beyond U+FFFF: a surrogate pair
    }
    return units;
}

} // namespace quillsay::server
