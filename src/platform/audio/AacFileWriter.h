#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace quillsay::audio {

// Encodes 16-bit mono samples with FFmpeg's native AAC encoder into an MPEG-4 audio file (the
// "ipod" muxer, brand "M4A "). Not thread-safe: one thread writes, then finishes.
class AacFileWriter {
public:
    // Opens (and truncates) the file and writes its header. Null with an error on failure.
    static std::unique_ptr<AacFileWriter> open(const QString& path, int sampleRate, int bitRate, QString* error);
    ~AacFileWriter();

    bool write(const std::int16_t* samples, std::size_t count);
    // Encodes what is buffered, completes the file and closes it. Safe to call twice.
    bool finish();
    const QString& lastError() const { return m_error; }

private:
    AacFileWriter() = default;
    bool encodeFrame(int sampleCount);
    bool drain(bool flushing);
    bool fail(const QString& what, int code);

    AVFormatContext* m_format = nullptr;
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
