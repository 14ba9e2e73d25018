// The shortcut and Escape through the real GlobalShortcuts portal of headless KWin
// (xdg-desktop-portal with the KDE backend and KWin's global shortcut service). Keys are pressed
// into the compositor through its RemoteDesktop portal, as a keyboard would; what the registrar
// and the Escape monitor report is checked, and what the desktop bound is read from the desktop's
// own shortcut service.
#include "WaylandDesktop.h"

#include "hotkey/Key.h"
#include "hotkey/KeyCombo.h"
#include "platform/wayland/PortalEscapeMonitor.h"
#include "platform/wayland/PortalHotKeyRegistrar.h"
#include "platform/wayland/PortalKeyPoster.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QTest>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <memory>
#include <vector>

namespace quillsay::wayland {
namespace {

using testing::ConsentUser;
using testing::Desktop;

QString expectedDesktop() { return qEnvironmentVariable("QUILLSAY_WAYLAND_EXPECTED"); }

// Inside the session CTest asked for, a missing portal is a failure; elsewhere the case skips.
#define REQUIRE_GLOBAL_SHORTCUTS()                                                                                   \
    do {                                                                                                             \
        if (testing::currentDesktop() != Desktop::kde || !PortalHotKeyRegistrar::isAvailable()) {                  \
            ASSERT_NE(expectedDesktop(), QStringLiteral("kwin")) << "KWin's session offers no GlobalShortcuts";      \
            GTEST_SKIP() << "needs scripts/desktop-session --wayland=kwin";                                          \
        }                                                                                                            \
    } while (false)

const QString kName = QStringLiteral("dictation");
using Phase = HotKeyRegistrar::Phase;

// Presses keys into the compositor through its RemoteDesktop portal; the consent dialog is
// answered once, as a user would.
class Keyboard {
public:
    Keyboard()
    {
        PortalKeyPoster::Options options;
        options.consentTimeout = std::chrono::seconds(30);
        options.tokenKey = QStringLiteral("global-shortcuts-test");
        m_keys = std::make_unique<PortalKeyPoster>(nullptr, options);
        ConsentUser user(ConsentUser::Answer::allow);
        m_ready = m_keys->requestConsent();
    }
    bool ready() const { return m_ready; }
    QString failure() const { return m_keys->failureReason(); }
    void press(const std::vector<int>& keysyms)
    {
        for (int keysym : keysyms)
            m_keys->postKeysym(keysym, true);
        m_keys->flush();
    }
    void release(const std::vector<int>& keysyms)
    {
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
            m_keys->postKeysym(*it, false);
        m_keys->flush();
    }

private:
    std::unique_ptr<PortalKeyPoster> m_keys;
    bool m_ready = false;
};

// The events the registrar hands over, in order.
struct Events {
    std::vector<Phase> kinds;
    bool waitFor(std::size_t count) { return QTest::qWaitFor([&] { return kinds.size() >= count; }, 5000); }
};

void listen(PortalHotKeyRegistrar& registrar, Events& events)
{
    registrar.installEventHandler([&events](const QString& name, Phase phase) {
        if (name != kName)
            return false;
        events.kinds.push_back(phase);
        return true;
    });
}

// The keys KWin's shortcut service holds for a component's action, in its words.
QStringList keysBoundInKWin(const QString& component, const QString& action)
{
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"),
                                                      QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"),
                                                      QStringLiteral("shortcut"));
    get.setArguments({QStringList{component, action, component, action}});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    QStringList keys;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return keys;
    const QList<int> codes = qdbus_cast<QList<int>>(reply.arguments().constFirst());
    for (int code : codes) {
        if (code)
            keys << QKeySequence(code).toString();
    }
    return keys;
}

QString token(const char* name) { return QStringLiteral("test_%1_%2").arg(QLatin1String(name)).arg(QCoreApplication::applicationPid()); }

// Which desktops give the app its shortcut through the portal: KDE does. GNOME 43 and Sway have
// no global shortcuts of their own, yet Debian 12's portal (started on demand where no session
// started it) lists the interface there too, falling back to KDE's backend, which makes no
// session outside Plasma. The app opens the session before choosing, and shows its banner there.
TEST(GlobalShortcutsPortal, ProbeAndSessionSayWhichDesktopsServeIt)
{
    const Desktop desktop = testing::currentDesktop();
    if (desktop == Desktop::unknown) {
        ASSERT_TRUE(expectedDesktop().isEmpty()) << "the session was not the Wayland desktop CTest asked for";
        GTEST_SKIP() << "needs scripts/desktop-session --wayland=kwin|mutter|sway";
    }
    const KeyCombo combo(Key::g, ModifierFlags{ModifierFlags::control | ModifierFlags::option});
    PortalHotKeyRegistrar registrar({}, token("probe"));
    const bool listed = PortalHotKeyRegistrar::isAvailable();
    const bool opened = listed && registrar.open(combo);
    if (desktop == Desktop::kde) {
        EXPECT_TRUE(listed);
        EXPECT_TRUE(opened) << registrar.session().failureReason().toStdString();
        return;
    }
    EXPECT_FALSE(opened) << testing::desktopName(desktop).toStdString() << " has no global shortcuts of its own";
    if (listed) {
        EXPECT_FALSE(registrar.session().failureReason().isEmpty());
    }
}

TEST(GlobalShortcutsPortal, BindsTheStoredComboAndReportsWhatTheDesktopBound)
{
    REQUIRE_GLOBAL_SHORTCUTS();
    struct Case {
        Key key;
        std::uint32_t modifiers;
        const char* bound; // as KDE writes it
    } const cases[] = {
        {Key::d, ModifierFlags::control | ModifierFlags::option, "Ctrl+Alt+D"},
        {Key::f9, ModifierFlags::shift | ModifierFlags::command, "Meta+Shift+F9"},
        {Key::space, ModifierFlags::option | ModifierFlags::control | ModifierFlags::shift, "Ctrl+Alt+Shift+Space"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        const QString sessionToken = token("bind") + QString::number(++n);
        PortalHotKeyRegistrar registrar({}, sessionToken);
        const auto registration = registrar.registerGlobalShortcut(kName, c.key, ModifierFlags{c.modifiers});
        ASSERT_TRUE(registration.succeeded()) << registration.message.toStdString();
        EXPECT_EQ(registration.failure, HotKeyRegistrar::Failure::none);
        EXPECT_EQ(registration.boundTrigger.toStdString(), c.bound);
        // The desktop's own shortcut service holds the key for our session's component (KDE
        // names it after the app id the portal found, none for a process outside a launcher's
        // unit, followed by the session token).
        EXPECT_EQ(keysBoundInKWin(sessionToken, PortalHotKeyRegistrar::shortcutId),
                  QStringList{QString::fromLatin1(c.bound)});
    }
}

TEST(GlobalShortcutsPortal, KeyHeldByAnotherProgramIsReportedTaken)
{
    REQUIRE_GLOBAL_SHORTCUTS();
    const KeyCombo combo(Key::k, ModifierFlags{ModifierFlags::control | ModifierFlags::option});
    PortalHotKeyRegistrar first({}, token("holder"));
    ASSERT_TRUE(first.registerGlobalShortcut(kName, combo.key(), combo.modifiers()).succeeded());

    PortalHotKeyRegistrar second({}, token("latecomer"));
    const auto registration = second.registerGlobalShortcut(kName, combo.key(), combo.modifiers());
    EXPECT_FALSE(registration.succeeded());
    EXPECT_EQ(registration.failure, HotKeyRegistrar::Failure::takenByAnotherApplication)
        << registration.message.toStdString();
    EXPECT_TRUE(registration.boundTrigger.isEmpty());
    EXPECT_TRUE(keysBoundInKWin(token("latecomer"), PortalHotKeyRegistrar::shortcutId).isEmpty());
    // The holder keeps its key and its events.
    EXPECT_EQ(keysBoundInKWin(token("holder"), PortalHotKeyRegistrar::shortcutId), QStringList{QStringLiteral("Ctrl+Alt+K")});
}

TEST(GlobalShortcutsPortal, InjectedPressAndReleaseBecomePressedAndReleasedEvents)
{
    REQUIRE_GLOBAL_SHORTCUTS();
    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ready()) << keyboard.failure().toStdString();

    PortalHotKeyRegistrar registrar({}, token("press"));
    Events events;
    listen(registrar, events);
    const KeyCombo combo(Key::j, ModifierFlags{ModifierFlags::control | ModifierFlags::option});
    const auto registration = registrar.registerGlobalShortcut(kName, combo.key(), combo.modifiers());
    ASSERT_TRUE(registration.succeeded()) << registration.message.toStdString();

    const std::vector<int> chord{XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_j};
    keyboard.press(chord);
    ASSERT_TRUE(events.waitFor(1)) << "no Activated for the pressed shortcut";
    EXPECT_EQ(events.kinds.front(), Phase::pressed);
    // Held: nothing more until it is let go (hold to talk waits for the release).
    QTest::qWait(300);
    EXPECT_EQ(events.kinds.size(), 1u);
    keyboard.release(chord);
    ASSERT_TRUE(events.waitFor(2)) << "no Deactivated for the released shortcut";
    EXPECT_EQ(events.kinds, (std::vector<Phase>{Phase::pressed, Phase::released}));

    // A second tap: a second press and release (a dictation started by the first tap stops).
    keyboard.press(chord);
    keyboard.release(chord);
    ASSERT_TRUE(events.waitFor(4));
    EXPECT_EQ(events.kinds[2], Phase::pressed);
    EXPECT_EQ(events.kinds[3], Phase::released);

    // Once unregistered the press reaches nobody.
    registrar.unregisterGlobalShortcut(kName);
    keyboard.press(chord);
    keyboard.release(chord);
    QTest::qWait(500);
    EXPECT_EQ(events.kinds.size(), 4u);
}

TEST(GlobalShortcutsPortal, EscapeIsBoundOnlyWhileWatchedAndReportsItsPress)
{
    REQUIRE_GLOBAL_SHORTCUTS();
    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ready()) << keyboard.failure().toStdString();
    const QString sessionToken = token("escape");
    PortalEscapeMonitor monitor({}, sessionToken);
    std::vector<std::uint16_t> seen;
    std::optional<bool> bound;
    QObject::connect(&monitor, &PortalEscapeMonitor::escapeBound, [&](bool ok) { bound = ok; });

    // A dictation cancelled and a new one started before the desktop answered the first binding.
    const auto cancelled = monitor.addGlobalKeyDownMonitor([](std::uint16_t) { ADD_FAILURE() << "a removed watcher"; });
    ASSERT_TRUE(cancelled);
    monitor.removeMonitor(*cancelled);
    const auto watch = monitor.addGlobalKeyDownMonitor([&seen](std::uint16_t key) { seen.push_back(key); });
    ASSERT_TRUE(watch);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bound.has_value(); }, 5000));
    ASSERT_TRUE(*bound);
    EXPECT_EQ(keysBoundInKWin(sessionToken, PortalEscapeMonitor::shortcutId), QStringList{QStringLiteral("Esc")});

    keyboard.press({XKB_KEY_Escape});
    keyboard.release({XKB_KEY_Escape});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 5000)) << "Escape was not reported";
    EXPECT_EQ(seen, std::vector<std::uint16_t>{keyCode::escape});

    // While bound, Escape goes to Quillsay alone: a GTK dialog with the focus stays open.
    {
        testing::TextField dialog(testing::TextField::Toolkit::gtk, QStringLiteral("Escape closes me"));
        ASSERT_TRUE(dialog.waitUntilFocused());
        keyboard.press({XKB_KEY_Escape});
        keyboard.release({XKB_KEY_Escape});
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 5000));
        EXPECT_FALSE(dialog.waitUntilClosed(500));
    }
    // The last watcher gone, the session closes and Escape is the applications' again: the
    // dialog with the focus closes on it, and Quillsay is not told.
    monitor.removeMonitor(*watch);
    QTest::qWait(300);
    testing::TextField dialog(testing::TextField::Toolkit::gtk, QStringLiteral("Escape closes me"));
    ASSERT_TRUE(dialog.waitUntilFocused());
    keyboard.press({XKB_KEY_Escape});
    keyboard.release({XKB_KEY_Escape});
    EXPECT_TRUE(dialog.waitUntilClosed(5000)) << "Escape did not reach the application";
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
} // namespace quillsay::wayland

int main(int argc, char** argv)
{
    // libatspi (the consent user) and the Qt event loop would otherwise share GLib's context.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
