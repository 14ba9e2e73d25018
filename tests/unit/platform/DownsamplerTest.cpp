// The microphone's samples brought to the recording's rate: speech-band tones keep their level
// and length, tones above the new Nyquist frequency are taken out instead of folding back into
// the speech band, and the samples the filter held back come out at the end.

#include "platform/audio/Downsampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quillsay::audio {
namespace {

std::vector<std::int16_t> tone(double hertz, int rate, double seconds)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * hertz * double(i) / rate));
    return samples;
}

double rms(const std::vector<std::int16_t>& samples, std::size_t skip)
{
    double sum = 0;
    for (std::size_t i = skip; i + skip < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(samples.size() - 2 * skip));
}

TEST(Downsampler, KeepsTheSpeechBandAndTakesOutWhatWouldFoldIntoIt)
{
    struct Case {
        int inputRate;
        double hertz;
        bool kept;
    };
    const Case cases[] = {{48000, 1000, true}, {44100, 3000, true}, {48000, 7000, true},
                          {48000, 10000, false}, {44100, 12000, false}, {96000, 20000, false}};
    for (const Case& c : cases) {
        auto downsampler = Downsampler::create(c.inputRate, 16000);
        ASSERT_TRUE(downsampler);
        const std::vector<std::int16_t> input = tone(c.hertz, c.inputRate, 1.0);
        // Fed in pieces of 5 ms, as the sound server hands them over.
        std::vector<std::int16_t> output;
        const std::size_t piece = static_cast<std::size_t>(c.inputRate / 200);
        for (std::size_t at = 0; at < input.size(); at += piece) {
            const auto& converted = downsampler->convert(input.data() + at, std::min(piece, input.size() - at));
            output.insert(output.end(), converted.begin(), converted.end());
        }
        const auto& rest = downsampler->flush();
        output.insert(output.end(), rest.begin(), rest.end());

        EXPECT_NEAR(double(output.size()), 16000.0, 2.0) << c.inputRate << " Hz input, " << c.hertz << " Hz tone";
        const double level = rms(output, 400) / (10000 / std::sqrt(2.0));
        if (c.kept)
            EXPECT_NEAR(level, 1.0, 0.05) << c.hertz << " Hz from " << c.inputRate;
        else
            EXPECT_LT(level, 0.01) << c.hertz << " Hz from " << c.inputRate << " folded into the speech band";
    }
}

} // namespace
} // namespace quillsay::audio
