#pragma once

// Splits a recording at its pauses into stretches that can be recognised one by one, each by its
// own decoder, and leaves out stretches in which nothing stands out from the background.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillsay::server {

struct AudioStretch {
    std::size_t begin = 0; // first sample
    std::size_t end = 0;   // one past the last sample
};

struct PauseSplitting {
    double minimumSeconds = 4;  // shorter stretches are merged with the next one
    double maximumSeconds = 20; // longer ones are cut at their quietest moment
    double pauseSeconds = 0.3;  // quiet this long counts as a pause
};

// 16 kHz mono samples in, stretches in order out. Silence, and sound without any louder part
// (hum, steady noise), gives no stretch at all.
std::vector<AudioStretch> splitAtPauses(std::span<const std::int16_t> samples, const PauseSplitting& splitting = {});

} // namespace quillsay::server
