// Splitting recordings at their pauses: speech keeps all its words in bounded stretches; silence,
// hum and rumble give nothing to recognise.

#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "speech/PauseSplitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace quillsay::testing {
namespace {

using server::AudioStretch;
using server::splitAtPauses;

std::vector<std::int16_t> tone(double hertz, double seconds, double amplitude)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / 16000));
    return samples;
}

TEST(PauseSplitterTest, NothingToRecogniseInSilenceHumOrRumble)
{
    std::mt19937 random(3);
    std::normal_distribution<double> hiss(0, 3);
    std::vector<std::int16_t> faintHiss(16000 * 30);
    for (auto& sample : faintHiss)
        sample = static_cast<std::int16_t>(hiss(random));
    const std::pair<const char*, std::vector<std::int16_t>> cases[] = {
        {"nothing", {}},
        {"digital silence", std::vector<std::int16_t>(16000 * 30, 0)},
        {"faint hiss", faintHiss},
        {"50 Hz hum", tone(50, 30, 20000)},
        {"rumble that comes and goes", [] {
             auto samples = tone(40, 30, 25000);
             for (std::size_t i = 0; i < samples.size(); ++i)
                 if ((i / 16000) % 2 == 0)
                     samples[i] = 0;
             return samples;
         }()},
    };
    for (const auto& [name, samples] : cases)
        EXPECT_TRUE(splitAtPauses(samples).empty()) << name;
}

TEST(PauseSplitterTest, SpeechIsCutOnlyInPausesAndKeepsEveryWord)
{
    TemporaryFolder folder;
    std::vector<std::int16_t> speech;
    for (int i = 0; i < 6; ++i) {
        const auto sentence = fliteSpeech("please send me your notes before friday so that i can prepare the summary", folder.path());
        speech.insert(speech.end(), sentence.begin(), sentence.end());
    }
    const std::vector<AudioStretch> stretches = splitAtPauses(speech, {.minimumSeconds = 4, .maximumSeconds = 8, .pauseSeconds = 0.3});
    ASSERT_GE(stretches.size(), 2u);
    std::size_t covered = 0;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        EXPECT_LE(stretches[i].end - stretches[i].begin, 8u * 16000 + 160) << i;
        if (i > 0) {
            EXPECT_GE(stretches[i].begin, stretches[i - 1].end) << "in order, not overlapping";
        }
        covered += stretches[i].end - stretches[i].begin;
        // A cut falls where the voice is quiet, not inside a word.
        for (const std::size_t cut : {stretches[i].begin, stretches[i].end}) {
            if (cut == 0 || cut >= speech.size())
                continue;
            double energy = 0;
            for (std::size_t k = cut - std::min<std::size_t>(cut, 80); k < std::min(speech.size(), cut + 80); ++k)
                energy += static_cast<double>(speech[k]) * speech[k];
            EXPECT_LT(std::sqrt(energy / 160), 500) << "cut at " << cut;
        }
    }
    EXPECT_GT(static_cast<double>(covered), 0.9 * static_cast<double>(speech.size())) << "pauses stay, nothing spoken is left out";
}

} // namespace
} // namespace quillsay::testing
