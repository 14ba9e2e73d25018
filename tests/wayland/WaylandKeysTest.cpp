// The paste chord of the Wayland key backends, posted into native Wayland applications of real
// headless compositors: the RemoteDesktop portal in KWin and Mutter (with their desktop's portal
// backend and its consent dialog, answered over the accessibility bus), the virtual keyboard in
// Sway. What lands is read back from the application, never from the poster.
#include "WaylandDesktop.h"

#include "platform/desktop/JsonDefaultsStore.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/PortalKeyPoster.h"
#include "platform/wayland/VirtualKeyboardKeyPoster.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <csignal>

namespace quillsay::wayland {
namespace {

using testing::ClipboardText;
using testing::ConsentUser;
using testing::Desktop;
using testing::TextField;

// The desktop the test run was started for (set by CTest); empty when run by hand.
QString expectedDesktop() { return qEnvironmentVariable("QUILLSAY_WAYLAND_EXPECTED"); }

// Skips outside a Wayland session; inside the session CTest asked for, a wrong desktop is a failure.
#define REQUIRE_DESKTOP(...)                                                                                         \
    do {                                                                                                             \
        const Desktop desktop = testing::currentDesktop();                                                           \
        if (desktop == Desktop::unknown) {                                                                           \
            ASSERT_TRUE(expectedDesktop().isEmpty()) << "the session was not the Wayland desktop CTest asked for";  \
            GTEST_SKIP() << "needs scripts/desktop-session --wayland=kwin|mutter|sway";                              \
        }                                                                                                            \
        const QList<Desktop> wanted{__VA_ARGS__};                                                                    \
        if (!wanted.contains(desktop))                                                                               \
            GTEST_SKIP() << "not on " << testing::desktopName(desktop).toStdString();                                \
    } while (false)

// The chord as the context service posts it.
bool postChord(KeyEventPoster& keys, bool terminal)
{
    keys.releaseHeldModifiers();
    bool posted = keys.post(KeyEventPoster::Key::shortcutModifier, true);
    if (terminal)
        posted = keys.post(KeyEventPoster::Key::shift, true) && posted;
    if (posted) {
        posted = keys.post(KeyEventPoster::Key::v, true);
        posted = keys.post(KeyEventPoster::Key::v, false) && posted;
    }
    if (terminal)
        keys.post(KeyEventPoster::Key::shift, false);
    keys.post(KeyEventPoster::Key::shortcutModifier, false);
    keys.flush();
    return posted;
}

uint portalVersion()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({QStringLiteral("org.freedesktop.portal.RemoteDesktop"), QStringLiteral("version")});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (reply.arguments().isEmpty())
        return 0;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

// A settings file of the test's own, where the app keeps its state.
struct StoredState {
    QTemporaryDir folder;
    std::unique_ptr<desktop::JsonDefaultsStore> store =
        std::make_unique<desktop::JsonDefaultsStore>(folder.filePath(QStringLiteral("settings.json")));
};

// Headless Mutter and Sway have no keyboard of their own, and a seat without one gives no window
// the keyboard focus; scripts/desktop-session gives each a keyboard for the session's life (Mutter
// shows one only once a key has gone through it). Run by hand without it, these cases skip.
#define REQUIRE_SEAT_KEYBOARD()                                                                                      \
    do {                                                                                                             \
        if (!testing::seatHasKeyboard()) {                                                                           \
            ASSERT_TRUE(expectedDesktop().isEmpty()) << "the session's seat has no keyboard";                       \
            GTEST_SKIP() << "the compositor's seat offers its clients no keyboard";                                 \
        }                                                                                                            \
    } while (false)

PortalKeyPoster::Options quickOptions()
{
    PortalKeyPoster::Options options;
    options.consentTimeout = std::chrono::seconds(30);
    options.tokenKey = QStringLiteral("remote-desktop-restore-token-test-%1").arg(QCoreApplication::applicationPid());
    return options;
}

TEST(WaylandKeyBackends, EachProbeSaysWhetherTheDesktopServesIt)
{
    REQUIRE_DESKTOP(Desktop::kde, Desktop::gnome, Desktop::sway);
    struct Case {
        Desktop desktop;
        bool portal;
        bool virtualKeyboard;
    };
    // KDE and GNOME take keys through their portal and have no virtual-keyboard protocol; Sway
    // has the protocol and no RemoteDesktop portal.
    const Case cases[] = {{Desktop::kde, true, false}, {Desktop::gnome, true, false}, {Desktop::sway, false, true}};
    for (const Case& c : cases) {
        if (c.desktop != testing::currentDesktop())
            continue;
        EXPECT_EQ(PortalKeyPoster::isAvailable(), c.portal);
        EXPECT_EQ(VirtualKeyboardKeyPoster::isAvailable(), c.virtualKeyboard);
        VirtualKeyboardKeyPoster keyboard;
        EXPECT_EQ(keyboard.isReady(), c.virtualKeyboard) << keyboard.failureReason().toStdString();
        if (!c.virtualKeyboard) {
            EXPECT_FALSE(keyboard.failureReason().isEmpty());
            EXPECT_FALSE(keyboard.post(KeyEventPoster::Key::v, true));
        }
    }
}

TEST(PortalKeys, PasteChordLandsInNativeGtkEntry)
{
    REQUIRE_DESKTOP(Desktop::kde, Desktop::gnome);
    TextField entry(TextField::Toolkit::gtk, QStringLiteral("Dear team"));
    const QString pasted = QStringLiteral(", the portal’s paste ✓");
    ClipboardText clipboard(pasted);
    ASSERT_TRUE(clipboard.owned());

    StoredState stored;
    PortalKeyPoster keys(stored.store.get(), quickOptions());
    {
        ConsentUser user(ConsentUser::Answer::allow);
        ASSERT_TRUE(keys.requestConsent()) << keys.failureReason().toStdString();
    }
    REQUIRE_SEAT_KEYBOARD();
    ASSERT_TRUE(entry.waitUntilFocused());
    ASSERT_TRUE(entry.moveCursorToEnd());
    ASSERT_TRUE(postChord(keys, false)) << keys.failureReason().toStdString();
    EXPECT_TRUE(keys.hasSession());
    EXPECT_EQ(entry.waitForText(QStringLiteral("Dear team") + pasted).toStdString(),
              (QStringLiteral("Dear team") + pasted).toStdString());

    // The session lasts: a second chord asks nobody and lands too.
    ASSERT_TRUE(entry.moveCursorToEnd());
    ASSERT_TRUE(postChord(keys, false)) << keys.failureReason().toStdString();
    EXPECT_FALSE(testing::consentDialogShown());
    EXPECT_EQ(entry.waitForText(QStringLiteral("Dear team") + pasted + pasted).toStdString(),
              (QStringLiteral("Dear team") + pasted + pasted).toStdString());
    stored.store->remove(quickOptions().tokenKey);
}

TEST(PortalKeys, ChordPastesTheDataControlClipboardAndTheReadIsSeen)
{
    REQUIRE_DESKTOP(Desktop::kde);
    TextField entry(TextField::Toolkit::gtk, QStringLiteral("Dear team"));
    DataControlClipboard clipboard;
    ASSERT_TRUE(clipboard.isAvailable());
    StoredState stored;
    PortalKeyPoster keys(stored.store.get(), quickOptions());
    ASSERT_TRUE(keys.requestConsent()) << keys.failureReason().toStdString();
    REQUIRE_SEAT_KEYBOARD();
    ASSERT_TRUE(entry.waitUntilFocused());
    ASSERT_TRUE(entry.moveCursorToEnd());
    const QString pasted = QStringLiteral(", from our own clipboard");
    const ClipboardSnapshot before = clipboard.snapshot();
    clipboard.clearContents();
    ASSERT_TRUE(clipboard.setTransientString(pasted));
    EXPECT_EQ(clipboard.string(), pasted);
    keys.releaseHeldModifiers();
    clipboard.expectRead();
    ASSERT_TRUE(postChord(keys, false)) << keys.failureReason().toStdString();
    EXPECT_TRUE(clipboard.waitForRead(std::chrono::milliseconds(3000)));
    EXPECT_EQ(entry.waitForText(QStringLiteral("Dear team") + pasted).toStdString(),
              (QStringLiteral("Dear team") + pasted).toStdString());
}

// On Dvorak the key where QWERTY has V types K: a chord made of key positions would not paste.
TEST(PortalKeys, ChordIsRightOnAnotherLayout)
{
    REQUIRE_DESKTOP(Desktop::kde);
    // The layout a Plasma user picks in the keyboard settings, which KWin reloads on this signal.
    QFile config(QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(QStringLiteral("kxkbrc")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("[Layout]\nLayoutList=us\nVariantList=dvorak\nUse=true\n");
    config.close();
    const auto reload = [] {
        QDBusConnection::sessionBus().send(
            QDBusMessage::createSignal(QStringLiteral("/Layouts"), QStringLiteral("org.kde.keyboard"), QStringLiteral("reloadConfig")));
    };
    reload();
    // The key QWERTY calls V (AB04) now types K.
    static const QRegularExpression dvorakV(QStringLiteral("key <AB04>[^;]*\\[\\s*k\\s*,"));
    QElapsedTimer timer;
    timer.start();
    while (!testing::seatKeymap().contains(dvorakV) && timer.elapsed() < 10000)
        QThread::msleep(50);
    ASSERT_TRUE(testing::seatKeymap().contains(dvorakV)) << "KWin did not switch to Dvorak";

    TextField entry(TextField::Toolkit::gtk, QStringLiteral("Dear team"));
    const QString pasted = QStringLiteral(" on Dvorak");
    ClipboardText clipboard(pasted);
    ASSERT_TRUE(clipboard.owned());
    PortalKeyPoster keys(nullptr, quickOptions());
    ASSERT_TRUE(keys.requestConsent()) << keys.failureReason().toStdString();
    ASSERT_TRUE(entry.waitUntilFocused());
    ASSERT_TRUE(entry.moveCursorToEnd());
    ASSERT_TRUE(postChord(keys, false));
    const QString landed = entry.waitForText(QStringLiteral("Dear team") + pasted);
    config.remove();
    reload();
    EXPECT_EQ(landed.toStdString(), (QStringLiteral("Dear team") + pasted).toStdString());
}

// The Alt of the user's shortcut, still down on another keyboard when the chord goes, would turn
// it into Control+Alt+V. The user's keyboard here is a second portal session. (In Mutter the held
// Alt spoils the chord whatever the portal releases, and no Wayland client can prevent it.)
TEST(PortalKeys, ModifierHeldOnAnotherKeyboardDoesNotSpoilTheChord)
{
    REQUIRE_DESKTOP(Desktop::kde);
    TextField entry(TextField::Toolkit::gtk, QStringLiteral("Dear team"));
    const QString pasted = QStringLiteral(" despite Alt");
    ClipboardText clipboard(pasted);
    ASSERT_TRUE(clipboard.owned());
    PortalKeyPoster usersKeyboard(nullptr, quickOptions());
    PortalKeyPoster keys(nullptr, quickOptions());
    {
        ConsentUser user(ConsentUser::Answer::allow);
        ASSERT_TRUE(usersKeyboard.requestConsent()) << usersKeyboard.failureReason().toStdString();
    }
    {
        ConsentUser user(ConsentUser::Answer::allow);
        ASSERT_TRUE(keys.requestConsent()) << keys.failureReason().toStdString();
    }
    REQUIRE_SEAT_KEYBOARD();
    ASSERT_TRUE(entry.waitUntilFocused());
    ASSERT_TRUE(entry.moveCursorToEnd());

    ASSERT_TRUE(usersKeyboard.postKeysym(XKB_KEY_Alt_L, true));
    ASSERT_TRUE(postChord(keys, false));
    const QString landed = entry.waitForText(QStringLiteral("Dear team") + pasted);
    usersKeyboard.postKeysym(XKB_KEY_Alt_L, false);
    EXPECT_EQ(landed.toStdString(), (QStringLiteral("Dear team") + pasted).toStdString());
}

TEST(PortalKeys, ConsentRefusedIsReportedAndNotAskedAgainByAPaste)
{
    REQUIRE_DESKTOP(Desktop::gnome);
    StoredState stored;
    PortalKeyPoster keys(stored.store.get(), quickOptions());
    ConsentUser user(ConsentUser::Answer::refuse);
    EXPECT_FALSE(keys.requestConsent());
    EXPECT_TRUE(user.finish()) << "the desktop showed its consent dialog";
    EXPECT_EQ(keys.failure(), PortalKeyPoster::Failure::refused);
    EXPECT_EQ(keys.failureReason().toStdString(), "The keyboard permission was refused");
    EXPECT_FALSE(keys.hasSession());

    // A paste after the refusal fails at once: had it asked again, nobody would answer and the
    // failure would become a time-out.
    EXPECT_FALSE(keys.post(KeyEventPoster::Key::shortcutModifier, true));
    EXPECT_EQ(keys.failure(), PortalKeyPoster::Failure::refused);
    EXPECT_FALSE(testing::consentDialogShown());
}

TEST(PortalKeys, ConsentIsAskedOnceWhenTheDesktopKeepsIt)
{
    REQUIRE_DESKTOP(Desktop::kde, Desktop::gnome);
    StoredState stored;
    const PortalKeyPoster::Options options = quickOptions();
    stored.store->remove(options.tokenKey);
    const uint version = portalVersion();
    ASSERT_GE(version, 1u);
    {
        PortalKeyPoster first(stored.store.get(), options);
        ConsentUser user(ConsentUser::Answer::allow);
        ASSERT_TRUE(first.requestConsent()) << first.failureReason().toStdString();
        user.finish();
        EXPECT_FALSE(first.lastStartUsedToken());
    }
    const std::optional<QString> token = stored.store->string(options.tokenKey);
    PortalKeyPoster second(stored.store.get(), options);
    ConsentUser user(ConsentUser::Answer::allow);
    ASSERT_TRUE(second.requestConsent()) << second.failureReason().toStdString();
    const bool asked = user.finish();
    if (version >= 2) {
        // The desktop handed out a token; the second start restores from it without a dialog.
        ASSERT_TRUE(token && !token->isEmpty());
        EXPECT_TRUE(second.lastStartUsedToken());
        EXPECT_FALSE(asked);
    } else {
        // Version 1 of the portal knows no restore tokens: nothing may be stored or sent as one.
        EXPECT_FALSE(token.has_value());
        EXPECT_FALSE(second.lastStartUsedToken());
        RecordProperty("restore_tokens", "the desktop's RemoteDesktop portal is version 1: none");
    }
    stored.store->remove(options.tokenKey);
}

bool portalRunning()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop"));
}

// Ends the portal process, as a crash or an update would; the bus starts it again on demand.
bool stopPortal()
{
    const QDBusReply<uint> pid =
        QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.portal.Desktop"));
    if (!pid.isValid() || ::kill(pid_t(pid.value()), SIGTERM) != 0)
        return false;
    QElapsedTimer timer;
    timer.start();
    while (portalRunning() && timer.elapsed() < 10000)
        QThread::msleep(20);
    return !portalRunning();
}

TEST(PortalKeys, SessionLostWithThePortalIsMadeAgainForTheNextPaste)
{
    REQUIRE_DESKTOP(Desktop::kde, Desktop::gnome);
    TextField entry(TextField::Toolkit::gtk, QStringLiteral("Dear team"));
    const QString pasted = QStringLiteral(" again");
    ClipboardText clipboard(pasted);
    ASSERT_TRUE(clipboard.owned());
    StoredState stored;
    PortalKeyPoster keys(stored.store.get(), quickOptions());
    {
        ConsentUser user(ConsentUser::Answer::allow);
        ASSERT_TRUE(keys.requestConsent()) << keys.failureReason().toStdString();
    }
    ASSERT_TRUE(stopPortal());

    // The next paste finds the session gone, makes a new one (asking again where the desktop
    // keeps no grant) and lands.
    REQUIRE_SEAT_KEYBOARD();
    ASSERT_TRUE(entry.waitUntilFocused());
    ASSERT_TRUE(entry.moveCursorToEnd());
    ConsentUser user(ConsentUser::Answer::allow);
    ASSERT_TRUE(postChord(keys, false)) << keys.failureReason().toStdString();
    user.finish();
    EXPECT_TRUE(keys.hasSession());
    EXPECT_EQ(keys.failure(), PortalKeyPoster::Failure::none);
    EXPECT_EQ(entry.waitForText(QStringLiteral("Dear team") + pasted).toStdString(),
              (QStringLiteral("Dear team") + pasted).toStdString());
}

TEST(VirtualKeyboardKeys, PasteChordLandsInNativeQtField)
{
    REQUIRE_DESKTOP(Desktop::sway);
    // GTK 3 windows in headless Sway take no keys at all (not from any virtual keyboard: the key
    // events reach the client and nothing is typed), so the field here is Qt's.
    TextField entry(TextField::Toolkit::qt, QStringLiteral("Dear team"));
    const QString pasted = QStringLiteral(", through the virtual keyboard ✓");
    ClipboardText clipboard(pasted);
    ASSERT_TRUE(clipboard.owned());

    // A headless Sway has no keyboard of its own: windows get the keyboard focus once ours exists.
    VirtualKeyboardKeyPoster keys;
    ASSERT_TRUE(keys.isReady()) << keys.failureReason().toStdString();
    ASSERT_TRUE(entry.waitUntilFocused());
    ASSERT_TRUE(entry.moveCursorToEnd());
    ASSERT_TRUE(postChord(keys, false));
    EXPECT_EQ(entry.waitForText(QStringLiteral("Dear team") + pasted).toStdString(),
              (QStringLiteral("Dear team") + pasted).toStdString());
}

// Sway gives each keyboard its own modifiers: a Shift held on the user's keyboard does not turn
// the chord of ours into Control+Shift+V (which a Qt field does not take as a paste).
TEST(VirtualKeyboardKeys, ModifierHeldOnAnotherKeyboardDoesNotSpoilTheChord)
{
    REQUIRE_DESKTOP(Desktop::sway);
    TextField entry(TextField::Toolkit::qt, QStringLiteral("Dear team"));
    const QString pasted = QStringLiteral(" despite Shift");
    ClipboardText clipboard(pasted);
    ASSERT_TRUE(clipboard.owned());
    VirtualKeyboardKeyPoster usersKeyboard;
    VirtualKeyboardKeyPoster keys;
    ASSERT_TRUE(usersKeyboard.isReady() && keys.isReady());
    ASSERT_TRUE(entry.waitUntilFocused());
    ASSERT_TRUE(entry.moveCursorToEnd());
    ASSERT_TRUE(usersKeyboard.post(KeyEventPoster::Key::shift, true));
    usersKeyboard.flush();
    ASSERT_TRUE(postChord(keys, false));
    const QString landed = entry.waitForText(QStringLiteral("Dear team") + pasted);
    usersKeyboard.post(KeyEventPoster::Key::shift, false);
    EXPECT_EQ(landed.toStdString(), (QStringLiteral("Dear team") + pasted).toStdString());
}

// Terminals paste with Control+Shift+V; Control+V alone would send a control character. (foot,
// the Wayland terminal Debian has, dies of a division by zero at start in headless KWin.)
TEST(WaylandKeys, TerminalGetsControlShiftV)
{
    REQUIRE_DESKTOP(Desktop::sway);
    QTemporaryDir folder;
    const QString output = folder.filePath(QStringLiteral("line"));
    testing::FootLineReader terminal(output);
    ASSERT_TRUE(terminal.started());
    ClipboardText clipboard(QStringLiteral("echo from the terminal\n"));
    ASSERT_TRUE(clipboard.owned());

    std::unique_ptr<KeyEventPoster> keys;
    if (testing::currentDesktop() == Desktop::sway)
        keys = std::make_unique<VirtualKeyboardKeyPoster>();
    else
        keys = std::make_unique<PortalKeyPoster>(nullptr, quickOptions());
    // foot is not on the accessibility bus: its window has the keyboard once it draws, which a
    // first chord cannot know; the chord is repeated until the shell has read its line.
    QString line;
    QElapsedTimer timer;
    timer.start();
    while (line.isEmpty() && timer.elapsed() < 20000) {
        ASSERT_TRUE(postChord(*keys, true));
        for (int i = 0; i < 20 && line.isEmpty(); ++i) {
            QThread::msleep(50);
            QFile file(output);
            if (file.open(QIODevice::ReadOnly))
                line = QString::fromUtf8(file.readAll());
        }
    }
    EXPECT_EQ(line.toStdString(), "echo from the terminal");
}

} // namespace
} // namespace quillsay::wayland

int main(int argc, char** argv)
{
    // libatspi and the Qt event loop would otherwise share GLib's default context across threads.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
