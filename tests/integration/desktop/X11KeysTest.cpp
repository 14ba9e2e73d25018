// The X11 key backends on the session's real X server: grabs fired by synthetic key presses, a
// grab another client already holds, and raw key events seen while a GTK window has the focus.

#include "hotkey/HotKey.h"
#include "platform/x11/X11HotKeyRegistrar.h"
#include "platform/x11/XInputKeyMonitor.h"

#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

bool xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

class X11KeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs the desktop session's X server";
    }
};

const KeyCombo altSpace(Key::space, ModifierFlags{ModifierFlags::option});
const KeyCombo controlAltK(Key::k, ModifierFlags{ModifierFlags::control | ModifierFlags::option});

TEST_F(X11KeysTest, AltSpaceFiresTheGrabWhateverTheLockKeys)
{
    x11::X11HotKeyRegistrar registrar;
    ASSERT_TRUE(registrar.isConnected());
    HotKeysController hotKeys(&registrar);
    int presses = 0;
    HotKey hotKey(&hotKeys, altSpace, [&] { ++presses; });
    ASSERT_EQ(hotKey.registrationFailure(), HotKeyRegistrar::Failure::none) << qPrintable(hotKey.registrationMessage());

    ASSERT_TRUE(xdotool({"key", "alt+space"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return presses == 1; }, 5000));
    ASSERT_TRUE(xdotool({"key", "Caps_Lock", "alt+space", "Caps_Lock"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return presses == 2; }, 5000)) << "with Caps Lock on";
    ASSERT_TRUE(xdotool({"key", "Num_Lock", "alt+space", "Num_Lock"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return presses == 3; }, 5000)) << "with Num Lock on";

    // Other combinations do not fire it.
    ASSERT_TRUE(xdotool({"key", "ctrl+space", "space", "alt+shift+space"}));
    QTest::qWait(200);
    EXPECT_EQ(presses, 3);

    // A held key repeats; the hot key fires once per press.
    ASSERT_TRUE(xdotool({"keydown", "alt+space", "sleep", "0.8", "keyup", "space", "keyup", "alt"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return presses == 4; }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(presses, 4);
}

TEST_F(X11KeysTest, AHeldShortcutIsOnePressAndOneReleaseWhateverTheAutoRepeat)
{
    // Hold-to-talk ends the dictation at the release: a repeat must never look like one.
    x11::X11HotKeyRegistrar registrar;
    ASSERT_TRUE(registrar.isConnected());
    EXPECT_TRUE(registrar.hasDetectableAutoRepeat());
    HotKeysController hotKeys(&registrar);
    int presses = 0;
    int releases = 0;
    HotKey hotKey(&hotKeys, altSpace, [&] { ++presses; }, [&] { ++releases; });
    ASSERT_EQ(hotKey.registrationFailure(), HotKeyRegistrar::Failure::none) << qPrintable(hotKey.registrationMessage());

    ASSERT_TRUE(xdotool({"keydown", "alt+space"}));
    // Long past the server's repeat delay: many repeats have come by now.
    QTest::qWait(2000);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 0) << "no release while the key is still down";
    ASSERT_TRUE(xdotool({"keyup", "space", "keyup", "alt"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return releases == 1; }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 1);
}

TEST_F(X11KeysTest, SecondClientGetsBadAccessUntilTheFirstLetsGo)
{
    x11::X11HotKeyRegistrar first;
    x11::X11HotKeyRegistrar second;
    ASSERT_TRUE(first.isConnected() && second.isConnected());
    const auto held = first.registerGlobalShortcut(QStringLiteral("held"), altSpace.key(), altSpace.modifiers());
    ASSERT_TRUE(held.succeeded());

    const auto refused = second.registerGlobalShortcut(QStringLiteral("refused"), altSpace.key(), altSpace.modifiers());
    EXPECT_FALSE(refused.succeeded());
    EXPECT_EQ(refused.failure, HotKeyRegistrar::Failure::takenByAnotherApplication);
    EXPECT_EQ(refused.message, "taken by another application");

    // Through the registry, the failure is published on the hot key.
    HotKeysController hotKeys(&second);
    HotKey hotKey(&hotKeys, altSpace);
    EXPECT_TRUE(hotKey.isTakenByAnotherApplication());

    first.unregisterGlobalShortcut(QStringLiteral("held"));
    const auto retried = second.registerGlobalShortcut(QStringLiteral("retried"), altSpace.key(), altSpace.modifiers());
    EXPECT_TRUE(retried.succeeded()) << "the combination is free once its holder lets go";
}

TEST_F(X11KeysTest, ReplacingAHotKeyWithTheSameCombinationKeepsTheGrab)
{
    x11::X11HotKeyRegistrar registrar;
    HotKeysController hotKeys(&registrar);
    int presses = 0;
    auto previous = std::make_unique<HotKey>(&hotKeys, controlAltK);
    // As updateShortcut does: the new hot key registers while the previous one still exists.
    HotKey replacement(&hotKeys, controlAltK, [&] { ++presses; });
    previous.reset();
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return presses == 1; }, 5000));
}

TEST_F(X11KeysTest, UnknownKeysAreReportedNotGrabbed)
{
    x11::X11HotKeyRegistrar registrar;
    const auto fn = registrar.registerGlobalShortcut(QStringLiteral("fn"), Key::function, ModifierFlags{});
    EXPECT_FALSE(fn.succeeded());
    EXPECT_EQ(fn.failure, HotKeyRegistrar::Failure::keyNotAvailable);
}

TEST_F(X11KeysTest, EscapeInAGtkWindowReachesTheMonitorAndTheWindow)
{
    QProcess zenity;
    zenity.start(QStringLiteral("zenity"), {"--entry", "--title=quillsay-escape-test", "--text=Escape test"});
    ASSERT_TRUE(zenity.waitForStarted(10000));
    QString window;
    const bool shown = QTest::qWaitFor(
        [&] {
            QProcess search;
            search.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "quillsay-escape-test"});
            if (search.waitForFinished(5000))
                window = QString::fromUtf8(search.readAllStandardOutput()).split('\n').first().trimmed();
            return !window.isEmpty();
        },
        15000);
    ASSERT_TRUE(shown) << "the dialog did not appear";
    // The keys go to the focused window: make sure the dialog has it before pressing them.
    const bool focused = QTest::qWaitFor(
        [&] {
            xdotool({"windowactivate", "--sync", window});
            QProcess active;
            active.start(QStringLiteral("xdotool"), {"getactivewindow"});
            return active.waitForFinished(5000) &&
                   QString::fromUtf8(active.readAllStandardOutput()).trimmed() == window;
        },
        15000);
    ASSERT_TRUE(focused) << "the dialog did not get the focus";

    x11::XInputKeyMonitor monitor;
    std::vector<std::uint16_t> seen;
    const auto token = monitor.addGlobalKeyDownMonitor([&](std::uint16_t code) { seen.push_back(code); });
    ASSERT_TRUE(token);

    ASSERT_TRUE(xdotool({"key", "a"}));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::find(seen.begin(), seen.end(), 53) != seen.end(); }, 5000));
    EXPECT_NE(std::find(seen.begin(), seen.end(), 0), seen.end()) << "'a' is key code 0";
    // The monitor took nothing: the dialog got its Escape and closed (it may have ended already
    // while the wait above ran the event loop).
    EXPECT_TRUE(zenity.state() == QProcess::NotRunning || zenity.waitForFinished(5000));

    monitor.removeMonitor(*token);
    seen.clear();
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    QTest::qWait(200);
    EXPECT_TRUE(seen.empty()) << "a removed monitor reports nothing";
    if (zenity.state() != QProcess::NotRunning)
        zenity.kill();
}

} // namespace
} // namespace quillsay
