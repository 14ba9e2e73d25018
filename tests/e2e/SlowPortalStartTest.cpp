// Quillsay starting in a Wayland-like session whose desktop portal is slow or silent: a stand-in
// portal (GlobalShortcuts and RemoteDesktop) on the session bus answers its requests late or never,
// and never answers a withdrawal, as a hung portal does; a stand-in tray host (the status-notifier
// watcher) shows what a panel would show. The tray icon must be there while the portal still has
// not answered, the shortcut the desktop binds late must reach the tray's menu, and quitting must
// not wait for the portal.
#include "ChildProcess.h"
#include "support/StandInDesktop.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace quillsay {
namespace {

using testing::StandInDesktop;
using testing::standInSessionEnvironment;
using testing::TrayRegistration;
using testing::trayItemProperty;
using testing::trayMenuLabels;

class SlowPortalStart : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        desktop = std::make_unique<StandInDesktop>(GetParam());
        ASSERT_TRUE(desktop->isRegistered()) << "the session bus already has a portal or a tray host";
        ASSERT_TRUE(work.isValid());
    }

    bool startApp() { return app.start(QStringLiteral(QUILLSAY_APP_BINARY), {}, standInSessionEnvironment(work.path())); }

    // The tray item Quillsay registered, once there is one (bounded only so a failure ends).
    std::optional<TrayRegistration> waitForTrayItem(const StandInDesktop& desktop)
    {
        (void)QTest::qWaitFor([&] { return desktop.trayRegistration().has_value(); }, 30000);
        return desktop.trayRegistration();
    }

    // The app goes first: a portal gone under it would be started afresh by the bus.
    void TearDown() override { app.stop(); }

    std::unique_ptr<StandInDesktop> desktop;
    QTemporaryDir work;
    demo::ChildProcess app{QStringLiteral("quillsay")};
};

// The tray is up before the shortcuts portal has answered, showing Quillsay; whatever the desktop
// binds later is the shortcut the tray's menu names.
TEST_P(SlowPortalStart, TrayComesUpWhileThePortalHasNotAnswered)
{
    StandInDesktop& desktop = *this->desktop;
    ASSERT_TRUE(startApp());
    const std::optional<TrayRegistration> tray = waitForTrayItem(desktop);
    ASSERT_TRUE(tray) << "no tray icon:\n  " << qPrintable(app.lines().join(QStringLiteral("\n  ")));
    const QString item = tray->item;
    EXPECT_FALSE(tray->portalHadAnswered) << "the tray waited for the portal's answer";
    EXPECT_FALSE(tray->portalHadBeenWithdrawn) << "the tray waited for the portal until giving up on it";
    EXPECT_EQ(trayItemProperty(item, QStringLiteral("Id")).toString(), QStringLiteral("Quillsay"));
    EXPECT_EQ(trayItemProperty(item, QStringLiteral("Status")).toString(), QStringLiteral("Active"));

    if (GetParam() >= 0) {
        // The desktop's key, once bound, is the one the menu tells the user to press.
        const bool named = QTest::qWaitFor(
            [&] { return trayMenuLabels(item).join(QLatin1Char('|')).contains(desktop.script.boundTrigger); },
            GetParam() + 20000);
        EXPECT_TRUE(named) << "menu: " << qPrintable(trayMenuLabels(item).join(QStringLiteral(" | "))) << "\n  "
                           << qPrintable(app.lines().join(QStringLiteral("\n  ")));
    }
}

// Quitting while the desktop's remote-control question is open, and nobody answers it nor the
// withdrawal: the process ends on its own, without the watchdog.
TEST_P(SlowPortalStart, QuitEndsWhileTheConsentQuestionIsOpen)
{
    StandInDesktop& desktop = *this->desktop;
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitForTrayItem(desktop));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard lock(desktop.script.mutex);
            return desktop.script.consentAsked;
        },
        20000))
        << "Quillsay did not ask for remote control";

    const qint64 pid = app.pid();
    ASSERT_EQ(::kill(pid_t(pid), SIGTERM), 0);
    // The quit watchdog would end it with status 1 after a few seconds; this waits longer than
    // that, so only a quit that finished by itself passes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.isRunning(); }, 30000));
    EXPECT_EQ(app.exitCode(), std::optional<int>(0))
        << "the quit did not finish by itself:\n  " << qPrintable(app.lines().join(QStringLiteral("\n  ")));
    std::lock_guard lock(desktop.script.mutex);
    EXPECT_TRUE(desktop.script.withdrawnRequests.contains(desktop.script.consentRequest))
        << "the question was left on the screen";
}

// A portal that does not say what devices it offers (the whole portal hangs on that read): the
// tray comes up all the same, a late answer still gives the paste its remote keyboard (the app asks
// for it), and with no answer at all, quitting does not wait for one.
TEST(HungPortalStart, TheTrayComesUpALateAnswerIsUsedAndQuitDoesNotWait)
{
    struct Case {
        const char* what;
        bool answerOnceTheTrayIsUp;
    };
    for (const Case& c : {Case{"answered once the tray is up", true}, Case{"never answered", false}}) {
        SCOPED_TRACE(c.what);
        StandInDesktop desktop(-1, /*deviceTypesHeld=*/true);
        ASSERT_TRUE(desktop.isRegistered()) << "the session bus already has a portal or a tray host";
        QTemporaryDir work;
        ASSERT_TRUE(work.isValid());
        demo::ChildProcess app{QStringLiteral("quillsay")};
        ASSERT_TRUE(app.start(QStringLiteral(QUILLSAY_APP_BINARY), {}, standInSessionEnvironment(work.path())));
        (void)QTest::qWaitFor([&] { return desktop.trayRegistration().has_value(); }, 30000);
        ASSERT_TRUE(desktop.trayRegistration()) << "no tray icon:\n  " << qPrintable(app.lines().join(QStringLiteral("\n  ")));
        {
            std::lock_guard lock(desktop.script.mutex);
            ASSERT_GE(desktop.script.deviceTypesAsked, 1) << "the app never asked the portal for a keyboard";
        }
        if (c.answerOnceTheTrayIsUp) {
            desktop.answerDeviceTypes();
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    std::lock_guard lock(desktop.script.mutex);
                    return desktop.script.consentAsked;
                },
                20000))
                << "the portal's late answer was not used:\n  " << qPrintable(app.lines().join(QStringLiteral("\n  ")));
        }
        ASSERT_EQ(::kill(pid_t(app.pid()), SIGTERM), 0);
        // Longer than the quit watchdog's bound: only a quit that finished by itself exits with 0.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !app.isRunning(); }, 30000));
        EXPECT_EQ(app.exitCode(), std::optional<int>(0))
            << "the quit did not finish by itself:\n  " << qPrintable(app.lines().join(QStringLiteral("\n  ")));
        app.stop();
    }
}

// The portal's answer to the shortcuts: never, or after five seconds.
INSTANTIATE_TEST_SUITE_P(Portals, SlowPortalStart, ::testing::Values(-1, 5000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? std::string("NeverAnswers") : std::string("AnswersAfterFiveSeconds");
                         });

} // namespace
} // namespace quillsay

