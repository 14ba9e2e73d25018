/*
 * Decodes an uploaded recording held in memory into 16 kHz mono 16-bit samples, or into a
 * rejection that says why not. decodeRecording makes one Decoder. Its run opens the bytes through
 * a custom FFmpeg I/O context (readPacket and seekTo over a MemoryReader), picks the best audio
 * stream, and opens its codec and a resampler. It then decodes every packet and appends the
 * resampled samples. Each step stops with an AudioRejected on failure, and the length limit is
 * checked once from the container's declared duration and again after every converted block.
 */
#include "speech/AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace quillsay::server {
namespace {

// The recorder writes MP4 (M4A); WAV and Ogg are accepted for hand-made test files. Limiting the
// demuxers keeps FFmpeg's large parser surface away from uploads.
constexpr const char* kAcceptedFormats = "mov,mp4,m4a,3gp,3g2,mj2,wav,ogg";
constexpr const char* kAcceptedCodecs = "aac,pcm_s16le,pcm_f32le,vorbis,opus,flac,mp3";
constexpr std::size_t kIoBufferSize = 32 * 1024;

// The upload's bytes and the read position, shared by readPacket and seekTo through FFmpeg's
// opaque pointer. position stays between 0 and bytes.size().
struct MemoryReader {
    std::string_view bytes;
    std::size_t position = 0;
};

// Copies at most size bytes and advances the position, returning AVERROR_EOF once every byte is
// handed out. A 40960-byte upload read through the 32 KiB buffer gives 32768 bytes, then 8192,
// then EOF.
int readPacket(void* opaque, std::uint8_t* buffer, int size)
{
    auto* reader = static_cast<MemoryReader*>(opaque);
    const std::size_t left = reader->bytes.size() - reader->position;
    if (left == 0)
        return AVERROR_EOF;
    const std::size_t count = std::min(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, reader->bytes.data() + reader->position, count);
    reader->position += count;
    return static_cast<int>(count);
}

// AVSEEK_SIZE asks for the total length rather than a move. The AVSEEK_FORCE bit is masked off,
// and a target outside 0..size is refused without moving. With 1000 bytes, SEEK_END with offset
// -100 lands at 900, while offset 1 gives EINVAL.
std::int64_t seekTo(void* opaque, std::int64_t offset, int whence)
{
    auto* reader = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<std::int64_t>(reader->bytes.size());
    if (whence == AVSEEK_SIZE)
        return size;
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = static_cast<std::int64_t>(reader->position) + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0 || target > size)
        return AVERROR(EINVAL);
    reader->position = static_cast<std::size_t>(target);
    return target;
}

// FFmpeg may swap the I/O buffer for another while reading, so the buffer freed is the context's
// current one, not the one given to avio_alloc_context.
struct IoContextDeleter {
    void operator()(AVIOContext* io) const
    {
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

AudioRejected invalid(std::string detail)
{
    return {AudioRejected::Reason::Invalid, std::move(detail)};
}

// Seconds are truncated for the message: 61.8 s against 60 allowed reads as 61 s and 60 s.
AudioRejected tooLong(double seconds, double maxSeconds)
{
    return {AudioRejected::Reason::TooLong,
            "the recording lasts " + std::to_string(static_cast<long>(seconds)) + " s, more than the " +
                std::to_string(static_cast<long>(maxSeconds)) + " s allowed"};
}

class Decoder {
public:
    Decoder(std::string_view bytes, double maxSeconds) : m_reader{bytes, 0}, m_maxSeconds(maxSeconds) {}

    AudioDecoding run()
    {
        if (auto refused = open())
            return *refused;
        if (auto refused = decodeAll())
            return *refused;
        if (m_audio.samples.empty())
            return invalid("the recording holds no audio");
        return std::move(m_audio);
    }

private:
    std::optional<AudioRejected> open()
    {
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
        if (!buffer)
            return invalid("out of memory");
        // With no write flag and no write callback, the context only reads. When allocation fails,
        // the buffer still belongs to the caller and is freed here.
        m_io.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &m_reader, readPacket, nullptr, seekTo));
        if (!m_io) {
            av_free(buffer);
            return invalid("out of memory");
        }
        AVFormatContext* format = avformat_alloc_context();
        if (!format)
            return invalid("out of memory");
        format->pb = m_io.get();
        // Marks the I/O as the caller's, so avformat_close_input leaves m_io for its own deleter.
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", kAcceptedFormats, 0);
        av_dict_set(&options, "codec_whitelist", kAcceptedCodecs, 0);
        const int opened = avformat_open_input(&format, nullptr, nullptr, &options);
        av_dict_free(&options);
        // On failure avformat_open_input frees the context itself, which is why format goes into
        // m_format only after it succeeds.
        if (opened < 0)
            return invalid("not a recognised audio container");
        m_format.reset(format);
        if (avformat_find_stream_info(m_format.get(), nullptr) < 0)
            return invalid("the container's streams cannot be read");

        const AVCodec* codec = nullptr;
        m_stream = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (m_stream < 0 || !codec)
            return invalid("no audio stream");
        const AVStream* stream = m_format->streams[m_stream];
        // True only for AAC from a demuxer whose name contains "mp4"; the WAV and Ogg demuxers
        // give false.
        m_audio.aacInMp4 = codec->id == AV_CODEC_ID_AAC && std::strstr(m_format->iformat->name, "mp4") != nullptr;
        if (stream->duration != AV_NOPTS_VALUE) {
            // The declared length in seconds: a duration of 2,880,000 in a 1/48000 time base is 60
            // s. A container with no duration skips this check and relies on the one made while
            // decoding.
            const double declared = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
            if (declared > m_maxSeconds)
                return tooLong(declared, m_maxSeconds);
        }

        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec || avcodec_parameters_to_context(m_codec.get(), stream->codecpar) < 0)
            return invalid("unusable codec parameters");
        m_codec->pkt_timebase = stream->time_base;
        if (avcodec_open2(m_codec.get(), codec, nullptr) < 0)
            return invalid("the audio codec cannot be opened");
        // A zero rate or channel count would give the resampler below no input format to convert
        // from.
        if (m_codec->sample_rate <= 0 || m_codec->ch_layout.nb_channels <= 0)
            return invalid("the audio stream has no sample rate or channels");

        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* resampler = nullptr;
        if (swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_S16, kRecognitionSampleRate, &m_codec->ch_layout,
                                m_codec->sample_fmt, m_codec->sample_rate, 0, nullptr) < 0 ||
            swr_init(resampler) < 0) {
            swr_free(&resampler);
            return invalid("the audio cannot be resampled");
        }
        m_resampler.reset(resampler);
        return std::nullopt;
    }

    std::optional<AudioRejected> decodeAll()
    {
        // One packet and one frame are reused for the whole stream; each is unreferenced after use
        // so its buffers do not pile up.
        std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
        if (!packet || !frame)
            return invalid("out of memory");
        for (;;) {
            const int read = av_read_frame(m_format.get(), packet.get());
            if (read == AVERROR_EOF)
                break;
            if (read < 0)
                return invalid("the recording is damaged or cut short");
            if (packet->stream_index != m_stream) {
                av_packet_unref(packet.get());
                continue;
            }
            const int sent = avcodec_send_packet(m_codec.get(), packet.get());
            av_packet_unref(packet.get());
            if (sent < 0)
                return invalid("the audio does not decode");
            if (auto refused = receiveFrames(frame.get()))
                return refused;
        }
        // A null packet puts the decoder into draining, so the receive that follows collects the
        // frames it still held. convert(nullptr) then empties the resampler's own delay.
        avcodec_send_packet(m_codec.get(), nullptr);
        if (auto refused = receiveFrames(frame.get()))
            return refused;
        return convert(nullptr);
    }

    std::optional<AudioRejected> receiveFrames(AVFrame* frame)
    {
        for (;;) {
            const int received = avcodec_receive_frame(m_codec.get(), frame);
            // EAGAIN means the decoder wants another packet, and EOF means draining is complete;
            // neither is an error.
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return std::nullopt;
            if (received < 0)
                return invalid("the audio does not decode");
            auto refused = convert(frame);
            av_frame_unref(frame);
            if (refused)
                return refused;
        }
    }

    // Resamples one decoded frame, or drains the resampler when frame is null.
    std::optional<AudioRejected> convert(const AVFrame* frame)
    {
        const int inputSamples = frame ? frame->nb_samples : 0;
        // This is an upper bound on the output for these input samples plus what the resampler
        // still buffers. The vector grows by that much, then shrinks to the count swr_convert
        // wrote. For 1024 samples at 44.1 kHz, that is about 372 plus the buffered remainder.
        const int capacity = swr_get_out_samples(m_resampler.get(), inputSamples);
        if (capacity < 0)
            return invalid("the audio cannot be resampled");
        const std::size_t offset = m_audio.samples.size();
        m_audio.samples.resize(offset + static_cast<std::size_t>(capacity));
        auto* output = reinterpret_cast<std::uint8_t*>(m_audio.samples.data() + offset);
        const int converted =
            swr_convert(m_resampler.get(), &output, capacity, frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                        inputSamples);
        if (converted < 0)
            return invalid("the audio cannot be resampled");
        m_audio.samples.resize(offset + static_cast<std::size_t>(converted));
        // A container may understate its length; the decoded length is what counts.
        if (m_audio.seconds() > m_maxSeconds)
            return tooLong(m_audio.seconds(), m_maxSeconds);
        return std::nullopt;
    }

    MemoryReader m_reader;
    double m_maxSeconds;
    // Declared before m_format, so it is destroyed after it: the format context is closed while
    // its I/O context still exists.
    std::unique_ptr<AVIOContext, IoContextDeleter> m_io;
    std::unique_ptr<AVFormatContext, FormatDeleter> m_format;
    std::unique_ptr<AVCodecContext, CodecDeleter> m_codec;
    std::unique_ptr<SwrContext, ResamplerDeleter> m_resampler;
    int m_stream = -1;
    DecodedAudio m_audio;
};

} // namespace

// Empty input is refused before FFmpeg is touched. av_log_set_level changes FFmpeg's log level for
// the whole process, not just for this decoding.
AudioDecoding decodeRecording(std::string_view bytes, double maxSeconds)
{
    if (bytes.empty())
        return invalid("the file is empty");
    av_log_set_level(AV_LOG_QUIET);
    return Decoder(bytes, maxSeconds).run();
}

} // namespace quillsay::server
