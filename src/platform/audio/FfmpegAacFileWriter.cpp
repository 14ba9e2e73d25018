/*
 * Encodes 16-bit mono samples to AAC in an MPEG-4 ("ipod") container, written through a custom I/O
 * context onto a file descriptor the writer owns. open builds the muxer, encoder, file, optional
 * reserve file, I/O context and frame, in that order. write converts samples to floats, buffers
 * them in m_pending and encodes whole frames. finish encodes the remainder, drains the encoder and
 * writes the trailer. The reserve is preallocated room that writeOut deletes on the first ENOSPC
 * so that the trailer's index still fits; m_diskFull then makes write stop with a failure.
 */
#include "platform/audio/FfmpegAacFileWriter.h"

#include "platform/PrivateFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quillsay::audio {
namespace {

// Room for the file's index and the last buffered audio once the disk is full: an hour of this
// audio has an index of about 250 kB, and the write buffer holds 32 kB.
constexpr off_t reserveBytes = 512 * 1024;
// Below this size a reserve is not made: with under 64 kB free, a quarter is less than 16 kB.
constexpr off_t minimumReserveBytes = 16 * 1024;
constexpr int ioBufferBytes = 32 * 1024;

QString describe(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return QString::fromUtf8(text);
}

} // namespace

std::unique_ptr<FfmpegAacFileWriter> FfmpegAacFileWriter::open(const QString& path, int sampleRate, int bitRate, QString* error)
{
    // Errors come back as values; the encoder's own statistics lines are not for the user's console.
    av_log_set_level(AV_LOG_ERROR);
    // Built before any step, so every failure returns through failWith and the destructor frees
    // whatever exists. finish in the destructor does nothing until m_frame exists, so a half-built
    // writer writes no trailer.
    std::unique_ptr<FfmpegAacFileWriter> writer(new FfmpegAacFileWriter);
    // Records the error in the writer and copies it out before the writer is dropped with the
    // returned null.
    auto failWith = [&](const QString& what, int code) {
        writer->fail(what, code);
        if (error)
            *error = writer->m_error;
        return nullptr;
    };
    const QByteArray file = path.toUtf8();

    // The "ipod" muxer writes the M4A flavour of MPEG-4.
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
    // One time-base tick per sample, so each frame's pts advances by its sample count; encodeFrame
    // relies on this.
    context->time_base = AVRational{1, sampleRate};
    // Containers that keep codec setup in a global header need the encoder told so before
    // avcodec_open2.
    if (writer->m_format->oformat->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((status = avcodec_open2(context, codec, nullptr)) < 0)
        return failWith(QStringLiteral("the AAC encoder did not start"), status);
    if ((status = avcodec_parameters_from_context(writer->m_stream->codecpar, context)) < 0)
        return failWith(QStringLiteral("the AAC encoder did not start"), status);
    // avformat_write_header may change the stream's time base; drain rescales every packet from
    // the codec's base to whatever the stream ends up with.
    writer->m_stream->time_base = context->time_base;

    // Made owner-only first whatever the umask; then opened for writing, and its mode is kept.
    if (!createPrivateFile(path))
        return failWith(QStringLiteral("cannot write ") + path, AVERROR(errno));
    // Without O_CREAT this open fails if the file made just above is gone. O_NOFOLLOW refuses a
    // symbolic link at the path.
    writer->m_fd = ::open(file.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (writer->m_fd < 0)
        return failWith(QStringLiteral("cannot write ") + path, AVERROR(errno));
    // The reserve takes at most a quarter of the free room, so that the recording itself has the
    // rest; a disk already too full for one is found out by the header or the first audio.
    struct statvfs disk {};
    // A failing fstatvfs counts as no room, so no reserve is made. For example, 1 MB free gives
    // min(512 kB, 256 kB) = 256 kB of reserve.
    const off_t available = ::fstatvfs(writer->m_fd, &disk) == 0 ? off_t(disk.f_bavail) * off_t(disk.f_frsize) : 0;
    const off_t reserveSize = std::min(reserveBytes, available / 4);
    if (reserveSize >= minimumReserveBytes) {
        writer->m_reservePath = path + QStringLiteral(".reserve");
        const QByteArray reserve = QFile::encodeName(writer->m_reservePath);
        const int reserveFd = ::open(reserve.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // posix_fallocate actually allocates the blocks, so deleting the file later frees that
        // much room. If it fails, giveUpReserve removes the partial file and clears the path.
        const bool held = reserveFd >= 0 && ::posix_fallocate(reserveFd, 0, reserveSize) == 0;
        if (reserveFd >= 0)
            ::close(reserveFd);
        if (!held)
            writer->giveUpReserve();
    }
    // closeFile frees the buffer through m_io->buffer rather than this pointer, because
    // libavformat may replace the buffer it was given.
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferBytes));
    // The write flag and this writer as opaque route all muxer output through writeOut and every
    // seek through seekTo, onto m_fd.
    writer->m_io = buffer ? avio_alloc_context(buffer, ioBufferBytes, 1, writer.get(), nullptr, &FfmpegAacFileWriter::writeOut,
                                               &FfmpegAacFileWriter::seekTo)
                          : nullptr;
    if (!writer->m_io) {
        av_free(buffer);
        return failWith(QStringLiteral("out of memory"), AVERROR(ENOMEM));
    }
    writer->m_format->pb = writer->m_io;
    // Marks pb as the caller's, so avformat_free_context leaves the I/O context for closeFile to
    // free.
    writer->m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if ((status = avformat_write_header(writer->m_format, nullptr)) < 0)
        return failWith(QStringLiteral("cannot write ") + path, status);

    writer->m_frame = av_frame_alloc();
    writer->m_packet = av_packet_alloc();
    if (!writer->m_frame || !writer->m_packet)
        return failWith(QStringLiteral("out of memory"), AVERROR(ENOMEM));
    writer->m_frame->format = AV_SAMPLE_FMT_FLTP;
    writer->m_frame->sample_rate = sampleRate;
    av_channel_layout_default(&writer->m_frame->ch_layout, 1);
    // The frame is sized to the frame_size the opened encoder demands; write and finish fill
    // exactly that many samples, or fewer for a short last frame.
    writer->m_frame->nb_samples = context->frame_size;
    if ((status = av_frame_get_buffer(writer->m_frame, 0)) < 0)
        return failWith(QStringLiteral("out of memory"), status);
    // Room for a whole frame plus what a write leaves over, so typical writes do not reallocate.
    writer->m_pending.reserve(static_cast<std::size_t>(context->frame_size) * 2);
    return writer;
}

// finish runs first, so a writer dropped without finish still gets its trailer. The format context
// goes last, since its pb points at the I/O context until closeFile clears it.
FfmpegAacFileWriter::~FfmpegAacFileWriter()
{
    finish();
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_codec);
    closeFile();
    if (m_format)
        avformat_free_context(m_format);
}

void FfmpegAacFileWriter::closeFile()
{
    // Frees the I/O buffer and context, then detaches pb so nothing writes through a freed
    // pointer. Each handle is cleared after use, so a second call does nothing.
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_format)
        m_format->pb = nullptr;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    giveUpReserve();
}

// Returns true only when there was a reserve to delete. After one call the path is empty, so
// writeOut can retry an ENOSPC at most once.
bool FfmpegAacFileWriter::giveUpReserve()
{
    if (m_reservePath.isEmpty())
        return false;
    QFile::remove(m_reservePath);
    m_reservePath.clear();
    return true;
}

// Writes the whole block or fails: short writes loop and EINTR retries. On the first ENOSPC the
// reserve is deleted, m_diskFull is set and the write retried into the freed room. A second ENOSPC
// or any other error becomes an FFmpeg error code; a zero-byte write becomes EIO.
int FfmpegAacFileWriter::writeOut(void* opaque, std::uint8_t* bytes, int size)
{
    auto* self = static_cast<FfmpegAacFileWriter*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t written = ::write(self->m_fd, bytes + done, static_cast<std::size_t>(size - done));
        if (written > 0) {
            done += static_cast<int>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == ENOSPC && self->giveUpReserve()) {
            self->m_diskFull = true;
            continue;
        }
        return AVERROR(written < 0 ? errno : EIO);
    }
    return size;
}

std::int64_t FfmpegAacFileWriter::seekTo(void* opaque, std::int64_t offset, int whence)
{
    auto* self = static_cast<FfmpegAacFileWriter*>(opaque);
    // AVSEEK_SIZE asks for the stream's size instead of a move; it is answered with the file's
    // size.
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(self->m_fd, &info) == 0 ? info.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is only a hint, so it is stripped and the rest of whence goes to lseek as
    // SEEK_SET, SEEK_CUR or SEEK_END.
    const off_t at = ::lseek(self->m_fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// Appends FFmpeg's text only for negative codes. A later failure overwrites the message. It
// returns false so callers can return it directly.
bool FfmpegAacFileWriter::fail(const QString& what, int code)
{
    m_failed = true;
    m_error = code < 0 ? what + QStringLiteral(": ") + describe(code) : what;
    return false;
}

bool FfmpegAacFileWriter::write(const std::int16_t* samples, std::size_t count)
{
    if (m_failed || m_finished)
        return false;
    // Dividing by 32768 maps -32768…32767 onto -1.0 up to just under 1.0; for example, 16384
    // becomes 0.5.
    for (std::size_t index = 0; index < count; ++index)
        m_pending.push_back(static_cast<float>(samples[index]) / 32768.0f);
    const auto frameSize = static_cast<std::size_t>(m_codec->frame_size);
    std::size_t offset = 0;
    // Encodes every whole frame pending. With frame size 1024, 300 left over and 2000 new gives
    // 2300: two frames are encoded and 252 samples kept.
    while (m_pending.size() - offset >= frameSize) {
        std::copy_n(m_pending.begin() + static_cast<std::ptrdiff_t>(offset), frameSize,
                    reinterpret_cast<float*>(m_frame->data[0]));
        offset += frameSize;
        if (!encodeFrame(m_codec->frame_size))
            return false;
        // The reserve is already gone, so recording stops here with what was written. finish can
        // still put the trailer into the room the reserve freed.
        if (m_diskFull)
            return fail(QStringLiteral("the disk is full"), AVERROR(ENOSPC));
    }
    // Consumed samples are dropped once per call rather than per frame, keeping it to one shift of
    // the vector.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

bool FfmpegAacFileWriter::encodeFrame(int sampleCount)
{
    int status = av_frame_make_writable(m_frame);
    if (status < 0)
        return fail(QStringLiteral("encoding failed"), status);
    m_frame->nb_samples = sampleCount;
    // m_nextPts counts samples sent; finish also uses zero here to tell that no frame was ever
    // encoded.
    m_frame->pts = m_nextPts;
    m_nextPts += sampleCount;
    if ((status = avcodec_send_frame(m_codec, m_frame)) < 0)
        return fail(QStringLiteral("encoding failed"), status);
    // Writes each packet the encoder already has ready; EAGAIN from it means the encoder wants
    // more input.
    return drain(false);
}

// Pulls packets until the encoder asks for input, or, after the null frame of a flush, until it
// reports the end. Any other error fails the writer.
bool FfmpegAacFileWriter::drain(bool flushing)
{
    while (true) {
        const int status = avcodec_receive_packet(m_codec, m_packet);
        if (status == AVERROR(EAGAIN) || (flushing && status == AVERROR_EOF))
            return true;
        if (status < 0)
            return fail(QStringLiteral("encoding failed"), status);
        av_packet_rescale_ts(m_packet, m_codec->time_base, m_stream->time_base);
        m_packet->stream_index = m_stream->index;
        // The muxer takes the packet's data, leaving m_packet empty for the next receive.
        const int written = av_interleaved_write_frame(m_format, m_packet);
        if (written < 0)
            return fail(QStringLiteral("writing the recording failed"), written);
        // Each packet reaches the disk at once: a disk that fills up is noticed within one packet,
        // not a buffer's worth of seconds later.
        avio_flush(m_format->pb);
        // A failure inside writeOut shows up in pb->error rather than in avio_flush's result.
        if (m_format->pb->error < 0)
            return fail(QStringLiteral("writing the recording failed"), m_format->pb->error);
    }
}

bool FfmpegAacFileWriter::finish()
{
    // Runs once. A writer that never got its frame has nothing to complete and only reports
    // whether it failed.
    if (m_finished || !m_format || !m_codec || !m_frame)
        return !m_failed;
    m_finished = true;
    // A recording stopped before any sound arrived still leaves a readable file: one frame of
    // silence rather than an audio track without a single frame.
    if (!m_failed && m_nextPts == 0 && m_pending.empty())
        m_pending.assign(static_cast<std::size_t>(m_codec->frame_size), 0.0f);
    if (!m_failed && !m_pending.empty()) {
        // The last frame is shorter where the encoder allows it, otherwise padded with silence.
        const auto frameSize = static_cast<std::size_t>(m_codec->frame_size);
        int count = static_cast<int>(m_pending.size());
        // Without AV_CODEC_CAP_SMALL_LAST_FRAME the tail is padded. For example, 300 pending with
        // frame size 1024 gets 724 zeros and is sent as 1024 samples.
        if (!(m_codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
            m_pending.resize(frameSize, 0.0f);
            count = m_codec->frame_size;
        }
        // Made writable before the copy, since the encoder may still hold a reference to the
        // frame's buffer from the last send.
        int status = av_frame_make_writable(m_frame);
        if (status >= 0) {
            std::copy(m_pending.begin(), m_pending.end(), reinterpret_cast<float*>(m_frame->data[0]));
            encodeFrame(count);
        } else {
            fail(QStringLiteral("encoding failed"), status);
        }
        m_pending.clear();
    }
    if (!m_failed) {
        // A null frame starts the encoder's flush; drain(true) then writes its delayed packets
        // until AVERROR_EOF.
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
    // Pushes the trailer's last bytes to the descriptor and checks that writeOut took them.
    if (m_format->pb) {
        avio_flush(m_format->pb);
        if (m_format->pb->error < 0)
            fail(QStringLiteral("writing the recording failed"), m_format->pb->error);
    }
    // Closing also deletes any remaining reserve, so the room kept for the trailer is given back
    // once the file is complete.
    closeFile();
    return !m_failed;
}

} // namespace quillsay::audio

