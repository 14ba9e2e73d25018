// The AAC encoder comes into the process with the first recording: before it, FFmpeg is not mapped
// (what an app waiting since its start holds); each file is a whole M4A, the second written by the
// module already loaded. This program links nothing of FFmpeg itself, so what its map shows is the
// writer's doing.
#include "platform/audio/AacFileWriter.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillsay::audio {
namespace {

bool encoderMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libavcodec");
}

// A second of a 440 Hz tone at 16 kHz.
std::vector<std::int16_t> tone()
{
    std::vector<std::int16_t> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 16000));
    return samples;
}

TEST(EncoderModule, LoadedByTheFirstRecordingOnly)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_FALSE(encoderMapped()) << "the encoder is in the process before any recording";
    const std::vector<std::int16_t> samples = tone();
    for (const char* name : {"first.m4a", "second.m4a"}) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        {
            QString error;
            std::unique_ptr<AacFileWriter> writer = AacFileWriter::open(path, 16000, 32000, &error);
            ASSERT_TRUE(writer) << qPrintable(error);
            EXPECT_TRUE(encoderMapped());
            ASSERT_TRUE(writer->write(samples.data(), samples.size()));
            ASSERT_TRUE(writer->finish()) << qPrintable(writer->lastError());
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        EXPECT_EQ(content.mid(4, 8), QByteArray("ftypM4A ")) << name;
        EXPECT_GT(content.size(), 2000) << name << ": a second of audio";
    }
}

} // namespace
} // namespace quillsay::audio
