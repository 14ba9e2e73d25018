// The sound stops coming mid-recording: the sound server of the test's own dies, or its
// microphone is unloaded. The real recorder, permission probe and AppState, with the upload over
// real HTTP to a scripted service.
#include "ScriptedHttpServer.h"
#include "platform/MemoryDefaults.h"
#include "platform/PermissionService.h"
#include "platform/audio/PulseAudioRecorder.h"
#include "platform/desktop/DesktopPermissionProbe.h"
#include "platform/desktop/NetworkHttpSession.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/Permissions.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/RecordingFakes.h"
#include "support/ScopedEnvironment.h"
#include "PrivateSoundServer.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// The scripted reply of `/talk`; its `text` is what `expectCutButTranscribed` expects to be
// pasted.
const char* transcription =
    R"({"text":"Thanks for the update.","usage":{"period_start_date":"2025-03-01T00:00:00.000Z",)"
    R"("period_end_date":"2025-03-31T00:00:00.000Z","period_words_used":3,"period_words_limit":10000,)"
    R"("lifetime_words_used":3}})";

// The fixture inherits `AppStateHarness`, so `secrets`, `collaborators()` and the other harness
// members are used directly.
class SoundCutTest : public ::testing::Test, protected AppStateHarness {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
            GTEST_SKIP() << "needs scripts/desktop-session (accessibility bus and display)";
        // `sound.start()` writes into this folder, so it must exist first.
        QDir().mkpath(serverFolder());
        const QString failure = sound.start();
        ASSERT_TRUE(failure.isEmpty()) << qPrintable(failure);
        // Held by pointer because the address is only known after `start()` succeeds.
        pulse = std::make_unique<ScopedEnvironment>("PULSE_SERVER", sound.address());
        // Answers the start-up refresh, which the wait on `account().user()` below depends on.
        service.script("/users/me", ScriptedAnswer::respond(200, R"({"id":42,"email":"ada@example.org","roles":["user"]})"));
        service.script("/talk", ScriptedAnswer::respond(201, transcription));
        QObject::connect(&probe, &desktop::DesktopPermissionProbe::statusesChanged, &permissions,
                         &PermissionService::notifyPermissionChange);
        secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
        // Reports a focused text field, so the transcription is inserted and lands in
        // `context.inserted`.
        context.current.hasTextFocus = true;
        AppStateCollaborators c = collaborators();
        c.permissions = &probe;
        c.permissionService = &permissions;
        c.alerts = &alerts;
        c.recorders = &recorders;
        c.http = &http;
        c.context = &context;
        c.origins = ServiceOrigins{service.origin(), "http://127.0.0.1:9", "http://127.0.0.1:9/authorize",
                                   service.origin() + "/analytics"};
        c.recordingsFolder = folder.filePath(QStringLiteral("recordings"));
        c.makeRecordingPanelController = [this](AppState&) { return std::make_unique<PanelProxy>(panel); };
        state = std::make_unique<AppState>(c);
        // Dictation may begin only after the account is loaded and every permission is granted.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->account().user().has_value(); }, 10000)) << "the start-up refresh did not end";
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->permissions().missingPermissions().first; }, 10000));
    }
    void TearDown() override
    {
        // Stops the player before `state` and the server go, so no `pacat` outlives the test.
        stopNoise();
        state.reset();
    }
    QString serverFolder() const { return folder.filePath(QStringLiteral("server")); }

    // A failed `ASSERT` here returns only from this helper, and the calling test goes on.
    void startNoise() { ASSERT_TRUE(sound.playNoise(noise)); }
    void stopNoise()
    {
        noise.kill();
        noise.waitForFinished(5000);
    }
    // Starts a dictation and records until sound has been heard for a while.
    void recordSomeSound()
    {
        startNoise();
        state->session().toggleRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().isRecording(); }, 10000)) << "no recording started";
        // A level above 0.01 proves samples arrive; 1.5 s more gives the cut recording something
        // to transcribe.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().currentAudioLevel() > 0.01; }, 10000)) << "no sound arrived";
        QTest::qWait(1500);
    }
    // Without a press the recording ends, what was heard is transcribed and pasted, and the panel
    // says the text is only a part.
    void expectCutButTranscribed(const QString& reason)
    {
        // No second toggle is made: the loss of sound itself must end the recording.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->session().isRecording(); }, 10000)) << "the recording went on";
        // Waits up to 20 s for both the paste and the failure notice, since the upload and
        // transcription follow the cut.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !context.inserted.isEmpty() && state->session().failureNotice(); }, 20000));
        EXPECT_EQ(context.inserted.first(), QStringLiteral("Thanks for the update."));
        EXPECT_TRUE(state->session().failureNotice()->message.startsWith(QStringLiteral("The recording was cut: ") + reason))
            << qPrintable(state->session().failureNotice()->message);
        EXPECT_TRUE(state->session().failureNotice()->detail.contains(QLatin1String("only what was recorded")));
        EXPECT_TRUE(panel.visible);
        // Counts the `/talk` requests: the cut recording must be uploaded exactly once.
        std::size_t uploads = 0;
        for (const ScriptedRequest& request : service.requests())
            uploads += request.path == "/talk";
        EXPECT_EQ(uploads, 1u);
    }

    QTemporaryDir folder;
    // Declared after `folder`, whose path it is built from, so `folder` must be constructed first.
    PrivateSoundServer sound{folder.filePath(QStringLiteral("server"))};
    std::unique_ptr<ScopedEnvironment> pulse;
    QProcess noise;
    ScriptedHttpServer service;
    desktop::DesktopPermissionProbe probe;
    PermissionService permissions{PermissionService::Watch::nothing};
    audio::PulseAudioRecorderFactory recorders;
    desktop::NetworkHttpSession http;
    ScriptedAlerts alerts{};
    InsertingContext context;
    PanelLog panel;
    // Declared last, so it is destroyed before the server, the player and the fakes it uses.
    std::unique_ptr<AppState> state;
};

TEST_F(SoundCutTest, TheSoundServerDiesThenTheNextDictationReconnectsWithoutAPermissionsAlert)
{
    recordSomeSound();
    // `stop()` resumes the process first, then kills it, so the recorder sees the server
    // disappear.
    sound.stop();
    expectCutButTranscribed(QStringLiteral("the sound server went away"));
    stopNoise();

    // A look at the permissions while the server is down, as a change on the desktop brings.
    state->permissions().checkPermissions();
    // Gives that permission check time to run against the downed server before it returns.
    QTest::qWait(1000);
    // The same folder gives the same socket path, so the `PULSE_SERVER` set in `SetUp` stays
    // valid.
    ASSERT_TRUE(sound.start().isEmpty());
    context.inserted.clear();
    // The notice and inserted text of the cut recording are cleared, so the next dictation's
    // results are not mixed with them.
    state->session().dismissFailureNotice();
    startNoise();
    state->session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().isRecording(); }, 10000)) << "no recording after the restart";
    EXPECT_TRUE(alerts.shown.empty()) << qPrintable(alerts.shown.empty() ? QString() : alerts.shown[0].message);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().currentAudioLevel() > 0.01; }, 10000)) << "the new recording hears nothing";
}

TEST_F(SoundCutTest, AnUnloadedMicrophoneEndsTheRecordingInsteadOfRecordingTheSpeakers)
{
    recordSomeSound();
    QProcess unload;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), QString::fromUtf8(sound.address()));
    unload.setProcessEnvironment(environment);
    // Removes the virtual microphone; the recording must end instead of falling back to the
    // speaker's monitor.
    unload.start(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QStringLiteral("module-remap-source")});
    ASSERT_TRUE(unload.waitForFinished(5000));
    // On failure, `pactl`'s error text is shown.
    ASSERT_EQ(unload.exitCode(), 0) << unload.readAllStandardError().constData();
    expectCutButTranscribed(QStringLiteral("the microphone went away"));
}

} // namespace
} // namespace quillsay
