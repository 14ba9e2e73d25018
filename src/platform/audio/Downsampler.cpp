/*
 * Wraps one libswresample context set up for mono 16-bit audio at a fixed input and output rate.
 * convert and flush fill the same m_output vector, so the reference either returns is valid only
 * until the next call. flush passes a null input, which makes swr_convert drain the filter.
 */
#include "platform/audio/Downsampler.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quillsay::audio {

std::unique_ptr<Downsampler> Downsampler::create(int inputRate, int outputRate)
{
    if (inputRate <= 0 || outputRate <= 0)
        return nullptr;
    SwrContext* context = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_S16, outputRate, &mono, AV_SAMPLE_FMT_S16, inputRate, 0,
                            nullptr) < 0)
        return nullptr;
    // A longer filter than the default: a cleaner cut below the new Nyquist frequency.
    av_opt_set_int(context, "filter_size", 64, 0);
    if (swr_init(context) < 0) {
        swr_free(&context);
        return nullptr;
    }
    return std::unique_ptr<Downsampler>(new Downsampler(context));
}

Downsampler::~Downsampler()
{
    swr_free(&m_context);
}

const std::vector<std::int16_t>& Downsampler::convert(const std::int16_t* samples, std::size_t count)
{
    // swr_get_out_samples bounds what this input plus the filter's held samples can yield: 480
    // samples from 48 kHz to 16 kHz give about 160. The vector is sized to that bound, then cut to
    // what was actually made.
    const int room = swr_get_out_samples(m_context, static_cast<int>(count));
    m_output.resize(static_cast<std::size_t>(std::max(room, 0)));
    auto* out = reinterpret_cast<std::uint8_t*>(m_output.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(samples);
    const int made = swr_convert(m_context, &out, room, samples ? &in : nullptr, static_cast<int>(count));
    m_output.resize(static_cast<std::size_t>(std::max(made, 0)));
    return m_output;
}

const std::vector<std::int16_t>& Downsampler::flush()
{
    return convert(nullptr, 0);
}

} // namespace quillsay::audio
