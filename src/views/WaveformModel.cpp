/*
 * Computes bar heights for a waveform in three modes. Reactive bars follow one smoothed level,
 * scrolling bars show a history of levels, and the travelling wave ignores input. appear() fills
 * the per-bar bell weights, the random breathing phases and speeds, and the zeroed level history;
 * until it runs, barHeight() uses fallback values. forEachBar() lays the heights out as vertically
 * centred rectangles.
 */
#include "views/WaveformModel.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillsay {
namespace {

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// Used when no other random source is given.
double secureUniform(double low, double high)
{
    // generateDouble() is in [0, 1); the closed upper end is a measure-zero difference.
    return low + (high - low) * QRandomGenerator::system()->generateDouble();
}

} // namespace

WaveformConfiguration WaveformConfiguration::recording(const QColor& barColor)
{
    WaveformConfiguration c;
    c.barColor = barColor;
    return c;
}

WaveformConfiguration WaveformConfiguration::processing(const QColor& barColor)
{
    WaveformConfiguration c = recording(barColor);
    // Travelling-wave bars move between 0.07 and 0.72 of the height.
    c.minBarHeight = 0.07;
    c.silenceThreshold = 0.0;
    c.renderMode = WaveformRenderMode::travelingWave;
    return c;
}

WaveformModel::WaveformModel(WaveformConfiguration configuration, RandomSource random)
    : m_configuration(std::move(configuration)), m_random(random ? std::move(random) : RandomSource(secureUniform))
{
}

void WaveformModel::appear()
{
    const int n = std::max(m_configuration.numberOfBars, 0);
    if (m_bellWeights.empty()) {
        // Weights rise along half a sine from 0.4 at the ends to 1.0 in the middle: with 100 bars,
        // span 99 gives 0.4 for bar 0 and about 1.0 for bars 49 and 50. max(n, 2) keeps the
        // divisor non-zero when there is a single bar.
        const double span = std::max(n, 2) - 1;
        for (int i = 0; i < n; ++i)
            m_bellWeights.push_back(0.4 + 0.6 * std::sin(std::numbers::pi * i / span));
    }
    // Each vector is filled only while it is empty, so a view that appears again keeps its phases,
    // speeds and level history.
    if (m_breathePhases.empty()) {
        for (int i = 0; i < n; ++i)
            m_breathePhases.push_back(m_random(0.0, 2 * std::numbers::pi));
    }
    if (m_breatheSpeeds.empty()) {
        for (int i = 0; i < n; ++i)
            m_breatheSpeeds.push_back(m_random(0.8, 2.4));
    }
    if (m_levels.empty())
        m_levels.assign(static_cast<std::size_t>(n), 0.0);
}

void WaveformModel::levelChanged(double audioLevel)
{
    const double c = clamp01(audioLevel);
    switch (m_configuration.renderMode) {
    case WaveformRenderMode::reactive:
        // Instant attack: a peak between two ticks is shown at once.
        m_smoothedLevel = std::max(m_smoothedLevel, c);
        break;
    case WaveformRenderMode::scrolling:
        // The history is capped at numberOfBars by dropping the oldest level, so bar i shows the
        // i-th oldest kept level.
        if (!m_levels.empty() && m_levels.size() >= static_cast<std::size_t>(m_configuration.numberOfBars))
            m_levels.erase(m_levels.begin());
        m_levels.push_back(c);
        break;
    case WaveformRenderMode::travelingWave:
        break;
    }
}

void WaveformModel::tick(double audioLevel)
{
    if (m_configuration.renderMode == WaveformRenderMode::reactive)
        m_smoothedLevel = 0.12 * clamp01(audioLevel) + 0.88 * m_smoothedLevel;
}

double WaveformModel::barHeight(int i, double height, double t) const
{
    const WaveformConfiguration& c = m_configuration;
    const int n = c.numberOfBars;
    if (c.renderMode == WaveformRenderMode::travelingWave) {
        // u runs from 0 to 1 across the bars, s is a sine that shifts with time, and e eases s
        // with a cosine, so the heights glide between the minimum and maximum fractions of the
        // height.
        const double u = static_cast<double>(i) / (std::max(n, 2) - 1);
        const double s = (std::sin(2 * std::numbers::pi * u - 2.6 * t) + 1) / 2;
        const double e = 0.5 - 0.5 * std::cos(std::numbers::pi * s);
        return (c.minBarHeight + (c.maxBarHeight - c.minBarHeight) * e) * height;
    }
    // Falls back to a default when a per-bar vector is shorter than the bar index, for example
    // before appear().
    const auto at = [i](const std::vector<double>& list, double fallback) {
        return static_cast<std::size_t>(i) < list.size() ? list[static_cast<std::size_t>(i)] : fallback;
    };
    const double base = c.renderMode == WaveformRenderMode::reactive ? m_smoothedLevel : at(m_levels, 0.0);
    if (base < c.silenceThreshold)
        return c.flatLineHeight;
    const double breath = 0.15 * std::sin(at(m_breathePhases, 0.0) + at(m_breatheSpeeds, 1.5) * t * 2.8);
    // Example: base 0.5 gives 0.5^0.65 ≈ 0.637, and times 2.4 that is ≈ 1.53. For a middle bar,
    // even with breathing of ±0.15, the result clamps to 0.72 of the height.
    const double raw = breath + at(m_bellWeights, 1.0) * (c.sensitivityFactor * std::pow(base, c.powerFactor));
    return std::min(std::max(raw, c.minBarHeight), c.maxBarHeight) * height;
}

void WaveformModel::forEachBar(double width, double height, double t,
                               const std::function<void(const WaveformBar&)>& draw) const
{
    const int n = m_configuration.numberOfBars;
    if (n <= 0)
        return;
    // Example: width 300 and 100 bars give slots 3 wide and bars 1.35 wide, offset by 0.825. The
    // corner radius is capped at 1.35 or at half the bar's height.
    const double slot = width / n;
    const double barWidth = slot * (1 - m_configuration.barSpacing);
    const double xOffset = (slot - barWidth) / 2;
    const double radiusCap = m_configuration.cornerRadius * barWidth;
    for (int i = 0; i < n; ++i) {
        const double h = barHeight(i, height, t);
        draw({QRectF(xOffset + slot * i, (height - h) / 2, barWidth, h), std::min(h / 2, radiusCap)});
    }
}

} // namespace quillsay
