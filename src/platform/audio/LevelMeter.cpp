/*
 * Sums squared 16-bit samples under a mutex as capture adds them; take turns the sums since the
 * previous take into a dBFS level and resets them.
 */
#include "platform/audio/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace quillsay::audio {

void LevelMeter::add(const std::int16_t* samples, std::size_t count)
{
    double sum = 0;
    for (std::size_t index = 0; index < count; ++index)
        sum += static_cast<double>(samples[index]) * samples[index];
    std::lock_guard lock(m_mutex);
    m_sumOfSquares += sum;
    m_count += count;
}

float LevelMeter::take()
{
    double sum;
    std::size_t count;
    {
        std::lock_guard lock(m_mutex);
        sum = m_sumOfSquares;
        count = m_count;
        m_sumOfSquares = 0;
        m_count = 0;
    }
    if (count == 0 || sum <= 0)
        return floorDecibels;
    // Samples all of magnitude 16384 give rms 0.5, so 20·log10(0.5) ≈ −6 dB.
    const double rms = std::sqrt(sum / static_cast<double>(count)) / 32768.0;
    return std::max(floorDecibels, static_cast<float>(20.0 * std::log10(rms)));
}

} // namespace quillsay::audio
