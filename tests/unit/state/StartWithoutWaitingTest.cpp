// Nothing the main thread asks of the operating system may hold it up: the stored token comes
// from a keyring that can take its time, and the microphone from a sound server that can stop
// answering. Both are asked off the main thread; these cases hold the answer back and look at
// what the user meets meanwhile and afterwards.

#include "state/Account.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/SettingsKeys.h"

#include "platform/MemoryDefaults.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/RecordingFakes.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QTest>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// A secret store whose read answers only when the test lets it, as a keyring that waits for an
// unlock (or never answers) does.
class HeldSecretStore final : public SecretStore {
public:
    std::optional<QString> read(const QString& key) override
    {
        ++reads;
        answer.acquire();
        return inner.read(key);
    }
    bool store(const QString& key, const QString& secret) override { return inner.store(key, secret); }
    bool remove(const QString& key) override { return inner.remove(key); }
    QSemaphore answer;
    MemorySecretStore inner;
    std::atomic<int> reads{0};
};

// Makes recorders only when the test lets it, as a sound server that takes its time does.
class HeldRecorders final : public AudioRecorderFactory {
public:
    Result create(const QString& filePath, const AudioRecorderSettings& settings) override
    {
        ++requests;
        proceed.acquire();
        return inner.create(filePath, settings);
    }
    QSemaphore proceed;
    FakeAudioRecorderFactory inner;
    std::atomic<int> requests{0};
};

class StartWithoutWaitingTest : public ::testing::Test, protected AppStateHarness {
protected:
    void SetUp() override
    {
        defaults.setData(settingsKey::userData,
                         QByteArray::fromStdString(encodeRecord(UserResponse{1, "a@b.c", {"user"}, std::nullopt})));
    }
    void TearDown() override
    {
        // Whatever is still held is let go, so no thread outlives the test's objects.
        secrets.answer.release(100);
        recorders.proceed.release(100);
        state.reset();
    }

    AppState& start(bool tokenInBackground, std::chrono::milliseconds microphoneOpenLimit = std::chrono::seconds(5))
    {
        AppStateCollaborators c = collaborators();
        c.secrets = &secrets;
        c.alerts = &alerts;
        c.recorders = &recorders;
        c.sounds = &sounds;
        c.makeRecordingPanelController = [this](AppState&) { return std::make_unique<PanelProxy>(panel); };
        c.readAccessTokenInBackground = tokenInBackground;
        c.microphoneOpenLimit = microphoneOpenLimit;
        c.recordingsFolder = recordingsFolder.path();
        if (!tokenInBackground)
            secrets.answer.release(); // read on this thread: it must not wait for the test
        state = std::make_unique<AppState>(c);
        return *state;
    }

    // The event loop keeps turning: a timer started now fires.
    static bool eventLoopTurns()
    {
        bool fired = false;
        QTimer::singleShot(10, [&] { fired = true; });
        return QTest::qWaitFor([&] { return fired; }, 2000);
    }

    // Holds its answer until the test releases it; takes the place of the harness's store.
    HeldSecretStore secrets;
    ScriptedAlerts alerts{};
    HeldRecorders recorders;
    RecordingSounds sounds;
    PanelLog panel;
    QTemporaryDir recordingsFolder;
    std::unique_ptr<AppState> state;
};

TEST_F(StartWithoutWaitingTest, TheStartDoesNotWaitForTheKeyringAndFinishesWhenItAnswers)
{
    struct Case {
        const char* name;
        std::optional<QString> stored;
        bool accessibility;
        std::vector<SettingsPage> pagesAfterwards;
    };
    const Case cases[] = {
        {"signed in, all granted", QStringLiteral("tok"), true, {}},
        {"signed in, a permission missing", QStringLiteral("tok"), false, {SettingsPage::permissions}},
        {"signed out", std::nullopt, true, {SettingsPage::account}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secrets.inner.secrets.clear();
        if (c.stored)
            secrets.inner.store(settingsKey::accessToken, *c.stored);
        permissions.accessibilityTrusted = c.accessibility;
        presenter.pages.clear();

        const int readsBefore = secrets.reads;
        start(true);
        // The constructor has returned although the keyring has not answered.
        ASSERT_TRUE(QTest::qWaitFor([&] { return secrets.reads == readsBefore + 1; }, 5000));
        EXPECT_TRUE(state->account().isAccessTokenPending());
        EXPECT_FALSE(state->account().accessToken());
        EXPECT_TRUE(eventLoopTurns());
        EXPECT_TRUE(presenter.pages.empty()) << "neither the sign-in view nor the permissions page yet";

        secrets.answer.release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->account().isAccessTokenPending(); }, 5000));
        EXPECT_EQ(state->account().accessToken(), c.stored);
        std::vector<SettingsPage> pages;
        for (SettingsPage page : presenter.pages)
            pages.push_back(page);
        EXPECT_EQ(pages, c.pagesAfterwards);
        state.reset();
    }
}

TEST_F(StartWithoutWaitingTest, TheShortcutBeforeTheTokenArrivesSaysSoAndOpensNothing)
{
    secrets.inner.store(settingsKey::accessToken, QStringLiteral("tok"));
    start(true);
    ::testing::internal::CaptureStdout();
    state->session().toggleRecording();
    QCoreApplication::processEvents();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Recording could not start: still waiting for the keyring"), std::string::npos) << out;
    EXPECT_TRUE(presenter.pages.empty()) << "not treated as signed out";
    EXPECT_EQ(recorders.requests, 0);
    EXPECT_FALSE(state->session().isRecording());

    // Once the token is there, the same shortcut records.
    secrets.answer.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->account().isAccessTokenPending(); }, 5000));
    recorders.proceed.release();
    state->session().toggleRecording();
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->session().isRecording(); }, 5000));
}

TEST_F(StartWithoutWaitingTest, ASignInWhileTheKeyringIsSilentIsNotUndoneByItsLateAnswer)
{
    secrets.inner.store(settingsKey::accessToken, QStringLiteral("old"));
    start(true);
    state->account().setAccessToken(QStringLiteral("new"));
    EXPECT_FALSE(state->account().isAccessTokenPending());
    secrets.answer.release();
    QTest::qWait(100);
    EXPECT_EQ(state->account().accessToken(), QStringLiteral("new"));
    EXPECT_EQ(secrets.inner.read(settingsKey::accessToken), QStringLiteral("new"));
}

TEST_F(StartWithoutWaitingTest, TheMicrophoneIsOpenedOffTheMainThread)
{
    secrets.inner.store(settingsKey::accessToken, QStringLiteral("tok"));
    start(false);
    ASSERT_EQ(state->account().accessToken(), QStringLiteral("tok"));

    state->session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorders.requests == 1; }, 5000));
    EXPECT_TRUE(state->session().isStartingRecording());
    EXPECT_TRUE(eventLoopTurns()) << "the main thread is not waiting for the sound server";
    EXPECT_FALSE(state->session().isRecording());
    EXPECT_TRUE(sounds.played.isEmpty()) << "no start sound before the microphone is open";

    // Pressing again meanwhile does not ask for a second microphone.
    state->session().toggleRecording();
    QTest::qWait(50);
    EXPECT_EQ(recorders.requests, 1);

    recorders.proceed.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().isRecording(); }, 5000));
    EXPECT_FALSE(state->session().isStartingRecording());
    EXPECT_EQ(recorders.inner.log->recording, 1);
    EXPECT_EQ(sounds.played, QStringList{"Blow"});
    EXPECT_TRUE(panel.visible);
}

TEST_F(StartWithoutWaitingTest, ACancelWhileTheMicrophoneOpensDropsIt)
{
    secrets.inner.store(settingsKey::accessToken, QStringLiteral("tok"));
    start(false);
    state->session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorders.requests == 1; }, 5000));
    state->session().cancelRecording();
    QCoreApplication::processEvents();
    EXPECT_FALSE(state->session().isStartingRecording());

    recorders.proceed.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorders.inner.log->created == 1; }, 5000));
    QTest::qWait(100);
    EXPECT_FALSE(state->session().isRecording());
    EXPECT_FALSE(state->session().hasRecorder());
    EXPECT_EQ(recorders.inner.log->recording, 0);
    EXPECT_TRUE(sounds.played.isEmpty());
    EXPECT_FALSE(analytics.events.contains("App Recording Started"));
    EXPECT_FALSE(panel.visible);

    // The next press starts normally.
    recorders.proceed.release();
    state->session().toggleRecording();
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->session().isRecording(); }, 5000));
}

TEST_F(StartWithoutWaitingTest, AMicrophoneThatNeverOpensFailsTheStartAndTheNextPressWorks)
{
    secrets.inner.store(settingsKey::accessToken, QStringLiteral("tok"));
    recorders.inner.writeFiles = true;
    start(false, std::chrono::milliseconds(200));
    ::testing::internal::CaptureStdout();
    state->session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorders.requests == 1; }, 5000));

    // The sound server keeps silent past the limit: the user is told, and nothing is left pending.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->session().isStartingRecording(); }, 5000));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to start recording: the microphone did not open within 0.2 s"), std::string::npos) << out;
    ASSERT_TRUE(state->session().failureNotice());
    EXPECT_TRUE(state->session().failureNotice()->message.startsWith("Recording could not start"));
    EXPECT_FALSE(state->session().isRecording());

    // The next press asks for a microphone again instead of being ignored.
    recorders.proceed.release(2);
    state->session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().isRecording(); }, 5000));
    EXPECT_EQ(recorders.requests, 2);

    // The late recorder of the failed start was dropped: one recording runs, and only its file exists.
    QTest::qWait(100);
    EXPECT_EQ(recorders.inner.log->recording, 1);
    EXPECT_EQ(QDir(recordingsFolder.path()).entryList(QDir::Files).size(), 1)
        << QDir(recordingsFolder.path()).entryList(QDir::Files).join(',').toStdString();
}

TEST_F(StartWithoutWaitingTest, HoldToTalkLetGoBeforeTheMicrophoneOpenedSendsNothing)
{
    secrets.inner.store(settingsKey::accessToken, QStringLiteral("tok"));
    start(false);
    state->session().setHoldToTalk(true);
    state->session().hotKey()->keyDownHandler();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorders.requests == 1; }, 5000));
    QTest::qWait(DictationSession::holdToTalkTapLimit.count() + 50);
    state->session().hotKey()->keyUpHandler();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->session().isStartingRecording(); }, 5000));

    recorders.proceed.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorders.inner.log->created == 1; }, 5000));
    QTest::qWait(100);
    EXPECT_FALSE(state->session().isRecording()) << "the key is up: nothing may record now";
    EXPECT_EQ(recorders.inner.log->recording, 0);
}

} // namespace
} // namespace quillsay
