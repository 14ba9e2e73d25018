// The dictation state machine over in-memory seams: gates, start, stop, cancel, timers, Escape.

#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/Permissions.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include "platform/MemoryDefaults.h"
#include "support/AppStateHarness.h"
#include "support/ContextFakes.h"
#include "support/Fakes.h"
#include "support/RecordingFakes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// SetUp signs a user in and scripts the text context. start() then builds a fresh AppState over
// the fakes held below, so a test can change those fakes before calling start() and read back what
// the session did to them. The fakes live in the fixture, so they outlive each rebuilt state.
class RecordingSessionTest : public ::testing::Test, protected AppStateHarness {
protected:
    void SetUp() override
    {
        // A stored access token and user record make the session count as signed in; the gate test
        // removes the token to sign the user out.
        secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
        defaults.setData(settingsKey::userData,
                         QByteArray::fromStdString(encodeRecord(UserResponse{1, "a@b.c", {"user"}, std::nullopt})));
        // The context read with the cursor marker differs from the plain current context, so an
        // upload shows which of the two reads it carried.
        context.withCursor = {true, QStringLiteral("Hello [_CURSOR_]"), QStringLiteral("sel"), false};
        context.current = {true, QStringLiteral("Hello"), std::nullopt, false};
        context.screen = QStringLiteral("window text");
    }

    AppState& start()
    {
        AppStateCollaborators c = collaborators();
        c.alerts = &alerts;
        c.context = &context;
        c.recorders = &recorders;
        c.keyMonitor = &keyMonitor;
        c.sounds = &sounds;
        // Each AppState gets a proxy over the one PanelLog, so panel calls stay visible to the
        // test after the state is rebuilt or dropped.
        c.makeRecordingPanelController = [this](AppState&) { return std::make_unique<PanelProxy>(panel); };
        // With withUploadSink turned off, AppState gets no upload seam and uploads the recording
        // itself.
        c.upload = withUploadSink ? &uploads : nullptr;
        c.workspace = &workspace;
        // Recordings go under the fixture's temporary folder, so the tests can list which files
        // remain after a cancel or a failed start.
        c.recordingsFolder = recordingsFolder.filePath(QStringLiteral("recordings"));
        state = std::make_unique<AppState>(c);
        // Events and pages caused by building the state are cleared, so each test sees only what
        // its own actions caused.
        analytics.events.clear();
        presenter.pages.clear();
        return *state;
    }

    // Runs everything queued on the main thread, including work queued by queued work.
    static void drain()
    {
        // Ten rounds let work queued by queued work run too; a chain more than ten steps deep
        // would still be pending afterwards.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    // Starts a recording: the microphone opens off the main thread, the rest follows on it.
    void record()
    {
        state->session().toggleRecording();
        // The toggle returns before the microphone is open, so the helper waits up to 5 s for the
        // queued part to mark the session as recording.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().isRecording(); }, 5000));
    }

    // Waits until a requested recorder has arrived (or failed) and its queued part has run.
    void waitForTheStart()
    {
        // The start counts as settled once the session is no longer starting, whether the recorder
        // arrived or failed; the drain then runs what that outcome queued.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->session().isStartingRecording(); }, 5000));
        drain();
    }

    // Stops and waits until the background gathering has handed the recording over.
    void stopAndWaitForUpload(std::size_t expectedUploads)
    {
        state->session().toggleRecording();
        // Waits on the count of uploads rather than on the session state, because background work
        // hands the recording over after the stop returns.
        ASSERT_TRUE(QTest::qWaitFor([&] { return uploads.uploads.size() >= expectedUploads; }, 5000));
    }

    int levelTimers() const
    {
        int running = 0;
        // Level timers are told apart by their 50 ms interval. Only active timers count, so a
        // stopped timer still parented to the state is not reported.
        for (QTimer* timer : state->findChildren<QTimer*>())
            running += timer->isActive() && timer->interval() == 50 ? 1 : 0;
        return running;
    }

    ScriptedAlerts alerts{};
    ScriptedTextContext context;
    FakeAudioRecorderFactory recorders;
    FakeKeyEventMonitor keyMonitor;
    RecordingSounds sounds;
    PanelLog panel;
    RecordingUploads uploads;
    FakeWorkspace workspace;
    // Set to false before start() to build AppState without an upload seam.
    bool withUploadSink = true;
    QTemporaryDir recordingsFolder;
    std::unique_ptr<AppState> state;
};

TEST_F(RecordingSessionTest, GatesKeepTheMicrophoneClosed)
{
    struct Case {
        const char* name;
        bool signedIn;
        PermissionStatus microphone;
        bool accessibility;
        bool expectAccountPage;
        bool expectAlert;
    };
    // A signed-out user is sent to the account page with no alert. Any missing permission shows
    // the one permissions alert instead, and the account page is not opened.
    const Case cases[] = {
        {"signed out", false, PermissionStatus::authorized, true, true, false},
        {"accessibility missing", true, PermissionStatus::authorized, false, false, true},
        {"microphone denied", true, PermissionStatus::denied, true, false, true},
        {"both missing", true, PermissionStatus::notDetermined, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is set or removed in every round, because the secrets outlive each rebuilt
        // state.
        if (!c.signedIn)
            secrets.remove(settingsKey::accessToken);
        else
            secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
        permissions.microphone = c.microphone;
        permissions.accessibilityTrusted = c.accessibility;
        alerts.shown.clear();
        // A fresh state in each round picks up that round's token and permissions.
        start();
        state->session().toggleRecording();
        drain();
        // No recorder is created at all, so the gates are checked before the microphone is ever
        // asked for.
        EXPECT_EQ(recorders.log->created, 0);
        EXPECT_FALSE(state->session().isRecording());
        EXPECT_TRUE(sounds.played.isEmpty());
        EXPECT_TRUE(panel.calls.isEmpty());
        EXPECT_EQ(!presenter.pages.empty() && presenter.pages.back() == SettingsPage::account, c.expectAccountPage);
        ASSERT_EQ(alerts.shown.size(), c.expectAlert ? 1u : 0u);
        if (c.expectAlert) {
            EXPECT_EQ(alerts.shown[0].message, "Permissions Required");
        }
    }
}

TEST_F(RecordingSessionTest, MicrophoneNotAuthorizedAtStartAsksInsteadOfRecording)
{
    start();
    // The status is set on the state after start(), and the fake permissions are told to grant on
    // request. This way the start meets an undecided microphone and has to ask.
    state->permissions().setMicrophonePermissionStatus(PermissionStatus::notDetermined);
    permissions.grantMicrophoneOnRequest = true;
    state->session().startRecording();
    drain();
    EXPECT_EQ(permissions.microphoneRequests, 1);
    EXPECT_EQ(recorders.log->created, 0);
    EXPECT_FALSE(state->session().isRecording()) << "granting access later does not start a recording by itself";
    EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::authorized);
}

TEST_F(RecordingSessionTest, RecorderFailureLeavesEverythingIdle)
{
    // The recorder factory fails with this message, so the start fails only after the request for
    // the microphone has gone off the main thread.
    recorders.failure = QStringLiteral("Connection refused");
    start();
    state->session().setTranscriptionResult(QStringLiteral("old text"));
    state->session().setShowingTranscriptionResult(true);
    ::testing::internal::CaptureStdout();
    state->session().toggleRecording();
    waitForTheStart();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to start recording: Connection refused"), std::string::npos) << out;
    EXPECT_NE(out.find("Recording could not start: Connection refused"), std::string::npos) << "the user is told why";
    EXPECT_FALSE(state->session().isRecording());
    EXPECT_FALSE(state->session().hasRecorder());
    EXPECT_TRUE(sounds.played.isEmpty());
    EXPECT_FALSE(state->session().hasEscapeKeyMonitor());
    EXPECT_FALSE(analytics.events.contains("App Recording Started"));
    EXPECT_FALSE(state->session().showingTranscriptionResult()) << "the showing result was dismissed first";
    ASSERT_TRUE(state->session().failureNotice());
    EXPECT_EQ(state->session().failureNotice()->message, QStringLiteral("Recording could not start: Connection refused"));
    EXPECT_FALSE(state->session().failureNotice()->canSendAgain);
    EXPECT_TRUE(panel.visible) << "the panel says why";
    EXPECT_TRUE(QDir(recordingsFolder.filePath(QStringLiteral("recordings"))).entryList(QDir::Files).isEmpty())
        << "a start that failed leaves no file";
}

TEST_F(RecordingSessionTest, StartThenStopHandsTheRecordingToTheUpload)
{
    start();
    state->session().setTranscriptionResult(QStringLiteral("old"));
    state->session().setShowingTranscriptionResult(true);
    // The toggle returns before any recorder exists. The context is already captured here, but
    // isRecording stays false until the queued part runs.
    state->session().toggleRecording();
    // The synchronous part: the context is read while the microphone opens off the main thread.
    EXPECT_EQ(state->session().capturedTextContext, context.withCursor);
    EXPECT_EQ(state->session().currentRecordingLocale, state->settings().currentLocale());
    EXPECT_FALSE(state->session().isRecording());
    waitForTheStart();
    EXPECT_TRUE(state->session().hasRecorder());
    EXPECT_EQ(recorders.log->recording, 1);
    EXPECT_EQ(sounds.played, QStringList{"Blow"});
    // The recorder is asked for 16 kHz audio at 48000 bit/s; the format number is compared as it
    // stands.
    EXPECT_EQ(recorders.lastSettings.sampleRate, 16000.0);
    EXPECT_EQ(recorders.lastSettings.encoderBitRate, 48000);
    EXPECT_EQ(recorders.lastSettings.formatID, 1633772320);
    EXPECT_TRUE(state->session().isRecording());
    EXPECT_TRUE(panel.visible);
    EXPECT_FALSE(state->session().showingTranscriptionResult());
    EXPECT_TRUE(state->session().hasEscapeKeyMonitor());
    EXPECT_TRUE(state->session().hasDurationTimer());
    // Only the start event so far, because the cleared list began empty after start().
    EXPECT_EQ(analytics.events, QStringList{"App Recording Started"});

    stopAndWaitForUpload(1);
    EXPECT_FALSE(state->session().isRecording());
    EXPECT_EQ(recorders.log->recording, 0);
    EXPECT_EQ(recorders.log->stops, 1);
    EXPECT_FALSE(state->session().hasRecorder());
    EXPECT_FALSE(state->session().hasDurationTimer());
    EXPECT_EQ(analytics.events.last(), "App Recording Stopped");
    // Zero, because the duration is counted in whole ticks and no tick has passed yet;
    // DurationIsTheLastWholeTick traces a longer recording.
    EXPECT_EQ(analytics.lastProperties.value("duration_seconds").toDouble(), 0.0) << "stopped within the first second";
    EXPECT_TRUE(panel.visible) << "nothing hides the panel between the stop and the upload";

    const RecordingUpload& upload = uploads.uploads[0];
    // The file lives in the recordings folder given to AppState, not in a shared temporary folder.
    EXPECT_EQ(QFileInfo(upload.fileURL).absolutePath(), recordingsFolder.filePath(QStringLiteral("recordings")));
    EXPECT_TRUE(upload.fileURL.endsWith(".m4a"));
    // fullText is the cursor-marked context read at the start, not the plain current context.
    EXPECT_EQ(upload.fullText, QStringLiteral("Hello [_CURSOR_]"));
    EXPECT_EQ(upload.selectedText, QStringLiteral("sel"));
    EXPECT_TRUE(upload.hasTextFocus);
    EXPECT_FALSE(upload.screenContext);
    EXPECT_EQ(context.screenCalls, 0) << "screen context off: never captured";
    EXPECT_EQ(context.withCursorCalls, 1) << "the context taken at start is the one uploaded";
    EXPECT_EQ(context.currentCalls, 1);
}

// The application in front when a dictation starts picks its mode from the Modes page's table;
// the tray's choice overrides the table for that one dictation.
TEST_F(RecordingSessionTest, TheApplicationDictatedIntoPicksTheMode)
{
    start();
    // The selected mode is note, which applies whenever no rule matches the front application or
    // no front application is known.
    state->settings().setSelectedMode(TalkMode::note);
    // Fills the bundle identifier from the instance and the localized name from the window class.
    const auto app = [](const char* instance, const char* windowClass) {
        RunningApplication running;
        running.bundleIdentifier = QString::fromLatin1(instance);
        running.localizedName = QString::fromLatin1(windowClass);
        return running;
    };
    const struct {
        std::optional<RunningApplication> frontmost;
        std::optional<TalkMode> trayChoice;
        TalkMode mode;
        bool finalFullStop;
    } cases[] = {
        {app("konsole", "konsole"), std::nullopt, TalkMode::standard, false},
        {app("Mail", "thunderbird"), std::nullopt, TalkMode::email, true},
        {app("gedit", "Gedit"), std::nullopt, TalkMode::note, true}, // no rule: the selected mode
        {std::nullopt, std::nullopt, TalkMode::note, true},
        {app("konsole", "konsole"), TalkMode::prompt, TalkMode::prompt, true},
        {app("konsole", "konsole"), std::nullopt, TalkMode::standard, false}, // the tray's choice was used up
    };
    // The number of dictations so far, which is also the number of uploads each stop must reach.
    std::size_t dictations = 0;
    for (const auto& c : cases) {
        workspace.frontmost = c.frontmost;
        if (c.trayChoice)
            state->session().chooseModeForDictation(*c.trayChoice);
        record();
        stopAndWaitForUpload(++dictations);
        const RecordingUpload& upload = uploads.uploads.back();
        EXPECT_EQ(state->session().modeToSend(upload), c.mode) << dictations;
        EXPECT_EQ(upload.finalFullStop, c.finalFullStop) << dictations;
    }
}

// Two dictations in quick succession: the second recording starts before the first upload has read
// its file. Each recording has a file of its own, so the first upload still finds its own audio.
TEST_F(RecordingSessionTest, ANewRecordingNeverTouchesTheFileOfTheLastOne)
{
    // The fake recorders write real files, whose content says which recording wrote them.
    recorders.writeFiles = true;
    start();
    record();
    stopAndWaitForUpload(1);
    record();
    stopAndWaitForUpload(2);

    const QString first = uploads.uploads[0].fileURL;
    const QString second = uploads.uploads[1].fileURL;
    EXPECT_NE(first, second);
    // Both files are read only after both recordings, so the first must still hold its own content
    // after the second has run.
    for (const auto& [path, content] : {std::pair{first, "recording 1"}, std::pair{second, "recording 2"}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(file.readAll(), QByteArray(content)) << path.toStdString();
    }
    // Private to the user, not in the shared temporary folder.
    const QFileInfo folder(QFileInfo(first).absolutePath());
    // Every group and other permission bit must be clear on the folder holding the recordings.
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
}

TEST_F(RecordingSessionTest, ACancelledRecordingLeavesNoFile)
{
    recorders.writeFiles = true;
    start();
    record();
    // The cancel comes after the file exists, so it must delete the file, not only stop the
    // recorder.
    state->session().cancelRecording();
    drain();
    EXPECT_FALSE(state->session().isRecording());
    const QDir folder(recordingsFolder.filePath(QStringLiteral("recordings")));
    EXPECT_TRUE(folder.entryList(QDir::Files).isEmpty()) << folder.entryList(QDir::Files).join(' ').toStdString();
}

TEST_F(RecordingSessionTest, ScreenContextAndMissingStartContext)
{
    // Screen context is on, so the upload must carry the screen text from the context fake.
    defaults.setBoolean(settingsKey::useScreenContext, true);
    start();
    record();
    // With no start context, the stop reads the context again. The changed text is what gets
    // uploaded, and withCursor ends up read twice.
    state->session().capturedTextContext.reset(); // as if none had been taken
    context.withCursor.text = QStringLiteral("later [_CURSOR_]");
    stopAndWaitForUpload(1);
    EXPECT_EQ(uploads.uploads[0].screenContext, QStringLiteral("window text"));
    EXPECT_EQ(uploads.uploads[0].fullText, QStringLiteral("later [_CURSOR_]"));
    EXPECT_EQ(context.withCursorCalls, 2);
}

TEST_F(RecordingSessionTest, EscapeCancelsARecording)
{
    start();
    keyMonitor.keyDown(53); // idle: no monitor yet, nothing happens
    drain();
    EXPECT_TRUE(analytics.events.isEmpty());

    record();
    keyMonitor.keyDown(0); // another key does nothing
    drain();
    EXPECT_TRUE(state->session().isRecording());
    // 53 is the code that cancels here; its handling is queued, hence the drain before checking.
    keyMonitor.keyDown(53);
    drain();
    EXPECT_FALSE(state->session().isRecording());
    EXPECT_FALSE(state->session().hasRecorder());
    EXPECT_EQ(recorders.log->recording, 0);
    EXPECT_EQ(analytics.events.last(), "App Recording Cancelled");
    EXPECT_FALSE(panel.visible);
    EXPECT_FALSE(state->session().hasEscapeKeyMonitor());
    // The key monitor's handler is removed on cancel, so later presses reach nothing.
    EXPECT_TRUE(keyMonitor.handlers.empty());
    // Waits past any late background hand-over, so a cancelled recording that still reached the
    // upload sink would show up here.
    QTest::qWait(50);
    EXPECT_TRUE(uploads.uploads.empty()) << "a cancelled recording is never uploaded";
    EXPECT_EQ(uploads.cancellations, 0);
}

TEST_F(RecordingSessionTest, EscapeDuringUploadCancelsItSilently)
{
    start();
    record();
    stopAndWaitForUpload(1);
    // Puts the session in its uploading state, so the key press meets an upload instead of a
    // recording.
    state->session().setIsUploading(true);
    EXPECT_TRUE(panel.visible);
    keyMonitor.keyDown(53);
    drain();
    EXPECT_FALSE(state->session().isUploading());
    // The cancel goes through the upload seam exactly once and is marked as the user's doing.
    EXPECT_TRUE(state->session().uploadCancelledByUser);
    EXPECT_EQ(uploads.cancellations, 1);
    EXPECT_FALSE(panel.visible);
    EXPECT_FALSE(state->session().hasEscapeKeyMonitor());
    EXPECT_FALSE(analytics.events.contains("App Recording Cancelled")) << "nothing was recording";
}

TEST_F(RecordingSessionTest, HotKeyDuringUploadCancelsItAndRecordsAgain)
{
    start();
    record();
    stopAndWaitForUpload(1);
    state->session().setIsUploading(true);
    // Panel calls are cleared, so the last call seen comes from the new recording.
    panel.calls.clear();
    state->session().toggleRecording();
    waitForTheStart();
    EXPECT_EQ(uploads.cancellations, 1);
    EXPECT_FALSE(state->session().isUploading());
    EXPECT_TRUE(state->session().isRecording());
    EXPECT_TRUE(panel.visible) << "the new recording shows the panel last";
    EXPECT_EQ(panel.calls.last(), "show");
    EXPECT_EQ(recorders.log->recording, 1);
    // Two recorders were created and one is still recording: the hot key cancelled the upload and
    // then started a fresh recording.
    EXPECT_EQ(recorders.log->created, 2);

    stopAndWaitForUpload(2);
    EXPECT_NE(uploads.uploads[1].fileURL, uploads.uploads[0].fileURL) << "every recording has a file of its own";
}

TEST_F(RecordingSessionTest, HoldToTalkSendsAtTheReleaseAndATapStillToggles)
{
    struct Case {
        const char* name;
        bool holdToTalk;
        int heldMs;              // after the recording began; 0: let go at once (a tap)
        bool recordingAfterRelease;
    };
    // With hold to talk off, a long hold still only starts a recording. With it on, a release
    // after a hold stops and sends, while a tap leaves the recording running until the next press.
    const Case cases[] = {
        {"off: a long hold is still a toggle", false, 400, true},
        {"on: a long hold sends when the key comes up", true, 400, false},
        {"on: a tap starts, the next press stops", true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uploads.uploads.clear();
        start();
        state->session().setHoldToTalk(c.holdToTalk);
        // The shortcut's press and release handlers are driven directly, with no key monitor in
        // between.
        HotKey& shortcut = *state->session().hotKey();

        shortcut.keyDownHandler();
        // A tap releases before the recording has even begun, so with hold to talk on, that
        // release does not stop it.
        if (c.heldMs == 0)
            shortcut.keyUpHandler();
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().isRecording(); }, 5000));
        if (c.heldMs > 0) {
            // The key is held for 400 ms after recording began; with hold to talk on, the release
            // then stops the recording and sends it.
            QTest::qWait(c.heldMs);
            shortcut.keyUpHandler();
        }
        drain();
        if (!c.recordingAfterRelease) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return uploads.uploads.size() == 1; }, 5000));
        }
        EXPECT_EQ(state->session().isRecording(), c.recordingAfterRelease);

        if (c.recordingAfterRelease) {
            // The next press stops and sends; its release changes nothing.
            shortcut.keyDownHandler();
            ASSERT_TRUE(QTest::qWaitFor([&] { return uploads.uploads.size() == 1; }, 5000));
            // With hold to talk on, the stopping press is held for 350 ms. This shows that a
            // release after a press that already stopped the recording neither sends again nor
            // starts anything.
            QTest::qWait(c.holdToTalk ? 350 : 0);
            shortcut.keyUpHandler();
            drain();
            EXPECT_FALSE(state->session().isRecording());
            EXPECT_FALSE(state->session().isStartingRecording());
        }
        EXPECT_EQ(uploads.uploads.size(), 1u);
        EXPECT_EQ(recorders.log->created, 1) << "one recording per dictation";
        // The state is dropped and the recorder log replaced, so each case counts its recorders
        // from zero.
        state.reset();
        recorders.log = std::make_shared<FakeAudioRecorder::Log>();
    }
}

TEST_F(RecordingSessionTest, HoldToTalkIsKeptBesideTheShortcutAndReported)
{
    start();
    EXPECT_FALSE(state->session().holdToTalk()) << "off until the user turns it on";
    state->session().setHoldToTalk(true);
    // Stored in defaults under the shortcut's hold-to-talk key, which the next start reads back.
    EXPECT_EQ(defaults.boolean(settingsKey::shortcutHoldToTalk), true);
    EXPECT_EQ(analytics.events.last(), "App Shortcut Changed");
    EXPECT_EQ(analytics.lastProperties.value("holdToTalk"), QVariant(true));
    // Changing the key combination reports the hold-to-talk setting along with it.
    state->session().updateShortcut(KeyCombo(Key::d, ModifierFlags{ModifierFlags::control}));
    EXPECT_EQ(analytics.lastProperties.value("holdToTalk"), QVariant(true));

    state.reset();
    start();
    EXPECT_TRUE(state->session().holdToTalk()) << "read back at the next start";
}

TEST_F(RecordingSessionTest, DurationIsTheLastWholeTick)
{
    start();
    record();
    // 1.6 s is past the first one-second tick and short of the second, so counting in whole ticks
    // gives 1.0.
    QTest::qWait(1600);
    EXPECT_NEAR(state->session().recordingDuration(), 1.0, 0.25);
    stopAndWaitForUpload(1);
    const double reported = analytics.lastProperties.value("duration_seconds").toDouble();
    EXPECT_NEAR(reported, 1.0, 0.25) << "the last tick, not the 1.6 s that passed";
    // The duration returns to zero once the recording has stopped.
    EXPECT_EQ(state->session().recordingDuration(), 0.0);
    // The upload carries the same duration as the analytics event.
    EXPECT_DOUBLE_EQ(uploads.uploads[0].durationSeconds, reported);
}

TEST_F(RecordingSessionTest, LevelFollowsTheRecorderPower)
{
    struct Case {
        float power;
        double level;
    };
    // The level is 10^(power/20) capped at 1. So -20 dB gives 0.1, -160 gives 1e-8, and -6 gives
    // about 0.501, while 0 and +6 both give 1.
    const Case cases[] = {{-20, 0.1}, {0, 1}, {6, 1}, {-160, 1e-8}, {-6, std::pow(10.0, -0.3)}};
    start();
    record();
    for (const Case& c : cases) {
        recorders.log->power = c.power;
        const int updates = recorders.log->meterUpdates;
        // Waits for at least two more meter updates, so a read of the new power has completed
        // before the level is checked.
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorders.log->meterUpdates > updates + 1; }, 2000));
        // The tolerance is relative to the expected level, so even the 1e-8 case is checked
        // closely.
        EXPECT_NEAR(state->session().currentAudioLevel(), c.level, c.level * 1e-4) << c.power;
    }
    state->session().toggleRecording();
    drain();
    EXPECT_EQ(state->session().currentAudioLevel(), 0.0);
    // The level timer stops itself some time after recording ends, so the test waits for it rather
    // than only draining.
    ASSERT_TRUE(QTest::qWaitFor([&] { return levelTimers() == 0; }, 2000)) << "the level timer ends itself";
}

TEST_F(RecordingSessionTest, RapidPressesLeakNothing)
{
    start();
    // Forty toggles, every third one with no wait, so some stops arrive while a recorder is still
    // being made off the main thread.
    for (int press = 0; press < 40; ++press) {
        state->session().toggleRecording();
        QTest::qWait(press % 3 == 0 ? 0 : 50);
    }
    // A final cancel ends whatever state the presses left behind, recording or starting.
    state->session().cancelRecording();
    drain();
    // The wait lets late recorder arrivals land and be stopped before the counts are read.
    QTest::qWait(120);
    drain();
    EXPECT_FALSE(state->session().isRecording());
    EXPECT_EQ(recorders.log->recording, 0) << "every recorder was stopped";
    EXPECT_EQ(levelTimers(), 0);
    EXPECT_FALSE(state->session().hasDurationTimer());
    EXPECT_TRUE(keyMonitor.handlers.empty());
    // More than five recorders shows the presses really started recordings rather than being
    // swallowed.
    EXPECT_GT(recorders.log->created, 5);
}

// With no upload seam AppState uploads the recording itself; with nowhere to send it the
// session still ends, and says why.
TEST_F(RecordingSessionTest, WithoutAnUploadSinkAppStateUploadsAndAFailedUploadEndsTheSession)
{
    // No upload seam, so AppState's own upload runs, and in this harness it has nowhere to send
    // the recording.
    withUploadSink = false;
    start();
    record();
    ::testing::internal::CaptureStdout();
    state->session().toggleRecording();
    // The session counts as ended once a failure notice exists and the uploading flag is down.
    const bool ended = QTest::qWaitFor([&] { return state->session().failureNotice() && !state->session().isUploading(); }, 5000);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    // The latency line shows the context was captured before the failed upload attempt.
    EXPECT_NE(out.find("⏱ [Latency] Context captured in "), std::string::npos) << out;
    EXPECT_NE(out.find("Upload failed"), std::string::npos) << out;
    EXPECT_TRUE(panel.visible) << "the panel says why nothing came";
    EXPECT_FALSE(state->session().isUploading());
    EXPECT_FALSE(state->session().hasEscapeKeyMonitor());
}

TEST_F(RecordingSessionTest, SoundOffAndNoEscapeMonitorStillRecord)
{
    defaults.setBoolean(settingsKey::playSoundEffects, false);
    // Sound effects are off and no key monitor is available; neither is needed for a recording to
    // start and be handed to the upload.
    keyMonitor.available = false;
    start();
    record();
    EXPECT_TRUE(sounds.played.isEmpty());
    EXPECT_FALSE(state->session().hasEscapeKeyMonitor());
    stopAndWaitForUpload(1);
}

} // namespace
} // namespace quillsay
