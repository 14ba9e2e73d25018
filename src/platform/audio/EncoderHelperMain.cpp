// quillsay-encoder: turns the app's recording into an M4A file in a process of its own, so that
// the app never maps FFmpeg and the libraries it brings.
//
//   quillsay-encoder FILE SAMPLE_RATE BIT_RATE
//
// Standard input carries 16-bit mono little-endian samples until the app closes its end. Standard
// output carries one line back: "ok" once the file is complete, "full <why>" when the disk filled
// up (what was written until then is kept and completed), "failed <why>" otherwise. On a failure
// the line is sent at once, so the app learns of it while it is still recording.
#include "platform/audio/FfmpegAacFileWriter.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

void answer(const QByteArray& line)
{
    const QByteArray bytes = line + '\n';
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // the app is gone: nobody to tell
        done += written;
    }
}

QByteArray failure(const quillsay::audio::AacFileWriter& writer)
{
    return (writer.diskFull() ? QByteArrayLiteral("full ") : QByteArrayLiteral("failed ")) + writer.lastError().toUtf8();
}

} // namespace

int main(int argc, char** argv)
{
    // An app that goes away ends the input; a write to it must not kill the encoder mid-file.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 4) {
        answer(QByteArrayLiteral("failed usage: quillsay-encoder FILE SAMPLE_RATE BIT_RATE"));
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int sampleRate = std::atoi(argv[2]);
    const int bitRate = std::atoi(argv[3]);
    QString error;
    auto writer = quillsay::audio::FfmpegAacFileWriter::open(path, sampleRate, bitRate, &error);
    if (!writer) {
        answer(QByteArrayLiteral("failed ") + error.toUtf8());
        return 1;
    }

    std::vector<char> buffer(64 * 1024);
    std::size_t carried = 0; // an odd byte waiting for its other half
    while (true) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data() + carried, buffer.size() - carried);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const std::size_t bytes = carried + std::size_t(got);
        const std::size_t samples = bytes / sizeof(std::int16_t);
        if (!writer->write(reinterpret_cast<const std::int16_t*>(buffer.data()), samples)) {
            // Completed with what it has (the index goes into the room kept for it) and told now.
            writer->finish();
            answer(failure(*writer));
            return 1;
        }
        carried = bytes - samples * sizeof(std::int16_t);
        if (carried)
            buffer[0] = buffer[bytes - 1];
    }
    if (!writer->finish()) {
        answer(failure(*writer));
        return 1;
    }
    answer(QByteArrayLiteral("ok"));
    return 0;
}
