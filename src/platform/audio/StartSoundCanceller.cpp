#include "platform/audio/StartSoundCanceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <utility>

namespace quillsay::audio {
namespace {

// The coarse search runs on every fourth sample (the sound lies below 2 kHz), the fine one on
// every sample around the coarse answer.
constexpr std::size_t coarseStep = 4;
constexpr std::size_t fineReach = 2 * coarseStep;
// Taps of the fitted path from the speakers to the microphone, centred on the delay: enough for a
// delay between two samples and the sound server's resampling on the way.
constexpr int taps = 9;
constexpr int halfTaps = taps / 2;
// Below this the sound was not heard (headphones, a muted speaker, a real microphone far away).
constexpr double heardSimilarity = 0.3;
// Stretches (20 ms at 16 kHz) of which the subtraction removed most were the sound alone.
constexpr std::size_t stretch = 320;
constexpr double soundOnlyShare = 0.3;
constexpr double soundOnlyGain = 0.1;
// The paces looked at: how much faster or slower than made the sound may be heard.
constexpr double paceReach = 0.02;
constexpr double paceStep = 0.0005;
constexpr std::size_t paceDelayReach = 192;
// Pieces of the sound (40 ms) that find their own delay, within this many samples of the whole's.
constexpr std::size_t piece = 640;
constexpr std::size_t pieceReach = 24;
constexpr double pieceCorrectionShare = 0.5;

double similarityAt(const std::vector<float>& sound, const std::vector<float>& recording, std::size_t delay,
                    std::size_t step, double soundEnergy)
{
    double product = 0;
    double energy = 0;
    for (std::size_t i = 0; i < sound.size(); i += step) {
        const double sample = recording[delay + i];
        product += sound[i] * sample;
        energy += sample * sample;
    }
    if (energy <= 0 || soundEnergy <= 0)
        return 0;
    return std::abs(product) / std::sqrt(energy * soundEnergy);
}

double energyOf(const std::vector<float>& samples, std::size_t step)
{
    double energy = 0;
    for (std::size_t i = 0; i < samples.size(); i += step)
        energy += double(samples[i]) * samples[i];
    return energy;
}

// The sound played at another pace: pace 1.01 is 1 % longer. The sound lies far below the
// Nyquist frequency, so linear interpolation is close enough.
std::vector<float> atPace(const std::vector<float>& sound, double pace)
{
    std::vector<float> paced(std::size_t(double(sound.size()) * pace));
    for (std::size_t i = 0; i < paced.size(); ++i) {
        const double at = double(i) / pace;
        const auto whole = std::size_t(at);
        const double part = at - double(whole);
        const float next = whole + 1 < sound.size() ? sound[whole + 1] : 0.0f;
        paced[i] = whole < sound.size() ? float((1 - part) * sound[whole] + part * next) : 0.0f;
    }
    return paced;
}

// Solves the small symmetric system in place (Gaussian elimination with partial pivoting).
bool solve(std::array<std::array<double, taps>, taps>& matrix, std::array<double, taps>& values)
{
    for (int column = 0; column < taps; ++column) {
        int pivot = column;
        for (int row = column + 1; row < taps; ++row) {
            if (std::abs(matrix[row][column]) > std::abs(matrix[pivot][column]))
                pivot = row;
        }
        if (std::abs(matrix[pivot][column]) < 1e-12)
            return false;
        std::swap(matrix[pivot], matrix[column]);
        std::swap(values[pivot], values[column]);
        for (int row = column + 1; row < taps; ++row) {
            const double factor = matrix[row][column] / matrix[column][column];
            for (int k = column; k < taps; ++k)
                matrix[row][k] -= factor * matrix[column][k];
            values[row] -= factor * values[column];
        }
    }
    for (int row = taps - 1; row >= 0; --row) {
        double sum = values[row];
        for (int k = row + 1; k < taps; ++k)
            sum -= matrix[row][k] * values[k];
        values[row] = sum / matrix[row][row];
    }
    return true;
}

} // namespace

StartSoundCanceller::StartSoundCanceller(std::vector<std::int16_t> sound, std::size_t latestStart)
    : m_sound(sound.begin(), sound.end()), m_latestStart(latestStart)
{
}

std::size_t StartSoundCanceller::headLength() const
{
    return m_latestStart + m_sound.size() + fineReach + halfTaps;
}

StartSoundCanceller::Outcome StartSoundCanceller::cancel(std::vector<std::int16_t>& head) const
{
    Outcome outcome;
    if (m_sound.empty() || head.size() < m_sound.size() + halfTaps)
        return outcome;
    const std::vector<float> recording(head.begin(), head.end());

    // Where the sound is, first at its own pace.
    const auto search = [&](const std::vector<float>& sound, std::size_t from, std::size_t to, std::size_t step,
                            std::size_t every) {
        const double energy = energyOf(sound, every);
        std::pair<std::size_t, double> found{from, -1.0};
        to = std::min(to, head.size() - std::min(head.size(), sound.size()));
        for (std::size_t delay = from; delay <= to; delay += step) {
            const double similarity = similarityAt(sound, recording, delay, every, energy);
            if (similarity > found.second)
                found = {delay, similarity};
        }
        return found;
    };
    auto [best, similarity] = search(m_sound, 0, m_latestStart, coarseStep, coarseStep);
    std::tie(best, similarity) = search(m_sound, best > fineReach ? best - fineReach : 0, best + fineReach, 1, 1);
    outcome.delay = best;
    outcome.similarity = similarity;
    if (similarity < heardSimilarity)
        return outcome;
    outcome.heard = true;

    // The sound server's playback and capture clocks need not agree (a virtual microphone on a
    // sink's monitor was seen 0.7 % fast): the sound may arrive a little faster or slower than it
    // was made. Its pace is found the same way, near the delay found at its own pace.
    std::vector<float> heard = m_sound;
    double bestPace = 1.0;
    const auto tryPaces = [&](double lowest, double highest, double step, std::size_t delayReach, std::size_t every) {
        const std::size_t around = best;
        for (double pace = lowest; pace <= highest + step / 2; pace += step) {
            std::vector<float> paced = atPace(m_sound, pace);
            const std::size_t from = around > delayReach ? around - delayReach : 0;
            const auto [delay, atThisPace] = search(paced, from, around + delayReach, 1, every);
            if (atThisPace > similarity) {
                similarity = atThisPace;
                best = delay;
                bestPace = pace;
                heard = std::move(paced);
            }
        }
    };
    tryPaces(1.0 - paceReach, 1.0 + paceReach, paceStep, paceDelayReach, coarseStep);
    // Finer, for the sound's end: an error of a twentieth of a percent is a sample and a half there.
    tryPaces(bestPace - paceStep, bestPace + paceStep, paceStep / 10, fineReach, 1);
    std::tie(best, similarity) = search(heard, best > fineReach ? best - fineReach : 0, best + fineReach, 1, 1);
    outcome.delay = best;
    outcome.similarity = std::max(outcome.similarity, similarity);
    const std::size_t length = heard.size();

    // The sound as the microphone heard it: recording[n] ≈ Σ path[j] · sound[n − delay − j + halfTaps],
    // the path fitted by least squares, first over the whole sound, then piece by piece over what
    // the whole left, for what the pace does not explain (a few samples dropped or repeated on the
    // way). A piece takes a correction only when it explains most of what is left there: where
    // words were spoken over the sound, what is left is the words, and they stay.
    const long begin = std::max(0L, long(best) - long(pieceReach) - halfTaps);
    const long end = std::min(long(head.size()), long(best + length + pieceReach) + halfTaps);
    std::vector<double> left(recording.begin() + begin, recording.begin() + end);
    const auto leftAt = [&](long n) -> double { return n >= begin && n < end ? left[n - begin] : 0.0; };
    // Fits the sound's samples [from, to) at delay to what is left and says which share of it the
    // fit explains; with apply, takes the fitted sound off.
    const auto fit = [&](std::size_t from, std::size_t to, long delay, bool apply) -> double {
        const auto soundAt = [&](long index) -> double {
            return index >= long(from) && index < long(to) ? heard[std::size_t(index)] : 0.0;
        };
        const long first = std::max(begin, delay + long(from) - halfTaps);
        const long last = std::min(end, delay + long(to) + halfTaps);
        std::array<std::array<double, taps>, taps> normal{};
        std::array<double, taps> path{};
        double energy = 0;
        for (long n = first; n < last; ++n) {
            std::array<double, taps> column;
            for (int j = 0; j < taps; ++j)
                column[j] = soundAt(n - delay - j + halfTaps);
            const double value = leftAt(n);
            energy += value * value;
            for (int a = 0; a < taps; ++a) {
                path[a] += column[a] * value;
                for (int b = 0; b < taps; ++b)
                    normal[a][b] += column[a] * column[b];
            }
        }
        const std::array<double, taps> projection = path;
        // A touch of ridge keeps the fit steady when the sound has little energy at some frequency.
        const double ridge = 1e-6 * normal[halfTaps][halfTaps];
        for (int a = 0; a < taps; ++a)
            normal[a][a] += ridge;
        if (energy <= 0 || !solve(normal, path))
            return 0.0;
        double explained = 0;
        for (int a = 0; a < taps; ++a)
            explained += path[a] * projection[a];
        if (!apply)
            return explained / energy;
        for (long n = first; n < last; ++n) {
            double heard = 0;
            for (int j = 0; j < taps; ++j)
                heard += path[j] * soundAt(n - delay - j + halfTaps);
            left[n - begin] -= heard;
        }
        return explained / energy;
    };
    fit(0, length, long(best), true);
    for (std::size_t from = 0; from < length; from += piece) {
        const std::size_t to = std::min(length, from + piece);
        long delay = long(best);
        double most = 0;
        for (long shift = -long(pieceReach); shift <= long(pieceReach); shift += halfTaps) {
            const double share = fit(from, to, long(best) + shift, false);
            if (share > most) {
                most = share;
                delay = long(best) + shift;
            }
        }
        if (most >= pieceCorrectionShare)
            fit(from, to, delay, true);
    }

    double before = 0;
    double after = 0;
    for (std::size_t start = 0; start < left.size(); start += stretch) {
        const std::size_t stop = std::min(left.size(), start + stretch);
        double original = 0;
        double remaining = 0;
        for (std::size_t i = start; i < stop; ++i) {
            original += double(recording[begin + long(i)]) * recording[begin + long(i)];
            remaining += left[i] * left[i];
        }
        if (remaining < soundOnlyShare * original) {
            for (std::size_t i = start; i < stop; ++i)
                left[i] *= soundOnlyGain;
            remaining *= double(soundOnlyGain) * soundOnlyGain;
        }
        before += original;
        after += remaining;
    }
    for (long n = begin; n < end; ++n)
        head[std::size_t(n)] = std::int16_t(std::lround(std::clamp(left[n - begin], -32768.0, 32767.0)));
    outcome.removedDecibels = after > 0 ? 10 * std::log10(before / after) : 120;
    return outcome;
}

} // namespace quillsay::audio
