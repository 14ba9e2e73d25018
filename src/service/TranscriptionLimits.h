#pragma once

#include <cstddef>

namespace quillsay {

// The longest text a transcription answer carries, in UTF-16 code units: the app refuses a longer
// one as no transcription, so the service never sends one (nor charges for it). More than a
// recording of the longest length the service takes by default (ten minutes) can yield, even
// spoken at 25 words a second.
inline constexpr std::size_t maxTranscriptionLength = 100'000;

} // namespace quillsay
