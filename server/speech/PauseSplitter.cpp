#include "speech/PauseSplitter.h"

#include <algorithm>
#include <cmath>

namespace quillsay::server {
namespace {

constexpr std::size_t kFrameSamples = 160; // 10 ms at 16 kHz
constexpr double kFramesPerSecond = 100;
// Speech stands at least this far above the background; a quiet frame is this close to it, or
// this far below the loudest sound (compressed audio leaves a little noise in every pause).
constexpr double kSpeechAboveBackgroundDb = 12;
constexpr double kQuietAboveBackgroundDb = 6;
constexpr double kQuietBelowSpeechDb = 30;
constexpr double kLoudBelowSpeechDb = 20;
// A stretch needs this much speech-like sound (100 ms) to be worth recognising.
constexpr std::size_t kMinimumSpeechFrames = 10;

// Speech carries much of its energy above a few hundred hertz; rumble, hum and audio recorded at a
// very low rate carry next to none there. The share is measured with the sample-to-sample
// difference, which passes 1 kHz at -8 dB, 200 Hz at -22 dB and 50 Hz at -34 dB.
constexpr double kSpeechBandShareDb = -28;

struct FrameLevels {
    std::vector<double> level;  // dB over the frame
    std::vector<bool> speechBand; // enough of the energy above the lowest frequencies
};

FrameLevels frameLevels(std::span<const std::int16_t> samples)
{
    FrameLevels frames;
    frames.level.reserve(samples.size() / kFrameSamples + 1);
    frames.speechBand.reserve(samples.size() / kFrameSamples + 1);
    for (std::size_t start = 0; start < samples.size(); start += kFrameSamples) {
        const std::size_t end = std::min(samples.size(), start + kFrameSamples);
        double energy = 0;
        double changes = 0;
        for (std::size_t i = start; i < end; ++i) {
            energy += static_cast<double>(samples[i]) * samples[i];
            const double change = i > 0 ? static_cast<double>(samples[i]) - samples[i - 1] : 0.0;
            changes += change * change;
        }
        frames.level.push_back(10 * std::log10(energy / static_cast<double>(end - start) + 1));
        frames.speechBand.push_back(10 * std::log10((changes + 1) / (energy + 1)) >= kSpeechBandShareDb);
    }
    return frames;
}

double percentile(std::vector<double> values, double fraction)
{
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

} // namespace

std::vector<AudioStretch> splitAtPauses(std::span<const std::int16_t> samples, const PauseSplitting& splitting)
{
    const FrameLevels frames = frameLevels(samples);
    const std::vector<double>& levels = frames.level;
    if (levels.empty())
        return {};
    const double background = percentile(levels, 0.1);
    const double speech = percentile(levels, 0.95);
    const double quiet = std::max(background + kQuietAboveBackgroundDb, speech - kQuietBelowSpeechDb);
    const double loud = std::max(background + kSpeechAboveBackgroundDb, speech - kLoudBelowSpeechDb);

    const auto inFrames = [](double seconds) { return static_cast<std::size_t>(seconds * kFramesPerSecond); };
    const std::size_t minimum = inFrames(splitting.minimumSeconds);
    const std::size_t maximum = std::max<std::size_t>(minimum + 1, inFrames(splitting.maximumSeconds));
    const std::size_t pause = std::max<std::size_t>(1, inFrames(splitting.pauseSeconds));

    // Cut points in frames: the middle of every pause once a stretch is long enough, or the
    // quietest frame of the last quarter when a stretch runs too long without one.
    std::vector<std::size_t> cuts{0};
    std::size_t quietRun = 0;
    for (std::size_t frame = 0; frame < levels.size(); ++frame) {
        quietRun = levels[frame] < quiet ? quietRun + 1 : 0;
        const std::size_t length = frame + 1 - cuts.back();
        if (quietRun >= pause && length >= minimum && (frame + 1 == levels.size() || levels[frame + 1] >= quiet)) {
            cuts.push_back(frame + 1 - quietRun / 2);
            quietRun = 0;
        } else if (length >= maximum) {
            const auto from = levels.begin() + static_cast<std::ptrdiff_t>(cuts.back() + maximum * 3 / 4);
            const auto to = levels.begin() + static_cast<std::ptrdiff_t>(frame + 1);
            cuts.push_back(static_cast<std::size_t>(std::min_element(from, to) - levels.begin()));
            quietRun = 0;
        }
    }
    cuts.push_back(levels.size());

    std::vector<AudioStretch> stretches;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (cuts[i + 1] <= cuts[i])
            continue;
        // A stretch goes to the recogniser when some of it sounds like speech: loud, and not
        // only low frequencies.
        std::size_t speechLike = 0;
        for (std::size_t frame = cuts[i]; frame < cuts[i + 1]; ++frame)
            speechLike += levels[frame] >= loud && frames.speechBand[frame];
        if (speechLike < kMinimumSpeechFrames)
            continue;
        stretches.push_back({cuts[i] * kFrameSamples, std::min(samples.size(), cuts[i + 1] * kFrameSamples)});
    }
    return stretches;
}

} // namespace quillsay::server
