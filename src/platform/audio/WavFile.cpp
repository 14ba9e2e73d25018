/*
 * Writes 16-bit mono PCM as a WAV file. create makes the file through createPrivateFile, opens it
 * and writes a 44-byte header that gives zero length. append collects samples in a buffer and
 * writes them out once it holds 32 KiB. complete flushes, seeks back and rewrites the header with
 * the final sizes, then closes. The first failed write is kept in m_error and refuses every later
 * append.
 */
#include "platform/audio/WavFile.h"

#include "platform/PrivateFiles.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quillsay::audio {
namespace {

constexpr std::size_t headerBytes = 44;
// Samples arrive 5 ms at a time; the disk sees them a second at a time.
constexpr std::size_t bufferBytes = 32 * 1024;

// Little-endian byte order, as the WAV format requires.
void put32(char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = char((value >> (8 * i)) & 0xff);
}

void put16(char* at, std::uint16_t value)
{
    at[0] = char(value & 0xff);
    at[1] = char(value >> 8);
}

void fillHeader(char* header, int sampleRate, std::uint32_t dataBytes)
{
    std::memcpy(header, "RIFF", 4);
    // The RIFF size counts everything after its first 8 bytes: 36 more header bytes plus the data.
    put32(header + 4, 36 + dataBytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, 1); // PCM
    put16(header + 22, 1); // mono
    put32(header + 24, std::uint32_t(sampleRate));
    // Byte rate is two bytes per mono frame; for example, 16000 Hz gives 32000. The block align
    // below is 2 for the same reason.
    put32(header + 28, std::uint32_t(sampleRate) * 2);
    put16(header + 32, 2);
    put16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, dataBytes);
}

} // namespace

std::unique_ptr<WavFile> WavFile::create(const QString& path, int sampleRate)
{
    if (!createPrivateFile(path))
        return nullptr;
    // O_NOFOLLOW refuses a symbolic link at the path; O_TRUNC empties whatever the file already
    // held.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<WavFile> file(new WavFile(path, fd, sampleRate));
    char header[headerBytes];
    fillHeader(header, sampleRate, 0);
    if (!file->writeAll(header, sizeof(header))) {
        // discard removes the file, which may change errno, so the write's errno is saved and
        // restored for the caller.
        const int error = file->m_error;
        file->discard();
        errno = error;
        return nullptr;
    }
    return file;
}

WavFile::WavFile(QString path, int fd, int sampleRate) : m_path(std::move(path)), m_fd(fd), m_sampleRate(sampleRate)
{
    m_buffer.reserve(bufferBytes);
}

WavFile::~WavFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool WavFile::writeAll(const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(m_fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that returns 0 with bytes left sets no errno, so EIO stands in for it.
            m_error = written < 0 ? errno : EIO;
            return false;
        }
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

bool WavFile::flush()
{
    if (m_buffer.empty())
        return true;
    const bool written = writeAll(m_buffer.data(), m_buffer.size());
    // The buffer is cleared even after a failure; m_error then stops later appends.
    m_buffer.clear();
    return written;
}

bool WavFile::append(const std::int16_t* samples, std::size_t count)
{
    if (m_error || m_fd < 0)
        return false;
    const auto* bytes = reinterpret_cast<const char*>(samples);
    m_buffer.insert(m_buffer.end(), bytes, bytes + count * sizeof(std::int16_t));
    m_dataBytes += std::uint32_t(count * sizeof(std::int16_t));
    // The short-circuit flushes only once the buffer has reached bufferBytes.
    return m_buffer.size() < bufferBytes || flush();
}

bool WavFile::complete()
{
    // Already closed by an earlier complete or a discard, so this only reports whether an error
    // was recorded.
    if (m_fd < 0)
        return !m_error;
    char header[headerBytes];
    fillHeader(header, m_sampleRate, m_dataBytes);
    // The buffered samples must land before the seek, or they would be written over the header at
    // offset 0.
    const bool done = flush() && ::lseek(m_fd, 0, SEEK_SET) == 0 && writeAll(header, sizeof(header));
    // Keeps the first error; a failed lseek leaves its own errno here.
    if (!done && !m_error)
        m_error = errno;
    if (::close(m_fd) != 0 && !m_error)
        m_error = errno;
    // Marks the file closed so the destructor and discard do not close the descriptor again.
    m_fd = -1;
    return done && !m_error;
}

void WavFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    QFile::remove(m_path);
}

} // namespace quillsay::audio
