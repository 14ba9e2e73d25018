#pragma once

#include <cstdint>
#include <cstddef>
#include <mutex>

namespace quillsay::audio {

// RMS level of the samples added since the last take, in dBFS (full scale is a 16-bit sample of
// magnitude 32768). Silence, and a period with no samples, read as the floor of -160 dB.
class LevelMeter {
public:
    static constexpr float floorDecibels = -160.0f;

    void add(const std::int16_t* samples, std::size_t count);
    float take();

private:
    std::mutex m_mutex;
    double m_sumOfSquares = 0;
    std::size_t m_count = 0;
};

} // namespace quillsay::audio
