#pragma once

// Speech made ready for the test desktop's speaker, so that what its microphone hears has been
// through nothing a person's voice would not go through on the way to a real microphone.

#include <cstdint>
#include <optional>
#include <vector>

namespace quillsay::bench {

// The sample rate the sound server's default sink runs at (PULSE_SERVER's), from `pactl info`.
std::optional<int> defaultSinkRate();

// 16 kHz mono samples converted to `rate` with a high-quality resampler (soxr). Played at the
// sink's own rate, the sound server converts nothing on the way out; at 16 kHz its fastest
// resampler dulls the speech before the app ever records it.
std::vector<std::int16_t> resampledFrom16k(const std::vector<std::int16_t>& samples, int rate);

} // namespace quillsay::bench
