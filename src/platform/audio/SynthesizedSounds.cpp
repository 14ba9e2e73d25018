/*
 * Builds the two shipped sounds sample by sample at 16 kHz: each generator fills a wave of doubles
 * meant to stay within -1 to 1, and toSamples scales it to a peak and rounds it to 16-bit.
 * synthesizedSound picks the generator by exact name.
 */
#include "platform/audio/SynthesizedSounds.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace quillsay::audio {
namespace {

constexpr double twoPi = 2 * std::numbers::pi;

std::vector<std::int16_t> toSamples(const std::vector<double>& wave, double peak)
{
    std::vector<std::int16_t> samples(wave.size());
    for (std::size_t i = 0; i < wave.size(); ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(wave[i], -1.0, 1.0) * peak * 32767));
    return samples;
}

// Filtered noise swelling and fading over a tone gliding upwards.
std::vector<std::int16_t> blow()
{
    // 16000 × 35 / 100 = 5600 samples, 0.35 s.
    const int count = soundSampleRate * 35 / 100;
    std::vector<double> wave(count);
    // A fixed seed makes every call produce exactly the same samples.
    std::minstd_rand random(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    double smoothed = 0;
    double phase = 0;
    for (int i = 0; i < count; ++i) {
        const double t = double(i) / count;
        // The squared sine is zero at both ends and peaks halfway, so the sound starts and stops
        // without a click.
        const double envelope = std::sin(std::numbers::pi * t) * std::sin(std::numbers::pi * t);
        // A one-pole low-pass: each step moves the smoothed value 15% of the way toward the new
        // noise value, taking the hiss out of the noise.
        smoothed += 0.15 * (noise(random) - smoothed);
        // The frequency glides from 520 Hz toward 780 Hz; accumulating the phase keeps the glide
        // free of jumps.
        phase += twoPi * (520 + 260 * t) / soundSampleRate;
        wave[i] = envelope * (0.55 * smoothed + 0.45 * std::sin(phase));
    }
    return toSamples(wave, 0.5);
}

// A quick attack and a decaying hollow tone with one overtone.
std::vector<std::int16_t> bottle()
{
    const int count = soundSampleRate * 22 / 100;
    std::vector<double> wave(count);
    for (int i = 0; i < count; ++i) {
        const double seconds = double(i) / soundSampleRate;
        // Full level is reached after 4 ms (64 samples), then the tone decays with a 50 ms time
        // constant.
        const double attack = std::min(1.0, seconds / 0.004);
        const double decay = std::exp(-seconds / 0.05);
        // The fundamental and its octave are mixed 4:1, so their sum never exceeds 1 and the clamp
        // is not reached.
        wave[i] = attack * decay * (0.8 * std::sin(twoPi * 640 * seconds) + 0.2 * std::sin(twoPi * 1280 * seconds));
    }
    return toSamples(wave, 0.55);
}

} // namespace

std::vector<std::int16_t> synthesizedSound(const QString& name)
{
    if (name == QLatin1String("Blow"))
        return blow();
    if (name == QLatin1String("Bottle"))
        return bottle();
    return {};
}

} // namespace quillsay::audio
