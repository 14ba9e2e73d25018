/*
 * Unit tests for WaveformModel's numbers: the bell weights across the bars, the random breathing
 * phases and speeds, the reactive level's instant rise and decay per tick, the scrolling history,
 * the traveling wave's bounds and the rectangles forEachBar hands out. Each model is built from
 * withMode and, where exact values matter, from fixedRandom, so breathing adds nothing at t = 0.
 * Tests call appear() before reading weights, levels or phases. Heights are always asked for a
 * 48-point tall view, so 0.72 · 48 = 34.56 is the ceiling and 2.0 the silent line.
 */
#include "views/WaveformModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quillsay {
namespace {

// Phases of 0 and speeds of 1 make the breathing term exactly 0 at t = 0.
WaveformModel::RandomSource fixedRandom(double phase, double speed)
{
    // A request whose range starts at 0 is answered with phase, any other with speed. The ranges
    // the model uses, [0, 2π] for phases and [0.8, 2.4] for speeds, tell the two requests apart.
    return [phase, speed](double low, double) { return low == 0.0 ? phase : speed; };
}

// Only the mode and bar count differ from the recording preset; every other setting stays the
// preset's.
WaveformConfiguration withMode(WaveformRenderMode mode, int bars = 100)
{
    WaveformConfiguration c = WaveformConfiguration::recording(Qt::black);
    c.renderMode = mode;
    c.numberOfBars = bars;
    return c;
}

TEST(WaveformModel, BellWeightsRiseFromTheEdgesToTheMiddle)
{
    // The expectations fit 0.4 + 0.6 · sin(π · i / (n − 1)). With 3 bars the middle gets sin(π/2)
    // = 1, giving 1.0. The last bar gets sin(π), a hair off 0 in floating point, hence
    // EXPECT_NEAR. One bar is 0.4, and zero bars give empty vectors.
    const struct {
        int bars;
        std::vector<double> expected;
    } cases[] = {
        {1, {0.4}},
        {2, {0.4, 0.4 + 0.6 * std::sin(std::numbers::pi)}},
        {3, {0.4, 1.0, 0.4 + 0.6 * std::sin(std::numbers::pi)}},
        {0, {}},
    };
    for (const auto& c : cases) {
        WaveformModel model(withMode(WaveformRenderMode::reactive, c.bars), fixedRandom(0, 1));
        model.appear();
        ASSERT_EQ(model.bellWeights().size(), c.expected.size()) << c.bars;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(model.bellWeights()[i], c.expected[i], 1e-12) << c.bars << " bars, bar " << i;
        EXPECT_EQ(model.levels(), std::vector<double>(static_cast<std::size_t>(c.bars), 0.0));
    }
    WaveformModel hundred(withMode(WaveformRenderMode::reactive), fixedRandom(0, 1));
    hundred.appear();
    EXPECT_DOUBLE_EQ(hundred.bellWeights().front(), 0.4);
    // With 100 bars, bar 50 is at sin(50π/99) ≈ 0.99987, so its weight is about 0.99992.
    EXPECT_GT(hundred.bellWeights()[50], 0.999);
}

TEST(WaveformModel, RandomPhasesAndSpeedsStayInRangeAndSurviveReappearance)
{
    // No fixedRandom here, so the model draws real random values and the test can only check their
    // ranges.
    WaveformModel model(withMode(WaveformRenderMode::reactive));
    model.appear();
    for (double phase : model.breathePhases())
        EXPECT_TRUE(phase >= 0 && phase <= 2 * std::numbers::pi) << phase;
    for (double speed : model.breatheSpeeds())
        EXPECT_TRUE(speed >= 0.8 && speed <= 2.4) << speed;
    const auto phases = model.breathePhases();
    const auto speeds = model.breatheSpeeds();
    // A second appear() must not draw new values: the same phases and speeds come back.
    model.appear();
    EXPECT_EQ(model.breathePhases(), phases);
    EXPECT_EQ(model.breatheSpeeds(), speeds);
}

TEST(WaveformModel, ReactiveLevelJumpsUpAtOnceAndFallsByTheSmoothingFactor)
{
    WaveformModel model(withMode(WaveformRenderMode::reactive), fixedRandom(0, 1));
    model.appear();
    model.levelChanged(1.7); // clamped
    EXPECT_DOUBLE_EQ(model.smoothedLevel(), 1.0);
    model.levelChanged(0.3); // a lower level does not pull it down before a tick
    EXPECT_DOUBLE_EQ(model.smoothedLevel(), 1.0);

    int ticks = 0;
    // Each tick toward 0 multiplies the level by 0.88. 0.88^30 ≈ 0.0216 is still above the 0.02
    // threshold, and 0.88^31 ≈ 0.0190 is the first value below it, so the middle bar falls to the
    // 2-point line after 31 ticks.
    while (model.barHeight(50, 48, 0) != 2.0) {
        model.tick(-0.3); // clamped to 0
        ++ticks;
        ASSERT_LT(ticks, 100);
    }
    EXPECT_EQ(ticks, 31) << "below the 0.02 silence threshold after about half a second";
    EXPECT_NEAR(model.smoothedLevel(), std::pow(0.88, 31), 1e-12);

    model.levelChanged(0.5); // a spike between two ticks shows at once
    EXPECT_DOUBLE_EQ(model.smoothedLevel(), 0.5);
    EXPECT_GT(model.barHeight(50, 48, 0), 2.0);
}

TEST(WaveformModel, RecordingConfigurationHeightsMatchTheirWeights)
{
    WaveformModel model(withMode(WaveformRenderMode::reactive), fixedRandom(0, 1));
    model.appear();
    EXPECT_DOUBLE_EQ(model.barHeight(0, 48, 0), 2.0) << "silence is a 2-point line, unscaled";
    model.levelChanged(0.2);
    // 0.2^0.65 ≈ 0.351, times 2.4 times a weight near 1 times 48 gives about 40.5, which is
    // clamped to 0.72 · 48 = 34.56. The edge bar's weight of 0.4 gives about 16.2, under the
    // ceiling.
    EXPECT_NEAR(model.barHeight(50, 48, 0), 34.56, 1e-9) << "middle bars reach the ceiling";
    EXPECT_NEAR(model.barHeight(0, 48, 0), 0.4 * 2.4 * std::pow(0.2, 0.65) * 48, 1e-9);
    model.levelChanged(1.0);
    // At level 1.0 even the edge bar reaches 0.4 · 2.4 · 48 = 46.08, so every bar is clamped to
    // 34.56.
    for (int i = 0; i < 100; ++i)
        EXPECT_NEAR(model.barHeight(i, 48, 0), 34.56, 1e-9) << i;
}

TEST(WaveformModel, ScrollingKeepsTheLastNLevelsNewestOnTheRight)
{
    WaveformModel model(withMode(WaveformRenderMode::scrolling, 10), fixedRandom(0, 1));
    model.appear();
    for (int k = 1; k <= 15; ++k)
        model.levelChanged(k / 15.0);
    ASSERT_EQ(model.levels().size(), 10u);
    EXPECT_DOUBLE_EQ(model.levels().back(), 1.0);
    // 15 levels went into 10 slots, so the first 5 fell out and the oldest kept is the 6th, 6/15.
    EXPECT_DOUBLE_EQ(model.levels().front(), 6 / 15.0);
    model.tick(0);
    EXPECT_DOUBLE_EQ(model.smoothedLevel(), 0) << "the smoothing is for the reactive mode only";

    WaveformModel unseen(withMode(WaveformRenderMode::scrolling, 10), fixedRandom(0, 1));
    EXPECT_DOUBLE_EQ(unseen.barHeight(3, 48, 0), 2.0) << "drawing before the first appearance is safe";
}

TEST(WaveformModel, TravelingWaveStaysWithinItsBoundsAndIgnoresTheLevel)
{
    WaveformModel model(WaveformConfiguration::processing(Qt::black), fixedRandom(0, 1));
    model.appear();
    model.levelChanged(1.0);
    double lowest = 1e9;
    double highest = 0;
    for (double t = 0; t < 3; t += 0.05) {
        for (int i = 0; i < 100; ++i) {
            const double h = model.barHeight(i, 48, t);
            lowest = std::min(lowest, h);
            highest = std::max(highest, h);
        }
    }
    // The bounds are 0.07 · 48 = 3.36 and 0.72 · 48 = 34.56, sampled over 3 seconds in steps of
    // 0.05.
    EXPECT_GE(lowest, 0.07 * 48 - 1e-9);
    EXPECT_LE(highest, 0.72 * 48 + 1e-9);
    EXPECT_LT(lowest, 0.08 * 48) << "the trough is reached";
    EXPECT_GT(highest, 0.71 * 48) << "the crest is reached";
    // levelChanged(1.0) above left the smoothed level at 0 in this mode.
    EXPECT_DOUBLE_EQ(model.smoothedLevel(), 0);
}

TEST(WaveformModel, BarGeometryFollowsSlotSpacingAndCornerCap)
{
    WaveformModel one(withMode(WaveformRenderMode::travelingWave, 1), fixedRandom(0, 1));
    one.appear();
    std::vector<WaveformBar> bars;
    one.forEachBar(200, 48, 0, [&bars](const WaveformBar& bar) { bars.push_back(bar); });
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_DOUBLE_EQ(bars[0].rect.center().x(), 100) << "a single bar is centred";
    // With one bar the slot is the whole 200-point width, and the bar takes 0.45 of it.
    EXPECT_DOUBLE_EQ(bars[0].rect.width(), 200 * 0.45);
    EXPECT_DOUBLE_EQ(bars[0].rect.center().y(), 24);
    EXPECT_DOUBLE_EQ(bars[0].cornerRadius, std::min(bars[0].rect.height() / 2, 1.0 * 200 * 0.45));

    WaveformModel hundred(withMode(WaveformRenderMode::reactive), fixedRandom(0, 1));
    hundred.appear();
    bars.clear();
    hundred.forEachBar(300, 48, 0, [&bars](const WaveformBar& bar) { bars.push_back(bar); });
    ASSERT_EQ(bars.size(), 100u);
    // 300 points over 100 bars gives 3-point slots, so neighbours start 3 points apart.
    EXPECT_DOUBLE_EQ(bars[1].rect.x() - bars[0].rect.x(), 3);
    EXPECT_DOUBLE_EQ(bars[0].cornerRadius, 1.0) << "flat 2-point line: half its height";
    EXPECT_DOUBLE_EQ(bars[99].rect.right() + bars[0].rect.left(), 300) << "symmetric margins";

    WaveformModel none(withMode(WaveformRenderMode::reactive, 0), fixedRandom(0, 1));
    none.appear();
    int drawn = 0;
    none.forEachBar(300, 48, 0, [&drawn](const WaveformBar&) { ++drawn; });
    EXPECT_EQ(drawn, 0);
}

} // namespace
} // namespace quillsay
