// The AAC encoder runs in a program of its own: this process (which links nothing of FFmpeg) never
// maps it, whatever it records. And the recording outlives the encoder: killed or stuck mid-way, the
// samples written reach the file all the same, as WAV.
#include "platform/audio/AacFileWriter.h"

#include "support/ChildProcesses.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <vector>

namespace quillsay::audio {
namespace {

bool encoderMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libavcodec");
}

// Seconds of a 440 Hz tone at 16 kHz.
std::vector<std::int16_t> tone(int seconds)
{
    // Sixteen thousand samples per second of tone, so tone(1) gives 16000 samples and tone(60)
    // gives 960000.
    std::vector<std::int16_t> samples(std::size_t(16000 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000));
    return samples;
}

// Returns an empty array when the file cannot be opened, so the size and header checks below fail
// instead of reading nothing.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(EncoderProcess, TheAppNeverMapsTheEncoderAndEachFileIsAWholeM4a)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::vector<std::int16_t> samples = tone(1);
    for (const char* name : {"first.m4a", "second.m4a"}) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        {
            QString error;
            std::unique_ptr<AacFileWriter> writer = AacFileWriter::open(path, 16000, 32000, &error);
            ASSERT_TRUE(writer) << qPrintable(error);
            ASSERT_TRUE(writer->write(samples.data(), samples.size()));
            ASSERT_TRUE(writer->finish()) << qPrintable(writer->lastError());
            // Checked after finish while the writer still exists, so the whole encode has happened
            // without libavcodec showing up in this process's map.
            EXPECT_FALSE(encoderMapped()) << "the encoder came into the app's process";
        }
        const QByteArray content = contentOf(path);
        EXPECT_EQ(content.mid(4, 8), QByteArray("ftypM4A ")) << name;
        EXPECT_GT(content.size(), 2000) << name << ": a second of audio";
    }
    // Exactly two files in the folder means the writer left nothing else beside the two
    // recordings.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 2) << "nothing but the recordings is left";
    // Once each writer is destroyed, no child process of this test may remain.
    EXPECT_TRUE(test::childProcesses().empty()) << "an encoder outlived its recording";
}

TEST(EncoderProcess, TheRecordingOutlivesTheEncoder)
{
    // Each case sends one signal to the encoder after a second of audio, then keeps writing for
    // secondsAfter seconds.
    struct Case {
        const char* what;
        int signal;
        int secondsAfter; // recorded after the signal
    };
    // A stopped encoder is found out once its input is a few seconds full.
    const Case cases[] = {{"killed", SIGKILL, 1}, {"stopped", SIGSTOP, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("take.m4a"));
        const std::vector<std::int16_t> before = tone(1);
        const std::vector<std::int16_t> after = tone(c.secondsAfter);
        {
            QString error;
            std::unique_ptr<AacFileWriter> writer = AacFileWriter::open(path, 16000, 32000, &error);
            ASSERT_TRUE(writer) << qPrintable(error);
            ASSERT_TRUE(writer->write(before.data(), before.size()));
            // After the first write there must be exactly one child, the encoder, and its pid is
            // the one signalled.
            const std::vector<pid_t> encoders = test::childProcesses();
            ASSERT_EQ(encoders.size(), 1u) << "one encoder for the recording";
            ::kill(encoders.front(), c.signal);
            // Writes go in chunks of 80 samples, 5 ms at 16 kHz; both 16000 and 960000 divide by
            // 80, so every chunk is full.
            for (std::size_t at = 0; at < after.size(); at += 80)
                ASSERT_TRUE(writer->write(after.data() + at, std::min<std::size_t>(80, after.size() - at)));
            EXPECT_TRUE(writer->finish()) << qPrintable(writer->lastError());
        }
        const QByteArray content = contentOf(path);
        // A plain WAV header takes 44 bytes, and the sample data starts at offset 44.
        ASSERT_GE(content.size(), 44);
        EXPECT_EQ(content.left(4), QByteArray("RIFF"));
        EXPECT_EQ(content.mid(8, 8), QByteArray("WAVEfmt "));
        std::uint32_t dataBytes = 0;
        // The data chunk's byte count sits at offset 40 and is read in host byte order.
        std::memcpy(&dataBytes, content.constData() + 40, 4);
        const std::size_t samples = before.size() + after.size();
        // Each sample takes two bytes. In the killed case 16000 + 16000 samples give 64000 bytes.
        EXPECT_EQ(dataBytes, samples * 2) << "every sample is in the file";
        // The file holds the header and the samples with nothing after them.
        ASSERT_EQ(content.size(), qsizetype(44 + samples * 2));
        // The samples written after the signal are compared byte for byte, starting after the
        // first second's 32000 bytes.
        EXPECT_EQ(std::memcmp(content.constData() + 44 + before.size() * 2, after.data(), after.size() * 2), 0)
            << "what came after the encoder's end is the recorded sound";
        // The WAV keeps the requested .m4a name and is the only file left in the folder.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("take.m4a")});
        EXPECT_TRUE(test::childProcesses().empty()) << "the encoder is left behind";
    }
}

} // namespace
} // namespace quillsay::audio
