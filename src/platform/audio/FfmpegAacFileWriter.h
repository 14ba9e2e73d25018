#pragma once

#include "platform/audio/AacFileWriter.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace quillsay::audio {

// The AAC writer on FFmpeg's native AAC encoder, into an MPEG-4 audio file (the "ipod" muxer,
// brand "M4A "). It runs in the encoder program (quillsay-encoder), never in the app: FFmpeg and
// the eighty libraries it brings stay out of the app's memory (see AacFileWriter::open).
// The file's index is written last, so a disk that fills up mid-recording would leave a file no
// player reads: beside the file a reserve is held from the start, and when the disk is full the
// reserve is given up, the write that failed goes through, the writer stops taking audio and the
// index fits in the room the reserve leaves.
class FfmpegAacFileWriter final : public AacFileWriter {
public:
    static std::unique_ptr<FfmpegAacFileWriter> open(const QString& path, int sampleRate, int bitRate, QString* error);
    ~FfmpegAacFileWriter() override;

    bool write(const std::int16_t* samples, std::size_t count) override;
    bool finish() override;
    const QString& lastError() const override { return m_error; }
    bool diskFull() const override { return m_diskFull; }

private:
    FfmpegAacFileWriter() = default;
    bool encodeFrame(int sampleCount);
    bool drain(bool flushing);
    bool fail(const QString& what, int code);
    static int writeOut(void* opaque, std::uint8_t* bytes, int size);
    static std::int64_t seekTo(void* opaque, std::int64_t offset, int whence);
    // Frees the reserve's room; false when there was none left.
    bool giveUpReserve();
    void closeFile();

    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    int m_fd = -1;
    QString m_reservePath;
    bool m_diskFull = false;
    AVCodecContext* m_codec = nullptr;
    AVStream* m_stream = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<float> m_pending;
    std::int64_t m_nextPts = 0;
    bool m_finished = false;
    bool m_failed = false;
    QString m_error;
};

} // namespace quillsay::audio
