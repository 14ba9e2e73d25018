#pragma once

#include <cstdint>

namespace quillsay {

// Whether the month's words are used up. Reaching the limit counts: with 10,000 of 10,000 words
// used the next dictation is refused, so the Account page and the alert after a transcription
// both say so from there on. A limit of 0 or less leaves nothing to use: any use exceeds it.
constexpr bool isQuotaExceeded(std::int64_t wordsUsed, std::int64_t wordsLimit)
{
    return wordsLimit > 0 ? wordsUsed >= wordsLimit : wordsUsed > 0;
}

} // namespace quillsay
