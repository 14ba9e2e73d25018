#pragma once

#include <QProcess>
#include <QTest>

// The session's speaker is a null sink: with nothing playing it renders in blocks of up to two
// seconds, so its monitor (the virtual microphone) hands out audio late and in lumps, sometimes
// with the end of an earlier test in it. A real microphone delivers within milliseconds. While
// this lives, a stream of silence at low latency makes the sink render in small blocks.
class LowLatencySink {
public:
    LowLatencySink()
    {
        m_silence.setStandardInputFile(QStringLiteral("/dev/zero"));
        m_silence.start(QStringLiteral("pacat"), {"--playback", "--raw", "--format=s16le", "--rate=16000",
                                                  "--channels=1", "--latency-msec=10"});
        m_silence.waitForStarted(5000);
        QTest::qWait(300);
    }
    ~LowLatencySink()
    {
        m_silence.kill();
        m_silence.waitForFinished(5000);
    }

private:
    QProcess m_silence;
};
