#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace quillsay::audio {

// 16-bit mono PCM in a WAV file, owner-only. The header's sizes are filled in by complete(); until
// then the file holds the samples after a header that says nothing of their length.
class WavFile {
public:
    // Null with errno set when the file cannot be created.
    static std::unique_ptr<WavFile> create(const QString& path, int sampleRate);
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // False, with the errno of the write, once a write failed; nothing more is taken after that.
    bool append(const std::int16_t* samples, std::size_t count);
    // Writes what is buffered, fills in the header and closes the file.
    bool complete();
    // Closes the file and removes it.
    void discard();
    const QString& path() const { return m_path; }
    int error() const { return m_error; }

private:
    WavFile(QString path, int fd, int sampleRate);
    bool flush();
    bool writeAll(const char* bytes, std::size_t size);

    QString m_path;
    int m_fd = -1;
    int m_sampleRate = 0;
    std::uint32_t m_dataBytes = 0;
    std::vector<char> m_buffer;
    int m_error = 0;
};

} // namespace quillsay::audio
