#pragma once

#include <QColor>
#include <QRectF>

#include <functional>
#include <vector>

namespace quillsay {

enum class WaveformRenderMode { reactive, scrolling, travelingWave };

struct WaveformConfiguration {
    QColor barColor;
    double barSpacing = 0.55;
    double cornerRadius = 1.0;
    double minBarHeight = 0.02;
    double maxBarHeight = 0.72;
    double silenceThreshold = 0.02;
    double flatLineHeight = 2.0;
    double sensitivityFactor = 2.4;
    double powerFactor = 0.65;
    int numberOfBars = 100;
    double height = 48;
    WaveformRenderMode renderMode = WaveformRenderMode::reactive;

    // The two rows of the recording panel: the live level, and the wave while the text is polished.
    static WaveformConfiguration recording(const QColor& barColor);
    static WaveformConfiguration processing(const QColor& barColor);
};

// One bar as drawn: its rectangle and its corner radius, in points.
struct WaveformBar {
    QRectF rect;
    double cornerRadius = 0;
};

// The waveform's state and arithmetic, apart from any drawing, so that it can be checked exactly.
// One model belongs to one view for the view's whole life.
class WaveformModel {
public:
    // Uniform draws in [low, high]; the default uses the system's secure generator.
    using RandomSource = std::function<double(double low, double high)>;

    explicit WaveformModel(WaveformConfiguration configuration, RandomSource random = {});

    const WaveformConfiguration& configuration() const { return m_configuration; }

    // Fills the private state on the first appearance; a later appearance keeps it.
    void appear();
    // A new input level (clamped to 0…1).
    void levelChanged(double audioLevel);
    // The 60 Hz smoothing step, with the level the view currently holds.
    void tick(double audioLevel);
    // The bars of one frame in a W × H surface at time t (seconds; only differences matter).
    // The callback receives each bar in order; nothing is allocated per frame.
    void forEachBar(double width, double height, double t, const std::function<void(const WaveformBar&)>& draw) const;
    double barHeight(int index, double height, double t) const;

    double smoothedLevel() const { return m_smoothedLevel; }
    const std::vector<double>& levels() const { return m_levels; }
    const std::vector<double>& bellWeights() const { return m_bellWeights; }
    const std::vector<double>& breathePhases() const { return m_breathePhases; }
    const std::vector<double>& breatheSpeeds() const { return m_breatheSpeeds; }

private:
    WaveformConfiguration m_configuration;
    RandomSource m_random;
    std::vector<double> m_levels;
    std::vector<double> m_bellWeights;
    std::vector<double> m_breathePhases;
    std::vector<double> m_breatheSpeeds;
    double m_smoothedLevel = 0;
};

} // namespace quillsay
