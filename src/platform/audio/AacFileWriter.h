#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace quillsay::audio {

// Encodes 16-bit mono samples as AAC into an MPEG-4 audio file (.m4a). Not thread-safe: one
// thread writes, then finishes. When the encoder cannot do its part, the file holds the recording
// as WAV instead (see EncoderProcessWriter.cpp): a recording is never lost to its encoding.
// The file's index is written last, so a disk that fills up mid-recording would leave a file no
// player reads: beside the file a reserve is held from the start, and when the disk is full the
// reserve is given up, the write that failed goes through, the writer stops taking audio and the
// index fits in the room the reserve leaves.
class AacFileWriter {
public:
    // Creates (or truncates) the file, owner-only. Null with an error when the file cannot be
    // written, or when neither the encoder nor the WAV copy can be started.
    static std::unique_ptr<AacFileWriter> open(const QString& path, int sampleRate, int bitRate, QString* error);
    virtual ~AacFileWriter() = default;

    virtual bool write(const std::int16_t* samples, std::size_t count) = 0;
    // Encodes what is buffered, completes the file and closes it. Safe to call twice.
    virtual bool finish() = 0;
    virtual const QString& lastError() const = 0;
    // The disk filled up: what was written until then is kept, and nothing more is taken.
    virtual bool diskFull() const = 0;
};

} // namespace quillsay::audio
