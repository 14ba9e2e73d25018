/*
 * Tests for StartSoundCanceller. A synthesized start sound is mixed into a recording head the way
 * a microphone would hear it: delayed by a fractional number of samples, scaled, smoothed,
 * possibly inverted and resampled, with speech added on top. cancel must find the sound, report
 * its delay, take it out by at least 15 dB without harming speech beneath it, and leave every
 * sample past it unchanged. A head without the sound must come back untouched and unflagged.
 */
#include "platform/audio/StartSoundCanceller.h"
#include "platform/audio/SynthesizedSounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace quillsay::audio {
namespace {

constexpr std::size_t rate = soundSampleRate;
// One and a half seconds of samples at the sounds' rate, given to every canceller as its latest
// start.
constexpr std::size_t latestStart = rate * 3 / 2;

// Voiced syllables: a few harmonics of a gliding pitch under a syllable envelope, like a word.
std::vector<double> speech(std::size_t length, std::size_t from)
{
    std::vector<double> wave(length, 0.0);
    double phase = 0;
    // Samples before from stay zero, so a case can place the first word after the sound or inside
    // it.
    for (std::size_t i = from; i < length; ++i) {
        const double t = double(i - from) / rate;
        const double pitch = 140 + 30 * std::sin(2 * std::numbers::pi * 1.3 * t);
        phase += 2 * std::numbers::pi * pitch / rate;
        // The squared sine of a fractional part gives four syllable swells a second, each falling
        // to silence at its edges.
        const double syllable = std::pow(std::sin(std::numbers::pi * std::fmod(t * 4, 1.0)), 2);
        wave[i] = 6000 * syllable * (std::sin(phase) + 0.6 * std::sin(2 * phase + 0.3) + 0.4 * std::sin(5 * phase + 1.1));
    }
    return wave;
}

// The start sound as a microphone hears it: later by a delay that falls between two samples,
// weaker, through a short smoothing path, possibly upside down, at the pace of a capture clock
// that does not quite agree with the playback's.
std::vector<double> heardSound(std::size_t length, double delay, double gain, double pace)
{
    const std::vector<std::int16_t> sound = synthesizedSound(QStringLiteral("Blow"));
    std::vector<double> wave(length, 0.0);
    // Taps that sum to 1. The centre tap lies one sample after the delay, which is why the
    // expected delay is c.delay + 1.
    const double path[] = {0.2, 0.6, 0.2};
    for (std::size_t i = 0; i < length; ++i) {
        double value = 0;
        for (int k = 0; k < 3; ++k) {
            // Each tap reads the sound one sample later. Dividing by pace stretches or squeezes
            // the time axis, so a pace of 1.01 makes the heard sound 1 % longer.
            const double at = (double(i) - delay - k) / pace;
            const auto whole = static_cast<long>(std::floor(at));
            // Linear interpolation between neighbouring samples models a delay that falls between
            // them. For example, at = 9.37 mixes 63 % of sample 9 with 37 % of sample 10.
            const double part = at - whole;
            const auto sample = [&](long n) { return n >= 0 && n < long(sound.size()) ? double(sound[n]) : 0.0; };
            value += path[k] * ((1 - part) * sample(whole) + part * sample(whole + 1));
        }
        wave[i] = gain * value;
    }
    return wave;
}

std::vector<std::int16_t> toSamples(const std::vector<double>& wave)
{
    std::vector<std::int16_t> samples(wave.size());
    for (std::size_t i = 0; i < wave.size(); ++i)
        samples[i] = std::int16_t(std::lround(std::clamp(wave[i], -32768.0, 32767.0)));
    return samples;
}

double energy(const std::vector<double>& a, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += a[i] * a[i];
    return sum;
}

// The denominator is floored at 1e-9, so a perfect cancellation with zero energy left gives a
// large finite figure instead of a division by zero.
double decibelsBetween(double reference, double other) { return 10 * std::log10(reference / std::max(other, 1e-9)); }

TEST(StartSoundCanceller, TheSoundHeardIsTakenOutAndTheSpeechStays)
{
    const std::size_t soundLength = synthesizedSound(QStringLiteral("Blow")).size();
    struct Case {
        std::string name;
        double delay;
        double gain;
        std::size_t speechFrom; // where the first word begins
        double pace = 1.0;
    };
    // speechFrom lies either past the sound's end, so the sound stands alone, or inside it, so
    // cancellation must keep the overlapping word.
    const Case cases[] = {
        {"a loud monitor copy, the word after the sound", 1200.0, 0.9, 1200 + soundLength + 800},
        {"a quiet speaker, the word after the sound", 9000.37, 0.12, 9000 + soundLength + 400},
        {"the first word spoken over the sound", 3000.5, 0.3, 3000 + soundLength / 2},
        {"upside down", 500.25, -0.5, 500 + soundLength + 1600},
        {"a capture clock 0.7 % fast", 800.0, 0.8, 800 + soundLength + 800, 0.993},
        {"a capture clock 1 % slow, the first word over the sound", 2000.0, 0.5, 2000 + soundLength / 3, 1.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSoundCanceller canceller(synthesizedSound(QStringLiteral("Blow")), latestStart);
        const std::size_t length = canceller.headLength();
        const std::vector<double> words = speech(length, c.speechFrom);
        const std::vector<double> sound = heardSound(length, c.delay, c.gain, c.pace);
        std::vector<double> recorded(length);
        for (std::size_t i = 0; i < length; ++i)
            recorded[i] = words[i] + sound[i];
        std::vector<std::int16_t> head = toSamples(recorded);

        const StartSoundCanceller::Outcome outcome = canceller.cancel(head);
        ASSERT_TRUE(outcome.heard) << "similarity " << outcome.similarity;
        // The two-sample tolerance around delay + 1 absorbs the fractional delays and the
        // resampled cases.
        EXPECT_NEAR(double(outcome.delay), c.delay + 1, 2.0) << "the delay as heard (the path centres one later); similarity " << outcome.similarity;

        // What is left against what should be left (the words alone), over the sound's stretch.
        const std::size_t from = std::size_t(c.delay);
        // The checked stretch covers the sound as stretched by pace, plus four samples for the
        // path's spread and the interpolation.
        const std::size_t to = from + std::size_t(double(soundLength) * c.pace) + 4;
        std::vector<double> error(length);
        for (std::size_t i = 0; i < length; ++i)
            error[i] = double(head[i]) - words[i];
        const double soundLeft = decibelsBetween(energy(sound, from, to), energy(error, from, to));
        EXPECT_GT(soundLeft, 15.0) << "the sound is at least 15 dB weaker than it was";
        const double wordsUnderIt = energy(words, from, to);
        // Only cases whose word starts inside the stretch have speech energy there; for the others
        // this check is skipped.
        if (wordsUnderIt > 0) {
            EXPECT_GT(decibelsBetween(wordsUnderIt, energy(error, from, to)), 15.0)
                << "the first word under the sound is still there, nearly as spoken";
        }
        // Past the stretch, after 8 more samples of margin, every sample must equal the rounded
        // recording exactly.
        for (std::size_t i = to + 8; i < length; ++i) {
            if (head[i] != std::int16_t(std::lround(recorded[i]))) {
                ADD_FAILURE() << "a sample after the sound changed at " << i;
                break;
            }
        }
    }
}

TEST(StartSoundCanceller, AHeadWithoutTheSoundIsNotTouched)
{
    StartSoundCanceller canceller(synthesizedSound(QStringLiteral("Blow")), latestStart);
    const std::size_t length = canceller.headLength();
    struct Case {
        std::string name;
        std::vector<std::int16_t> head;
    };
    // Speech from sample 0, silence, a head shorter than the sound and an empty head: each must
    // come back unflagged and unchanged.
    const Case cases[] = {
        {"speech from the start", toSamples(speech(length, 0))},
        {"silence", std::vector<std::int16_t>(length, 0)},
        {"shorter than the sound", toSamples(speech(100, 0))},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> head = c.head;
        EXPECT_FALSE(canceller.cancel(head).heard);
        EXPECT_EQ(head, c.head);
    }
}

} // namespace
} // namespace quillsay::audio
