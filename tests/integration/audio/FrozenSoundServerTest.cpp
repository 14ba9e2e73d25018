// The dictation start against a sound server that stops answering (SIGSTOP): the real recorder,
// the real permission probe and AppState, with a PulseAudio server of the test's own.

#include "platform/MemoryDefaults.h"
#include "platform/PermissionService.h"
#include "platform/audio/PulseAudioRecorder.h"
#include "platform/desktop/DesktopPermissionProbe.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/Permissions.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/RecordingFakes.h"
#include "support/ScopedEnvironment.h"

#include "PrivateSoundServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// The longest time the event loop went without turning while it lived.
class Heartbeat {
public:
    Heartbeat()
    {
        m_since.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longestGap = std::max(m_longestGap, m_since.restart());
        });
        m_timer.start(20);
    }
    qint64 longestGapMs() const { return std::max(m_longestGap, m_since.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longestGap = 0;
};

TEST(FrozenSoundServer, TheAppKeepsAnsweringAndTheStartSaysWhyThenRecordsOnceTheServerAnswers)
{
    if (qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
        GTEST_SKIP() << "needs scripts/desktop-session (accessibility bus and display)";
    QTemporaryDir dir;
    // The folder is only created on the next line; `start()` writes `pulse.pa` and the socket into
    // it, so the `mkpath` must come before `start()`.
    PrivateSoundServer server(dir.filePath(QStringLiteral("server")));
    QDir().mkpath(dir.filePath(QStringLiteral("server")));
    const QString failure = server.start();
    ASSERT_TRUE(failure.isEmpty()) << qPrintable(failure);
    // Set only after `start()`, because the address is empty until the server accepts connections;
    // from here the app's recorder and permission probe reach the private server.
    ScopedEnvironment pulse("PULSE_SERVER", server.address());
    ScopedEnvironment temporary("TMPDIR", dir.path().toUtf8());

    desktop::DesktopPermissionProbe probe;
    PermissionService service(PermissionService::Watch::nothing);
    // Permission changes found by the probe reach the service only through this connection.
    QObject::connect(&probe, &desktop::DesktopPermissionProbe::statusesChanged, &service,
                     &PermissionService::notifyPermissionChange);
    audio::PulseAudioRecorderFactory recorders;
    AppStateHarness harness;
    harness.secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    ScriptedAlerts alerts{};
    RecordingUploads uploads;
    PanelLog panel;
    AppStateCollaborators c = harness.collaborators();
    c.permissions = &probe;
    c.permissionService = &service;
    c.alerts = &alerts;
    c.recorders = &recorders;
    c.upload = &uploads;
    // The panel proxy writes into `panel`, so the test can read whether the recording panel was
    // shown.
    c.makeRecordingPanelController = [&panel](AppState&) { return std::make_unique<PanelProxy>(panel); };
    AppState state(c);
    // Every grant must be seen before the freeze, because a stopped server could not answer the
    // microphone check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.permissions().missingPermissions().first; }, 10000))
        << "the private server's microphone and the session's accessibility are granted";

    // SIGSTOP keeps the process and its socket alive, so clients wait on a server that never
    // replies instead of failing at once to connect.
    server.freeze();
    // Made after start-up and the freeze, so only the presses are measured.
    Heartbeat heartbeat;
    // The second press checks that a start after a failed one ends the same way and leaves nothing
    // behind.
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        ::testing::internal::CaptureStdout();
        QElapsedTimer pressed;
        pressed.start();
        state.session().toggleRecording();
        // `isStartingRecording` turns false whether the start succeeded or gave up; 15 s is the
        // outer bound for the wait.
        const bool ended = QTest::qWaitFor([&] { return !state.session().isStartingRecording(); }, 15000);
        const qint64 tookMs = pressed.elapsed();
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The captured output is taken first, so capture is always ended even when this assertion
        // returns early.
        ASSERT_TRUE(ended) << "the start never ended";
        // Printed after the capture ended, so it appears in the test's own output.
        std::printf("press %d on a stopped sound server: answered after %lld ms, the event loop's longest pause %lld ms\n",
                    press, static_cast<long long>(tookMs), static_cast<long long>(heartbeat.longestGapMs()));
        EXPECT_NE(out.find("Failed to start recording: the sound server does not answer"), std::string::npos) << out;
        EXPECT_NE(out.find("Recording could not start: the sound server does not answer"), std::string::npos) << out;
        // The start may take the recorder factory's time limit plus a 5000 ms margin, and no
        // longer.
        EXPECT_LT(tookMs, audio::PulseAudioRecorderFactory::defaultTimeLimit.count() + 5000);
        EXPECT_FALSE(state.session().isRecording());
        EXPECT_FALSE(state.session().hasRecorder());
        // A timeout must not be reported as a refused microphone permission.
        EXPECT_TRUE(alerts.shown.empty()) << "a stopped server is not a refused permission";
    }
    // Every press, the permission checks included, left the main thread free.
    EXPECT_LT(heartbeat.longestGapMs(), 1000);

    // The first recording after the thaw must reach the server again, although both earlier starts
    // failed against it.
    server.thaw();
    QProcess noise;
    // Random samples go into the private speaker, whose monitor feeds the default microphone.
    ASSERT_TRUE(server.playNoise(noise));
    state.session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.session().isRecording(); }, 10000)) << "no recording once the server answers";
    EXPECT_TRUE(panel.visible);
    double loudest = 0;
    // 40 ticks of 50 ms sample the level for about 2 s, keeping the maximum.
    for (int tick = 0; tick < 40; ++tick) {
        QTest::qWait(50);
        loudest = std::max(loudest, state.session().currentAudioLevel());
    }
    state.session().toggleRecording();
    // The noise is killed only after the stop, so sound reaches the recording up to its end.
    noise.kill();
    noise.waitForFinished(5000);
    EXPECT_GT(loudest, 0.01) << "the level moved: sound arrived";
    ASSERT_TRUE(QTest::qWaitFor([&] { return uploads.uploads.size() == 1; }, 10000));
    QFile recording(uploads.uploads[0].fileURL);
    ASSERT_TRUE(recording.open(QIODevice::ReadOnly)) << qPrintable(uploads.uploads[0].fileURL);
    const QByteArray head = recording.read(12);
    // Bytes 4 to 11 of an MPEG-4 file are the `ftyp` box type and its major brand; `M4A ` marks an
    // audio file.
    EXPECT_EQ(head.mid(4, 8), QByteArray("ftypM4A ")) << "an MPEG-4 audio file";
    // More than 1000 bytes means audio follows the header.
    EXPECT_GT(recording.size(), 1000);
}

} // namespace
} // namespace quillsay
