/*
 * Prepares speech for playback through the test desktop's sound server. defaultSinkRate asks pactl
 * for the rate the sink runs at, and resampledFrom16k converts 16 kHz mono samples to that rate
 * with libswresample's soxr resampler, so the caller gets the rate first and passes it on. Failure
 * shows up as nullopt or an empty vector rather than an exception.
 */
#include "SpeakerPlayback.h"

#include <QProcess>
#include <QRegularExpression>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace quillsay::bench {

std::optional<int> defaultSinkRate()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sinks"), QStringLiteral("short")});
    // A pactl that is missing, fails, or takes longer than ten seconds counts as no rate.
    if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
        return std::nullopt;
    // "1	quillsay_speaker	module-null-sink.c	s16le 2ch 44100Hz	IDLE"; the default sink comes first
    // in a session with one sink.
    static const QRegularExpression rate(QStringLiteral("\\s(\\d+)Hz"));
    // Only the first "NHz" field in the whole listing is taken, so with several sinks this is the
    // rate of the first line pactl prints.
    const QRegularExpressionMatch match = rate.match(QString::fromUtf8(pactl.readAllStandardOutput()));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

std::vector<std::int16_t> resampledFrom16k(const std::vector<std::int16_t>& samples, int rate)
{
    if (rate == 16000 || samples.empty())
        return samples;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* made = nullptr;
    if (swr_alloc_set_opts2(&made, &mono, AV_SAMPLE_FMT_S16, rate, &mono, AV_SAMPLE_FMT_S16, 16000, 0, nullptr) < 0)
        return {};
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> resampler(made, [](SwrContext* context) { swr_free(&context); });
    av_opt_set(resampler.get(), "resampler", "soxr", 0);
    av_opt_set_int(resampler.get(), "precision", 28, 0);
    if (swr_init(resampler.get()) < 0)
        return {};
    // swr_get_out_samples bounds the output for this much input; the 64 extra samples leave room
    // for what the flush below drains.
    std::vector<std::int16_t> out(static_cast<std::size_t>(swr_get_out_samples(resampler.get(), static_cast<int>(samples.size()))) + 64);
    const std::uint8_t* input = reinterpret_cast<const std::uint8_t*>(samples.data());
    std::uint8_t* output = reinterpret_cast<std::uint8_t*>(out.data());
    int written = swr_convert(resampler.get(), &output, static_cast<int>(out.size()), &input, static_cast<int>(samples.size()));
    if (written < 0)
        return {};
    // What the filter still holds.
    std::uint8_t* rest = reinterpret_cast<std::uint8_t*>(out.data() + written);
    // Passing no input drains the samples the filter has held back, written after the first batch;
    // a negative return counts as nothing flushed.
    const int flushed = swr_convert(resampler.get(), &rest, static_cast<int>(out.size()) - written, nullptr, 0);
    out.resize(static_cast<std::size_t>(written + (flushed > 0 ? flushed : 0)));
    return out;
}

} // namespace quillsay::bench
