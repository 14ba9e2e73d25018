// AacFileWriter::open: the encoder runs in a process of its own (quillsay-encoder, on FFmpeg), fed
// the samples over a socket. Mapping FFmpeg and the eighty-odd libraries it depends on into the app
// would cost its resident memory for good (Debian's FFmpeg libraries cannot be unloaded), for an
// app that mostly waits.
//
// The recording must survive the encoder: every sample also goes to a WAV copy beside the file, and
// when the encoder cannot be started, stops answering, fails or dies, the copy takes the file's
// place at the end (the service reads WAV as well as M4A). When the encoder finishes the file, the
// copy is removed. A disk that fills up is the one failure the copy does not cover: the encoder
// then completes what it has in the room it kept for that, and the recording stops.
#include "platform/audio/AacFileWriter.h"
#include "platform/audio/WavFile.h"

#include "platform/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillsay::audio {
namespace {

// Room in the socket for the encoder to fall behind by a few seconds before it counts as stuck.
constexpr int socketBufferBytes = 1024 * 1024;
// Samples go to the encoder a tenth of a second at a time (at 16 kHz), not at every 5 ms fragment
// the sound server hands over: the encoder wakes ten times a second instead of two hundred.
constexpr std::size_t sendBytes = 3200;
// How long the end of a recording waits for the encoder to complete the file.
constexpr std::chrono::milliseconds finishLimit{5000};

// Installed beside the program (bin/ and lib/quillsay/), then where this build put it.
QStringList encoderPaths()
{
    const QString name = QStringLiteral(QUILLSAY_ENCODER_NAME);
    const QString programFolder = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
    return {programFolder + QStringLiteral("/../lib/quillsay/") + name, QStringLiteral(QUILLSAY_ENCODER_INSTALLED),
            QStringLiteral(QUILLSAY_ENCODER_BUILT)};
}

QString encoderPath()
{
    for (const QString& path : encoderPaths()) {
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return {};
}

void warn(const QString& what)
{
    std::printf("⚠️ %s\n", qUtf8Printable(what));
    std::fflush(stdout);
}

class EncoderProcessWriter final : public AacFileWriter {
public:
    EncoderProcessWriter(QString path, std::unique_ptr<WavFile> copy) : m_path(std::move(path)), m_copy(std::move(copy)) {}
    ~EncoderProcessWriter() override
    {
        finish();
        if (m_socket >= 0)
            ::close(m_socket);
    }

    // Starts the encoder on the file; false (with the reason) when it could not be started.
    bool start(int sampleRate, int bitRate, QString* why);

    bool write(const std::int16_t* samples, std::size_t count) override;
    bool finish() override;
    const QString& lastError() const override { return m_error; }
    bool diskFull() const override { return m_diskFull; }

private:
    // Reads what the encoder said so far, waiting for its line until the deadline at most.
    // Hands the encoder what has gathered; a failure to do so ends the encoder's part.
    void sendOutgoing();
    void readAnswer(std::chrono::steady_clock::time_point deadline);
    // An answer other than "ok" ends the encoder's part; a full disk ends the recording.
    bool takeAnswer();
    void loseEncoder(const QString& why);
    void endEncoder(bool kill);
    bool keepCopy();

    QString m_path;
    std::unique_ptr<WavFile> m_copy;
    pid_t m_pid = -1;
    int m_socket = -1;
    std::vector<char> m_outgoing;
    QByteArray m_answer;
    bool m_finished = false;
    bool m_result = false;
    bool m_failed = false;
    bool m_diskFull = false;
    QString m_error;
};

bool EncoderProcessWriter::start(int sampleRate, int bitRate, QString* why)
{
    const QString program = encoderPath();
    if (program.isEmpty()) {
        *why = QStringLiteral("the encoder quillsay-encoder is not installed");
        return false;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *why = QStringLiteral("no socket for the encoder: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &socketBufferBytes, sizeof(socketBufferBytes));
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &socketBufferBytes, sizeof(socketBufferBytes));

    const QByteArray programBytes = QFile::encodeName(program);
    const QByteArray fileBytes = QFile::encodeName(m_path);
    const QByteArray rateBytes = QByteArray::number(sampleRate);
    const QByteArray bitRateBytes = QByteArray::number(bitRate);
    char* arguments[] = {const_cast<char*>(programBytes.constData()), const_cast<char*>(fileBytes.constData()),
                         const_cast<char*>(rateBytes.constData()), const_cast<char*>(bitRateBytes.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    // The capture thread blocks signals the encoder must still get.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int spawned = ::posix_spawn(&m_pid, programBytes.constData(), &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        m_pid = -1;
        *why = QStringLiteral("the encoder did not start: ") + QString::fromLocal8Bit(std::strerror(spawned));
        return false;
    }
    m_socket = ends[0];
    return true;
}

bool EncoderProcessWriter::write(const std::int16_t* samples, std::size_t count)
{
    if (m_failed || m_finished)
        return false;
    if (m_copy && !m_copy->append(samples, count)) {
        // Most likely the disk is full: the copy goes, and its room with it, so that the encoder can
        // go on and complete the file.
        warn(QStringLiteral("The recording's copy could not be written: ") + QString::fromLocal8Bit(std::strerror(m_copy->error())));
        m_copy->discard();
        m_copy.reset();
    }
    if (m_socket >= 0) {
        const auto* bytes = reinterpret_cast<const char*>(samples);
        m_outgoing.insert(m_outgoing.end(), bytes, bytes + count * sizeof(std::int16_t));
        if (m_outgoing.size() >= sendBytes)
            sendOutgoing();
    }
    if (m_failed)
        return false;
    if (m_socket < 0 && !m_copy) {
        m_failed = true;
        if (m_error.isEmpty())
            m_error = QStringLiteral("neither the encoder nor the copy could take the recording");
        return false;
    }
    return true;
}

void EncoderProcessWriter::sendOutgoing()
{
    const char* bytes = m_outgoing.data();
    std::size_t left = m_outgoing.size();
    while (left > 0 && m_socket >= 0) {
        const ssize_t sent = ::send(m_socket, bytes, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0) {
            const int error = errno;
            // It may have said why before it went: a full disk ends the recording, not the encoder.
            readAnswer(std::chrono::steady_clock::now());
            if (takeAnswer())
                loseEncoder(error == EAGAIN ? QStringLiteral("the encoder fell behind")
                                            : QStringLiteral("the encoder went away (") + QString::fromLocal8Bit(std::strerror(error)) + u')');
            break;
        }
        bytes += sent;
        left -= std::size_t(sent);
    }
    m_outgoing.clear();
    if (m_socket >= 0) {
        readAnswer(std::chrono::steady_clock::now());
        takeAnswer();
    }
}

void EncoderProcessWriter::readAnswer(std::chrono::steady_clock::time_point deadline)
{
    while (m_socket >= 0 && !m_answer.contains('\n')) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{m_socket, POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(std::max<std::int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        char bytes[512];
        const ssize_t got = ::recv(m_socket, bytes, sizeof(bytes), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            // Gone without a word: as good as a failure.
            if (!m_answer.contains('\n'))
                m_answer = QByteArrayLiteral("failed the encoder ended without completing the file\n");
            return;
        }
        m_answer.append(bytes, got);
    }
}

bool EncoderProcessWriter::takeAnswer()
{
    const qsizetype end = m_answer.indexOf('\n');
    if (end < 0)
        return true;
    const QByteArray line = m_answer.left(end);
    if (line == "ok")
        return true;
    if (line.startsWith("full ")) {
        // What was recorded until the disk filled up is a complete file; the copy would only take
        // room the disk does not have.
        m_diskFull = true;
        m_failed = true;
        m_error = QString::fromUtf8(line.mid(5));
        if (m_copy) {
            m_copy->discard();
            m_copy.reset();
        }
        endEncoder(false);
        return false;
    }
    loseEncoder(QString::fromUtf8(line.mid(line.indexOf(' ') + 1)));
    return false;
}

void EncoderProcessWriter::loseEncoder(const QString& why)
{
    endEncoder(true);
    if (m_copy) {
        warn(QStringLiteral("The encoder stopped (%1); the recording is kept as WAV").arg(why));
        return;
    }
    m_failed = true;
    m_error = why;
}

void EncoderProcessWriter::endEncoder(bool kill)
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_pid > 0) {
        if (kill)
            ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
}

bool EncoderProcessWriter::keepCopy()
{
    if (!m_copy)
        return false;
    const bool completed = m_copy->complete();
    const QByteArray from = QFile::encodeName(m_copy->path());
    const QByteArray to = QFile::encodeName(m_path);
    if (completed && ::rename(from.constData(), to.constData()) == 0) {
        m_copy.reset();
        return true;
    }
    m_error = QStringLiteral("the recording's copy could not be kept: ") + QString::fromLocal8Bit(std::strerror(errno));
    m_copy->discard();
    m_copy.reset();
    return false;
}

bool EncoderProcessWriter::finish()
{
    if (m_finished)
        return m_result;
    m_finished = true;
    if (m_socket >= 0 && !m_failed)
        sendOutgoing();
    if (m_socket >= 0 && !m_failed) {
        // The end of the input tells the encoder to complete the file.
        ::shutdown(m_socket, SHUT_WR);
        readAnswer(std::chrono::steady_clock::now() + finishLimit);
        if (!m_answer.contains('\n'))
            loseEncoder(QStringLiteral("the encoder did not complete the file in time"));
        else if (takeAnswer())
            endEncoder(false);
    }
    if (m_failed) {
        m_result = false;
    } else if (m_socket < 0 && m_pid < 0 && m_answer.startsWith("ok\n")) {
        if (m_copy) {
            m_copy->discard();
            m_copy.reset();
        }
        m_result = true;
    } else {
        m_result = keepCopy();
        m_failed = !m_result;
    }
    return m_result;
}

} // namespace

std::unique_ptr<AacFileWriter> AacFileWriter::open(const QString& path, int sampleRate, int bitRate, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    // The file exists, owner-only, from the start, as the encoder will write it; a folder that
    // cannot take it is said at once.
    if (!createPrivateFile(path))
        return fail(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
    std::unique_ptr<WavFile> copy = WavFile::create(path + QStringLiteral(".wav"), sampleRate);
    if (!copy)
        warn(QStringLiteral("No copy of the recording can be written: ") + QString::fromLocal8Bit(std::strerror(errno)));
    const bool copied = copy != nullptr;
    auto writer = std::make_unique<EncoderProcessWriter>(path, std::move(copy));
    QString why;
    if (!writer->start(sampleRate, bitRate, &why)) {
        // Without the encoder the copy is the recording.
        if (!copied)
            return fail(why);
        warn(why + QStringLiteral("; the recording is kept as WAV"));
    }
    return writer;
}

} // namespace quillsay::audio
