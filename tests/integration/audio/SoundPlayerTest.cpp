// The shipped sounds, heard on the session's virtual microphone, and silence without a server.

#include "platform/audio/PulseAudioRecorder.h"
#include "platform/audio/PulseSoundPlayer.h"

#include "LowLatencySink.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace quillsay {
namespace {

// Returns the loudest average power in dBFS over about one second of playback, or -1000 when no
// recorder is made or no samples flow within 5 s.
float loudestWhilePlaying(const QString& name, const QString& path, int settleMs = 100)
{
    audio::PulseAudioRecorderFactory factory;
    // Atomic because the observer sets it while the wait below reads it.
    std::atomic<bool> flowing{false};
    factory.setFirstSamplesObserver([&](auto) { flowing = true; });
    auto created = factory.create(path, AudioRecorderSettings{});
    if (!created.recorder)
        return -1000;
    created.recorder->setMeteringEnabled(true);
    created.recorder->record();
    if (!QTest::qWaitFor([&] { return flowing.load(); }, 5000))
        return -1000;
    // Whatever the sink still held from before (an earlier sound) is read and dropped first.
    QTest::qWait(settleMs);
    // This meter reading drops the level of earlier sound left in the sink.
    created.recorder->updateMeters();
    audio::PulseSoundPlayer player;
    player.play(name);
    float loudest = -160;
    for (int tick = 0; tick < 20; ++tick) {
        QTest::qWait(50);
        created.recorder->updateMeters();
        loudest = std::max(loudest, created.recorder->averagePower(0));
    }
    player.waitUntilIdle();
    created.recorder->stop();
    return loudest;
}

TEST(SoundPlayer, NamedSoundsAreHeardOthersAreNot)
{
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        GTEST_SKIP() << "needs the desktop session's sound server";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("capture.m4a"));
    LowLatencySink sink;
    // `Glass` is not one of the named sounds; the 2500 ms settle drains leftovers from earlier
    // sound, so anything above -100 dBFS would come from this play.
    EXPECT_LT(loudestWhilePlaying(QStringLiteral("Glass"), path, 2500), -100.0f) << "an unknown name plays nothing";
    for (const char* name : {"Blow", "Bottle"}) {
        const float loudest = loudestWhilePlaying(QString::fromLatin1(name), path);
        std::printf("%s: loudest %.1f dBFS on the microphone\n", name, loudest);
        EXPECT_GT(loudest, -40.0f) << name;
    }
}

TEST(SoundPlayer, WithoutASoundServerItIsSilentAndQuick)
{
    QTemporaryDir dir;
    const QByteArray server = qgetenv("PULSE_SERVER");
    // Points at a socket that does not exist, so every connection fails.
    qputenv("PULSE_SERVER", QByteArray("unix:") + dir.filePath(QStringLiteral("none")).toUtf8());
    {
        audio::PulseSoundPlayer player;
        QElapsedTimer timer;
        timer.start();
        player.play(QStringLiteral("Blow"));
        // `play` must return within 50 ms even though no server exists.
        EXPECT_LT(timer.elapsed(), 50) << "play never waits for the sound";
        player.waitUntilIdle();
        player.play(QStringLiteral("Bottle"));
    } // destroyed with a sound still queued
    // A null value means the variable was unset before, not set to an empty string.
    if (server.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", server);
}

} // namespace
} // namespace quillsay
