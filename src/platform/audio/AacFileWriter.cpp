/*
 * Encodes 16-bit mono samples as AAC into an MPEG-4 audio file through FFmpeg. open builds the
 * muxer, the encoder context, the stream, the output file and one reusable frame, and returns null
 * with a message at the first step that fails. write turns samples into floats in m_pending and
 * encodes every whole frame; finish encodes the remainder, drains the encoder and writes the
 * trailer. Any failure goes through fail, which sets m_failed and m_error, and after that write
 * takes nothing more; the destructor calls finish before freeing each FFmpeg object.
 */
#include "platform/audio/AacFileWriter.h"

#include "platform/PrivateFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>

namespace quillsay::audio {
namespace {

// Turns a negative FFmpeg status into its message text; the buffer starts zeroed and is sized to
// FFmpeg's own maximum.
QString describe(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return QString::fromUtf8(text);
}

} // namespace

std::unique_ptr<AacFileWriter> AacFileWriter::open(const QString& path, int sampleRate, int bitRate, QString* error)
{
    // Errors come back as values; the encoder's own statistics lines are not for the user's console.
    av_log_set_level(AV_LOG_ERROR);
    // The writer exists before any FFmpeg call so each early return can record its error on it,
    // and the unique_ptr then frees whatever was allocated up to that point.
    std::unique_ptr<AacFileWriter> writer(new AacFileWriter);
    auto failWith = [&](const QString& what, int code) {
        writer->fail(what, code);
        if (error)
            *error = writer->m_error;
        return nullptr;
    };
    const QByteArray file = path.toUtf8();

    // The "ipod" muxer writes the .m4a form of MPEG-4, whatever the file's extension.
    int status = avformat_alloc_output_context2(&writer->m_format, nullptr, "ipod", file.constData());
    if (status < 0 || !writer->m_format)
        return failWith(QStringLiteral("no MPEG-4 audio muxer"), status);
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        return failWith(QStringLiteral("no AAC encoder"), AVERROR_ENCODER_NOT_FOUND);
    writer->m_stream = avformat_new_stream(writer->m_format, nullptr);
    writer->m_codec = avcodec_alloc_context3(codec);
    if (!writer->m_stream || !writer->m_codec)
        return failWith(QStringLiteral("out of memory"), AVERROR(ENOMEM));

    AVCodecContext* context = writer->m_codec;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP; // the only format the native encoder takes
    context->sample_rate = sampleRate;
    av_channel_layout_default(&context->ch_layout, 1);
    context->bit_rate = bitRate;
    context->profile = FF_PROFILE_AAC_LOW;
    // With one tick per sample, a frame's pts is a sample count: at 48000 Hz a 1024-sample frame
    // moves pts on by 1024, about 21 ms.
    context->time_base = AVRational{1, sampleRate};
    if (writer->m_format->oformat->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((status = avcodec_open2(context, codec, nullptr)) < 0)
        return failWith(QStringLiteral("the AAC encoder did not start"), status);
    if ((status = avcodec_parameters_from_context(writer->m_stream->codecpar, context)) < 0)
        return failWith(QStringLiteral("the AAC encoder did not start"), status);
    // The muxer may choose another time base when the header is written, which is why drain
    // rescales every packet.
    writer->m_stream->time_base = context->time_base;

    // FFmpeg would create the file with the umask's mode (0644 under the common 022): it is made
    // owner-only first, and FFmpeg then opens the existing file, whose mode it keeps.
    if (!createPrivateFile(path))
        return failWith(QStringLiteral("cannot write ") + path, AVERROR(errno));
    if ((status = avio_open(&writer->m_format->pb, file.constData(), AVIO_FLAG_WRITE)) < 0)
        return failWith(QStringLiteral("cannot write ") + path, status);
    if ((status = avformat_write_header(writer->m_format, nullptr)) < 0)
        return failWith(QStringLiteral("cannot write ") + path, status);

    writer->m_frame = av_frame_alloc();
    writer->m_packet = av_packet_alloc();
    if (!writer->m_frame || !writer->m_packet)
        return failWith(QStringLiteral("out of memory"), AVERROR(ENOMEM));
    writer->m_frame->format = AV_SAMPLE_FMT_FLTP;
    writer->m_frame->sample_rate = sampleRate;
    av_channel_layout_default(&writer->m_frame->ch_layout, 1);
    // frame_size is known only after avcodec_open2, so the frame's buffer is sized here, after the
    // encoder has started.
    writer->m_frame->nb_samples = context->frame_size;
    if ((status = av_frame_get_buffer(writer->m_frame, 0)) < 0)
        return failWith(QStringLiteral("out of memory"), status);
    // Two frames of room hold a leftover below one frame plus a frame of new input without
    // reallocating; bigger writes still grow the vector.
    writer->m_pending.reserve(static_cast<std::size_t>(context->frame_size) * 2);
    return writer;
}

AacFileWriter::~AacFileWriter()
{
    // finish needs the format, codec and frame, so it runs before any of them is freed.
    finish();
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_codec);
    if (m_format) {
        if (m_format->pb)
            avio_closep(&m_format->pb);
        avformat_free_context(m_format);
    }
}

bool AacFileWriter::fail(const QString& what, int code)
{
    m_failed = true;
    // A code of zero or above adds no FFmpeg text. fail returns false so callers can return it
    // directly.
    m_error = code < 0 ? what + QStringLiteral(": ") + describe(code) : what;
    return false;
}

bool AacFileWriter::write(const std::int16_t* samples, std::size_t count)
{
    if (m_failed || m_finished)
        return false;
    for (std::size_t index = 0; index < count; ++index)
        m_pending.push_back(static_cast<float>(samples[index]) / 32768.0f);
    const auto frameSize = static_cast<std::size_t>(m_codec->frame_size);
    std::size_t offset = 0;
    // With frameSize 1024, 300 samples left over and 2000 new: 2300 pending, two frames are
    // encoded, offset reaches 2048 and 252 samples stay for the next call.
    while (m_pending.size() - offset >= frameSize) {
        std::copy_n(m_pending.begin() + static_cast<std::ptrdiff_t>(offset), frameSize,
                    reinterpret_cast<float*>(m_frame->data[0]));
        offset += frameSize;
        if (!encodeFrame(m_codec->frame_size))
            return false;
    }
    // Consumed samples are removed once, after the loop, instead of shifting the vector after
    // every frame.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

bool AacFileWriter::encodeFrame(int sampleCount)
{
    // Gives the frame a buffer of its own when the encoder still holds a reference to the current
    // one.
    int status = av_frame_make_writable(m_frame);
    if (status < 0)
        return fail(QStringLiteral("encoding failed"), status);
    m_frame->nb_samples = sampleCount;
    m_frame->pts = m_nextPts;
    m_nextPts += sampleCount;
    if ((status = avcodec_send_frame(m_codec, m_frame)) < 0)
        return fail(QStringLiteral("encoding failed"), status);
    return drain(false);
}

bool AacFileWriter::drain(bool flushing)
{
    while (true) {
        // EAGAIN means the encoder needs more input; EOF is a normal end only while flushing, and
        // is an error otherwise.
        const int status = avcodec_receive_packet(m_codec, m_packet);
        if (status == AVERROR(EAGAIN) || (flushing && status == AVERROR_EOF))
            return true;
        if (status < 0)
            return fail(QStringLiteral("encoding failed"), status);
        av_packet_rescale_ts(m_packet, m_codec->time_base, m_stream->time_base);
        m_packet->stream_index = m_stream->index;
        // av_interleaved_write_frame takes the packet's data and leaves it blank, so the same
        // packet is reused on the next pass.
        const int written = av_interleaved_write_frame(m_format, m_packet);
        if (written < 0)
            return fail(QStringLiteral("writing the recording failed"), written);
    }
}

bool AacFileWriter::finish()
{
    // A second call, or a writer whose open stopped early, does nothing and reports only whether
    // it failed.
    if (m_finished || !m_format || !m_codec || !m_frame)
        return !m_failed;
    // Marked before the work so a failure part way still keeps write and later finish calls out.
    m_finished = true;
    // A recording stopped before any sound arrived still leaves a readable file: one frame of
    // silence rather than an audio track without a single frame.
    if (!m_failed && m_nextPts == 0 && m_pending.empty())
        m_pending.assign(static_cast<std::size_t>(m_codec->frame_size), 0.0f);
    if (!m_failed && !m_pending.empty()) {
        // The last frame is shorter where the encoder allows it, otherwise padded with silence.
        const auto frameSize = static_cast<std::size_t>(m_codec->frame_size);
        int count = static_cast<int>(m_pending.size());
        // Without this capability a 300-sample remainder is padded with 724 zeros to a 1024-sample
        // frame.
        if (!(m_codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
            m_pending.resize(frameSize, 0.0f);
            count = m_codec->frame_size;
        }
        int status = av_frame_make_writable(m_frame);
        if (status >= 0) {
            std::copy(m_pending.begin(), m_pending.end(), reinterpret_cast<float*>(m_frame->data[0]));
            // A failure here is recorded by fail, and the m_failed check below then skips the
            // flush.
            encodeFrame(count);
        } else {
            fail(QStringLiteral("encoding failed"), status);
        }
        m_pending.clear();
    }
    if (!m_failed) {
        // A null frame puts the encoder into draining; drain(true) then collects its last packets
        // until EOF.
        const int status = avcodec_send_frame(m_codec, nullptr);
        if (status < 0)
            fail(QStringLiteral("encoding failed"), status);
        else
            drain(true);
    }
    // The trailer holds the index: without it the file cannot be read, so it is written even after
    // an encoding error, to keep what was recorded.
    const int trailer = av_write_trailer(m_format);
    if (trailer < 0)
        fail(QStringLiteral("completing the recording failed"), trailer);
    // Flushing and then reading pb->error surfaces write errors that buffered output kept hidden
    // until now.
    if (m_format->pb) {
        avio_flush(m_format->pb);
        if (m_format->pb->error < 0)
            fail(QStringLiteral("writing the recording failed"), m_format->pb->error);
        // avio_closep nulls pb, so the destructor does not close the file a second time.
        avio_closep(&m_format->pb);
    }
    return !m_failed;
}

} // namespace quillsay::audio
