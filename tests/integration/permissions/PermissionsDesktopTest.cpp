// The permissions on a real desktop: the sound server, the accessibility bus and the X server of
// the private session each test case runs in (scripts/desktop-session --isolate), so a case may
// stop or change them without touching any other test.

#include "app/MessageBoxAlerts.h"
#include "app/SettingsWindowController.h"
#include "hotkey/HotKey.h"
#include "platform/MemoryDefaults.h"
#include "platform/PermissionService.h"
#include "platform/desktop/DesktopPermissionProbe.h"
#include "platform/x11/X11HotKeyRegistrar.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/Permissions.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/ScopedEnvironment.h"
#include "views/PermissionsPage.h"
#include "views/SettingsStyle.h"
#include "views/ShortcutPage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// Runs the event loop until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 10000)
{
    // The deadline is only checked after the condition fails, so a condition that already holds
    // returns true at once, even when the time allowed is zero.
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Events are processed for at most 20 ms per round, so queued signals, timers and D-Bus
        // replies reach their receivers; the probes' results and the message-box timers below act
        // only inside this loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The folder of the private desktop session, which holds files such as pulseaudio.pid; empty
// outside that session, which is what SetUp and the second PermissionsWithoutADesktop case skip
// on.
QString sessionFolder() { return qEnvironmentVariable("QUILLSAY_DESKTOP_SESSION"); }

// Runs a program to the end and returns its exit code, or -1 when it has not finished within 15
// seconds, so an ASSERT_EQ against 0 fails rather than hangs.
int run(const QString& program, const QStringList& arguments, QString* output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(15000))
        return -1;
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return process.exitCode();
}

// Reads IsEnabled of org.a11y.Status through the standard Properties.Get call on the accessibility
// bus object; std::nullopt when the call gives anything but a reply: no such service, an error, or
// no answer within 5 seconds.
std::optional<bool> accessibilityIsEnabled()
{
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    // Get returns the value inside a D-Bus variant, so the first argument is unwrapped twice,
    // through QDBusVariant, before it becomes a bool.
    return reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

void setAccessibilityEnabled(bool enabled)
{
    QDBusMessage set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Set"));
    // Properties.Set takes its value as a variant, so the bool is wrapped in a QDBusVariant rather
    // than sent as a plain boolean.
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(enabled));
    // A failed ASSERT_EQ here returns from this helper only; the calling test carries on, though
    // gtest already marks it failed.
    ASSERT_EQ(QDBusConnection::sessionBus().call(set, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
}

// Each case builds its AppState through start, with the real permission service, real message
// boxes and the real desktop probe; the harness base supplies the other collaborators and the
// presenter whose opened pages the tests read.
class PermissionsDesktopTest : public ::testing::Test, protected AppStateHarness {
protected:
    void SetUp() override
    {
        if (sessionFolder().isEmpty())
            GTEST_SKIP() << "needs scripts/desktop-session";
    }
    std::unique_ptr<AppState> start(PermissionProbe& permissionProbe)
    {
        // Starts from the harness's collaborators and swaps in this fixture's members; the
        // UniqueConnection below keeps a second start in one case from connecting the probe twice.
        AppStateCollaborators c = collaborators();
        c.analytics = &analytics;
        c.permissions = &permissionProbe;
        c.alerts = &alerts;
        c.permissionService = &service;
        c.hotKeys = &hotKeys;
        // As in the app: what the probe finds off the main thread is picked up by a re-check.
        if (&permissionProbe == &probe)
            QObject::connect(&probe, &desktop::DesktopPermissionProbe::statusesChanged, &service,
                             &PermissionService::notifyPermissionChange, Qt::UniqueConnection);
        // Every collaborator is a fixture member passed by address, so the state must not outlive
        // the fixture; each case keeps it in a local that goes first.
        return std::make_unique<AppState>(c);
    }

    // Keeps the permission events apart; takes the place of the harness's recorder.
    PermissionEvents analytics;
    // Shows real QMessageBox dialogs, so the cases answer them from a timer running inside the
    // modal loop.
    MessageBoxAlerts alerts;
    // Built with its default watch, which the activation case below expects to follow the active
    // window.
    PermissionService service;
    // Looks at the session's real sound server and accessibility bus; cases that break one of them
    // call it directly or through the state.
    desktop::DesktopPermissionProbe probe;
    HotKeysController hotKeys; // without a registrar unless a test sets one
};

TEST_F(PermissionsDesktopTest, MicrophoneAndAccessibilityAreAuthorizedOnTheTestDesktop)
{
    // The probe is asked on its own first, so a failure here points at the session's desktop
    // rather than at the state.
    EXPECT_EQ(probe.microphoneStatus(), PermissionStatus::authorized);
    EXPECT_TRUE(probe.isAccessibilityTrusted(false));

    auto state = start(probe);
    EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::authorized);
    EXPECT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::authorized);
    // Starting the state records one Granted event for each permission, the microphone first.
    EXPECT_EQ(analytics.events,
              (QStringList{"App Permission Granted: Microphone", "App Permission Granted: Accessibility"}));
    // The pair is whether everything is granted and the names of what is not; here true and an
    // empty list.
    EXPECT_EQ(state->permissions().missingPermissions(), std::make_pair(true, QStringList{}));
}

TEST_F(PermissionsDesktopTest, AStoppedSoundServerTakesNoPermissionAwayAndTheAlertReadsAsItShould)
{
    auto state = start(probe);
    ASSERT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::authorized);

    QFile pidFile(sessionFolder() + QStringLiteral("/pulseaudio.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    // A pid file that is not a number reads as 0, which the next assertion rejects before anything
    // is signalled.
    const pid_t soundServer = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(soundServer, 0);
    ASSERT_EQ(::kill(soundServer, SIGTERM), 0);
    // Signal 0 sends nothing and only checks that the process exists; kill fails once the sound
    // server has gone.
    ASSERT_TRUE(waitUntil([&] { return ::kill(soundServer, 0) != 0; })) << "the sound server did not stop";

    // A fresh look while the server is down: a sound server that is not running (or restarts)
    // refuses nobody the microphone, so the next dictation meets no permissions alert; its start
    // says that the server is not running instead.
    std::optional<bool> granted;
    // The completion may come later through the event loop, so the answer is awaited rather than
    // read at once.
    probe.requestMicrophoneAccess([&granted](bool answer) { granted = answer; });
    ASSERT_TRUE(waitUntil([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);
    const auto [allGranted, missing] = state->permissions().missingPermissions();
    EXPECT_TRUE(allGranted) << qPrintable(missing.join(QLatin1Char(',')));
    EXPECT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::authorized);

    // The real message box comes up; read it and choose Cancel.
    QString message, informativeText;
    QStringList buttons;
    // The alert can block in the box's own modal loop until answered, so a timer that still fires
    // there every 50 ms reads it and presses Cancel.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        // Early ticks find no modal box yet and do nothing.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        message = box->text();
        informativeText = box->informativeText();
        // Every label is read before any click, because clicking Cancel closes the box and ends
        // the reading.
        for (QAbstractButton* button : box->buttons())
            buttons << button->text();
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QLatin1String("Cancel"))
                button->click();
        }
    });
    answer.start(50);
    // Cleared just before the alert, so only the events and pages it causes are compared below.
    analytics.events.clear();
    presenter.pages.clear();
    state->permissions().showPermissionsAlert({QStringLiteral("Microphone")});
    // Both must hold: the text was read, and no modal widget is left, which shows Cancel closed
    // the box.
    ASSERT_TRUE(waitUntil([&] { return !message.isEmpty() && !QApplication::activeModalWidget(); }))
        << "the alert did not come up, or Cancel did not close it";
    EXPECT_EQ(message, "Permissions Required");
    EXPECT_EQ(informativeText, "Quillsay needs Microphone permission to record. Would you like to open Settings?");
    EXPECT_TRUE(buttons.contains("Open Settings") && buttons.contains("Cancel") && buttons.size() == 2);
    // Cancel counts as a denial of the permissions the alert named.
    EXPECT_EQ(analytics.events, QStringList{"App Permission Denied: Microphone"});
    EXPECT_TRUE(presenter.pages.empty()) << "Cancel opens nothing";
}

TEST_F(PermissionsDesktopTest, AMonitorIsNoMicrophoneAndTheRequestSeesOneAppear)
{
    auto state = start(probe);
    // Unloading the remap module removes the session's only capture source; the speaker's monitor
    // remains, and the probe must not count it as a microphone.
    ASSERT_EQ(run(QStringLiteral("pactl"), {"unload-module", "module-remap-source"}), 0);
    EXPECT_TRUE(waitUntil([&] { return probe.microphoneStatus() == PermissionStatus::denied; }))
        << "only the speaker's monitor is left";

    // The request makes the state look again; its status changes only when the probe's answer
    // arrives, hence the wait.
    state->permissions().requestMicrophonePermission();
    ASSERT_TRUE(waitUntil([&] { return state->permissions().microphonePermissionStatus() == PermissionStatus::denied; }));

    // Cleared while denied, so the single Granted event below comes from the change back to a
    // microphone.
    analytics.events.clear();
    // Loads the module with the same source name and master as the session has, putting the
    // microphone back.
    ASSERT_EQ(run(QStringLiteral("pactl"), {"load-module", "module-remap-source", "source_name=quillsay_microphone",
                                            "master=quillsay_speaker.monitor"}),
              0);
    state->permissions().requestMicrophonePermission();
    ASSERT_TRUE(waitUntil([&] { return state->permissions().microphonePermissionStatus() == PermissionStatus::authorized; }));
    EXPECT_EQ(analytics.events, QStringList{"App Permission Granted: Microphone"});
}

// A sound server that is not running, or that runs without any capture source, is nothing the
// user can grant: the Microphone row says what is missing and how to get it, and its button looks
// again instead of opening a web page.
TEST_F(PermissionsDesktopTest, TheMicrophoneRowSaysWhetherTheSoundServerOrTheMicrophoneIsMissing)
{
    // The temporary folder has no socket called no-sound-server, so PULSE_SERVER pointing there
    // reaches no sound server; the folder goes at the end of the case.
    QTemporaryDir nowhere;
    // Each case names itself for the trace, breaks one thing in arrange, restores it in putBack,
    // and gives the start of the line the row should show.
    struct Case {
        const char* what;
        // The optional is passed in so a variable set by arrange stays set through the checks
        // until putBack resets it.
        std::function<void(std::optional<ScopedEnvironment>&)> arrange;
        std::function<void(std::optional<ScopedEnvironment>&)> putBack;
        QString says;
    };
    const Case cases[] = {
        {"no sound server",
         [&](std::optional<ScopedEnvironment>& environment) {
             environment.emplace("PULSE_SERVER", ("unix:" + nowhere.filePath("no-sound-server")).toUtf8());
         },
         [](std::optional<ScopedEnvironment>& environment) { environment.reset(); },
         QStringLiteral("No sound server is running (PipeWire or PulseAudio)")},
        {"a sound server without a microphone",
         [](std::optional<ScopedEnvironment>&) {
             // A failed assertion inside this lambda returns from the lambda only; the case then
             // goes on with the module still loaded.
             ASSERT_EQ(run(QStringLiteral("pactl"), {"unload-module", "module-remap-source"}), 0);
         },
         [](std::optional<ScopedEnvironment>&) {
             ASSERT_EQ(run(QStringLiteral("pactl"), {"load-module", "module-remap-source",
                                                     "source_name=quillsay_microphone", "master=quillsay_speaker.monitor"}),
                       0);
         },
         QStringLiteral("The sound server is running but no microphone was found")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new optional for each case, so nothing one case set carries into the next.
        std::optional<ScopedEnvironment> environment;
        c.arrange(environment);
        // A probe whose first look is made now, as at a start on such a desktop.
        desktop::DesktopPermissionProbe fresh;
        // Watches nothing, so only the fresh probe's own statusesChanged signal, connected below,
        // leads to a re-check.
        PermissionService events(PermissionService::Watch::nothing);
        QObject::connect(&fresh, &desktop::DesktopPermissionProbe::statusesChanged, &events,
                         &PermissionService::notifyPermissionChange);
        // Wired by hand, since start connects only the fixture's probe; the declaration order
        // makes the page go first, then the state, then events and the fresh probe.
        AppStateCollaborators wiring = collaborators();
        wiring.analytics = &analytics;
        wiring.permissions = &fresh;
        wiring.alerts = &alerts;
        wiring.permissionService = &events;
        AppState state(wiring);
        // The page is never shown; isVisibleTo asks whether each widget would be visible once the
        // page is, which is enough for these checks.
        PermissionsPage page(state.permissions(), state.session(), state.account(), desktopSettingsServices(nullptr));
        PermissionRow* microphone = page.microphoneRow();
        auto* problem = microphone->findChild<ToneLabel*>(QStringLiteral("permissionProblem"));
        ASSERT_TRUE(problem) << "the row has no line for what is missing";
        // The line may follow the probe's first look by a moment, so it is awaited; startsWith
        // because the text goes on to say how to get what is missing.
        EXPECT_TRUE(waitUntil([&] { return problem->isVisibleTo(&page) && problem->text().startsWith(c.says); }))
            << "the row says: \"" << qPrintable(problem->text()) << "\"";
        EXPECT_EQ(state.permissions().microphonePermissionStatus(), PermissionStatus::denied);
        ASSERT_TRUE(microphone->grantButton()->isVisibleTo(&page));
        // A missing sound server or microphone is nothing the user can grant, so the row offers to
        // look again.
        EXPECT_EQ(microphone->grantButton()->text(), QStringLiteral("Check Again"));

        // What was missing is there again: Check Again finds it, and the line goes.
        c.putBack(environment);
        // After putBack the click makes the probe look again, and the state follows once the
        // answer arrives.
        microphone->grantButton()->click();
        EXPECT_TRUE(waitUntil([&] { return state.permissions().microphonePermissionStatus() == PermissionStatus::authorized; }));
        // Read right after the status turns authorized, so the row must hide the line in the same
        // update.
        EXPECT_FALSE(problem->isVisibleTo(&page));
    }
}

TEST_F(PermissionsDesktopTest, TurningAccessibilityOffDeniesItAndThePromptTurnsItBackOn)
{
    auto state = start(probe);
    ASSERT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::authorized);
    // Turns IsEnabled off on the session's accessibility bus, which the probe reads as
    // accessibility being denied.
    setAccessibilityEnabled(false);
    // The check runs off the main thread; the denied status arrives later, hence the wait.
    state->permissions().checkPermissions();
    EXPECT_TRUE(waitUntil([&] { return state->permissions().accessibilityPermissionStatus() == PermissionStatus::denied; }));
    EXPECT_EQ(state->permissions().missingPermissions().second, QStringList{"Accessibility"});

    analytics.events.clear();
    // On this desktop the request switches the bus property back on, which the last check reads
    // straight from D-Bus.
    state->permissions().requestAccessibilityPermission();
    ASSERT_TRUE(waitUntil([&] { return state->permissions().accessibilityPermissionStatus() == PermissionStatus::authorized; }));
    EXPECT_EQ(analytics.events, QStringList{"App Permission Granted: Accessibility"});
    EXPECT_EQ(accessibilityIsEnabled(), true);
}

// Another client of the session's X server holds Alt+Space, as a window manager that keeps it for
// its window menu does: the first-run card must not tell the user to press it, and must offer the
// ways out where the user reads it.
TEST_F(PermissionsDesktopTest, TheAllSetCardSaysTheShortcutIsTakenAndRecordsAnotherInPlace)
{
    // Two registrars mean two clients of the X server; only one client may grab a key combination,
    // so the second grab of Alt+Space fails.
    x11::X11HotKeyRegistrar windowManager;
    x11::X11HotKeyRegistrar quillsay;
    ASSERT_TRUE(windowManager.isConnected() && quillsay.isConnected());
    // The option modifier is what the card below names as Alt, giving the grab on Alt+Space.
    const auto held = windowManager.registerGlobalShortcut(QStringLiteral("window-menu"), Key::space,
                                                           ModifierFlags{ModifierFlags::option});
    ASSERT_TRUE(held.succeeded()) << "the stand-in window manager could not grab Alt+Space";
    // Set before start, so the session's hotkey is registered through this client and meets the
    // grab already held.
    hotKeys.setRegistrar(&quillsay);

    auto state = start(probe);
    ASSERT_TRUE(state->session().hotKey() && state->session().hotKey()->isTakenByAnotherApplication());
    PermissionsPage page(state->permissions(), state->session(), state->account(), desktopSettingsServices(nullptr));
    // Shown this time, because isVisible, unlike isVisibleTo, is true only for a window that is
    // actually shown.
    page.resize(560, 640);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    auto* card = page.findChild<QWidget*>(QStringLiteral("allSetCard"));
    auto* steps = page.findChild<QWidget*>(QStringLiteral("allSetSteps"));
    auto* takenText = page.findChild<ToneLabel*>(QStringLiteral("allSetShortcutTakenText"));
    auto* bindHint = page.findChild<ToneLabel*>(QStringLiteral("allSetToggleBindingHint"));
    ASSERT_TRUE(card && steps && takenText && bindHint);
    ASSERT_TRUE(card->isVisible()) << "both permissions are granted on the test desktop";
    EXPECT_FALSE(steps->isVisible()) << "the card still says to press a shortcut that never reaches Quillsay";
    EXPECT_TRUE(takenText->isVisible());
    EXPECT_TRUE(takenText->text().startsWith(QStringLiteral("Alt + Space is taken by another application")))
        << qPrintable(takenText->text());
    // Each phrase of the hint must be present while the hint is visible; the literals are UTF-8
    // and hold arrows, hence fromUtf8.
    for (const char* words : {"quillsay --toggle", "Settings \u2192 Keyboard \u2192 View and Customize Shortcuts "
                              "\u2192 Custom Shortcuts", "System Settings \u2192 Shortcuts \u2192 Add New \u2192 "
                              "Command or Script"})
        EXPECT_TRUE(bindHint->isVisible() && bindHint->text().contains(QString::fromUtf8(words))) << words;

    // The way out in place: the recorder takes another combination, which is grabbed at once.
    auto* recorder = page.findChild<KeyboardShortcutView*>();
    ASSERT_TRUE(recorder && recorder->isVisible());
    // A click puts the recorder into recording, and the next key combination becomes the shortcut.
    QTest::mouseClick(recorder, Qt::LeftButton);
    ASSERT_TRUE(recorder->isRecording());
    // Ctrl+Alt+D is held by no one, so the grab succeeds and the card goes back to its steps.
    QTest::keyClick(recorder, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(state->session().hotKey());
    EXPECT_EQ(state->session().hotKey()->registrationFailure(), HotKeyRegistrar::Failure::none)
        << qPrintable(state->session().hotKey()->registrationMessage());
    EXPECT_TRUE(steps->isVisible());
    EXPECT_FALSE(takenText->isVisible());
    const auto shortcutTexts = page.findChildren<ToneLabel*>(QStringLiteral("shortcutText"));
    ASSERT_FALSE(shortcutTexts.isEmpty());
    EXPECT_EQ(shortcutTexts.first()->text(), QStringLiteral("Ctrl + Alt + D"));
    // The state goes first so its hotkey is released while the registrar exists; the fixture's
    // hotKeys is then cleared before the local registrar it points to is destroyed.
    state.reset();
    hotKeys.setRegistrar(nullptr);
    windowManager.unregisterGlobalShortcut(QStringLiteral("window-menu"));
}

// Answers the next modal message box with the button of this text, and remembers what it said.
class MessageBoxAnswer {
public:
    // The timer starts here and every 50 ms presses the button with this text on whatever modal
    // box is up, for as long as the object lives, so it must exist before the box appears.
    explicit MessageBoxAnswer(const QString& button)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Overwritten on each tick that finds a box, so it holds the text of the last box
            // seen.
            informativeText = box->informativeText();
            for (QAbstractButton* candidate : box->buttons()) {
                if (candidate->text() == button)
                    candidate->click();
            }
        });
        m_timer.start(50);
    }
    QString informativeText;

private:
    QTimer m_timer;
};

TEST_F(PermissionsDesktopTest, WithTheDesktopsAccessibilityOffGrantAccessOnThePageSwitchesItOn)
{
    auto state = start(probe);
    setAccessibilityEnabled(false);
    // The probe looks off the main thread: the change arrives a moment after the check.
    state->permissions().checkPermissions();
    ASSERT_TRUE(waitUntil([&] { return state->permissions().accessibilityPermissionStatus() == PermissionStatus::denied; }));

    // The page as the settings window builds it on this desktop.
    PermissionsPage page(state->permissions(), state->session(), state->account(), desktopSettingsServices(nullptr));
    // Shown only while accessibility is denied, which the wait above ensured.
    QPushButton* grant = page.accessibilityRow()->grantButton();
    ASSERT_TRUE(grant->isVisibleTo(&page));
    grant->click();
    EXPECT_TRUE(waitUntil([&] { return state->permissions().accessibilityPermissionStatus() == PermissionStatus::authorized; }));
    EXPECT_EQ(accessibilityIsEnabled(), true);
    // The row updates its label when the status changes; no wait is needed after the status is
    // authorized.
    EXPECT_EQ(page.accessibilityRow()->statusLabel()->text(), QStringLiteral("Authorized"));
}

TEST_F(PermissionsDesktopTest, WithTheDesktopsAccessibilityOffOpenSettingsInTheAlertSwitchesItOn)
{
    auto state = start(probe);
    state->account().setAccessToken(QStringLiteral("token")); // signed in: the settings open on the asked page
    // An empty user completes the signed-in state along with the token set above.
    state->account().setUser(UserResponse{});
    setAccessibilityEnabled(false);
    state->permissions().checkPermissions();
    ASSERT_TRUE(waitUntil([&] { return state->permissions().accessibilityPermissionStatus() == PermissionStatus::denied; }));
    const auto [allGranted, missing] = state->permissions().missingPermissions();
    ASSERT_EQ(missing, QStringList{"Accessibility"});

    // Created before the alert is shown, so its timer is running when the modal box comes up.
    MessageBoxAnswer answer(QStringLiteral("Open Settings"));
    presenter.pages.clear();
    state->permissions().showPermissionsAlert(missing);
    // Open Settings opens a settings page through the presenter; an empty list means the button
    // was not pressed.
    ASSERT_TRUE(waitUntil([&] { return !presenter.pages.empty(); })) << "Open Settings was not chosen";
    EXPECT_EQ(answer.informativeText,
              "Quillsay needs Accessibility permission to record. Would you like to open Settings?");
    // Opening settings also switches accessibility back on, and the status follows a moment later.
    EXPECT_TRUE(waitUntil([&] { return state->permissions().accessibilityPermissionStatus() == PermissionStatus::authorized; }));
    EXPECT_EQ(accessibilityIsEnabled(), true);
    // Exactly one page was opened, and it is the permissions page.
    EXPECT_EQ(presenter.pages, std::vector<SettingsPage>{SettingsPage::permissions});
}

// Counts the checks, so the test sees that an activation leads to one.
class CountingProbe final : public PermissionProbe {
public:
    // The microphone is always authorized and its request completes at once, so only accessibility
    // checks are counted.
    PermissionStatus microphoneStatus() override { return PermissionStatus::authorized; }
    void requestMicrophoneAccess(std::function<void(bool)> completion) override { completion(true); }
    bool isAccessibilityTrusted(bool) override
    {
        // Counts every call, with or without a prompt, and answers with whatever the test set in
        // trusted.
        ++checks;
        return trusted;
    }
    int checks = 0;
    bool trusted = false;
};

TEST_F(PermissionsDesktopTest, ActivatingAnotherApplicationReChecksThePermissions)
{
    // The default service follows the active window on the X server; without that the case has
    // nothing to test.
    ASSERT_TRUE(service.watchesActiveWindow());
    CountingProbe counting;
    auto state = start(counting);
    // trusted starts false, so the first check denies accessibility.
    ASSERT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::denied);

    // Two small windows of two other programs, each titled so it can be found.
    std::vector<std::unique_ptr<QProcess>> programs;
    QStringList windows;
    for (const QString& title : {QStringLiteral("quillsay-first"), QStringLiteral("quillsay-second")}) {
        auto program = std::make_unique<QProcess>();
        // Title and name are set to the same text, also shown as the message, so xdotool can find
        // the window by its exact title.
        program->start(QStringLiteral("xmessage"), {"-title", title, "-name", title, title});
        ASSERT_TRUE(program->waitForStarted());
        QString id;
        ASSERT_TRUE(waitUntil([&] {
            // The search fails or prints nothing until the window is mapped, so it is repeated;
            // the anchors match the whole title only.
            return run(QStringLiteral("xdotool"), {"search", "--name", "^" + title + "$"}, &id) == 0 && !id.isEmpty();
        })) << "no window " << qPrintable(title);
        // Only the first id is kept when several windows match.
        windows << id.section(QLatin1Char('\n'), 0, 0);
        programs.push_back(std::move(program));
    }
    // With --sync, xdotool returns only once the window is active.
    ASSERT_EQ(run(QStringLiteral("xdotool"), {"windowactivate", "--sync", windows[0]}), 0);
    // A condition that never holds makes this a 300 ms pause with events processed, so the check
    // from the first activation is counted before checksBefore is read.
    waitUntil([] { return false; }, 300); // let the first activation's check pass

    // Accessibility granted elsewhere: switching to any application picks it up without a restart.
    counting.trusted = true;
    // Only checks made after this count, so the growth must come from the second activation.
    const int checksBefore = counting.checks;
    ASSERT_EQ(run(QStringLiteral("xdotool"), {"windowactivate", "--sync", windows[1]}), 0);
    EXPECT_TRUE(waitUntil([&] { return state->permissions().accessibilityPermissionStatus() == PermissionStatus::authorized; }));
    EXPECT_GT(counting.checks, checksBefore);

    // The xmessage programs are killed and reaped before the vector destroys their QProcess
    // objects.
    for (auto& program : programs) {
        program->kill();
        program->waitForFinished();
    }
}

TEST_F(PermissionsDesktopTest, QuillsayBecomingActiveIsOneEventAndTheActiveWindowChangeAnother)
{
    // Activating a window of this process changes the desktop's active application (the X
    // property) and makes this application active (Qt's own state): each is reported.
    int notifications = 0;
    // Counts each notification the service raises, whatever caused it.
    service.onPermissionChange = [&] { ++notifications; };
    QWidget window;
    window.setWindowTitle(QStringLiteral("quillsay-own-window"));
    window.resize(200, 100);
    window.show();
    // The window must be mapped and exposed before xdotool can activate it.
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && window.windowHandle()->isExposed(); }));
    // winId gives the X window id, which xdotool takes as its argument.
    ASSERT_EQ(run(QStringLiteral("xdotool"), {"windowactivate", "--sync", QString::number(window.winId())}), 0);
    // At least two: one for the active window change on the desktop, one for Qt's application
    // becoming active.
    EXPECT_TRUE(waitUntil([&] { return notifications >= 2; }, 5000)) << notifications << " notification(s)";
    EXPECT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
}

// Runs this test program as the probe child (see runProbeChild) with the given changes to the
// environment; returns its last line of output.
QString runProbeChild(const QString& mode, const QMap<QString, QString>& changes)
{
    // Starts from this process's environment; the mode variable makes main run the probe child
    // instead of the tests.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLSAY_PROBE_CHILD"), mode);
    // The offscreen platform lets the child's QApplication start even when DISPLAY names no X
    // server.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (auto it = changes.begin(); it != changes.end(); ++it)
        environment.insert(it.key(), it.value());
    QProcess child;
    child.setProcessEnvironment(environment);
    // The same executable, with no arguments; main sees QUILLSAY_PROBE_CHILD and never reaches the
    // tests.
    child.start(QCoreApplication::applicationFilePath(), {});
    // A child still running after 30 seconds is killed, and the returned text makes the caller's
    // comparison fail with the reason.
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished();
        return QStringLiteral("the probe hung");
    }
    // A failing child yields its error output instead of a status line.
    if (child.exitCode() != 0)
        return QStringLiteral("the probe failed: ") + QString::fromUtf8(child.readAllStandardError());
    // A failed prompt prints its reason first; the statuses come last.
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed().section(QLatin1Char('\n'), -1);
}

TEST(PermissionsWithoutADesktop, NoBusNoSoundServerNoDisplayGiveDeniedWithoutHanging)
{
    // Both sockets named in the empty folder are absent, and the runtime folder holds nothing, so
    // the probe must find neither a session bus nor a sound server.
    QTemporaryDir empty;
    EXPECT_EQ(runProbeChild(QStringLiteral("prompt"),
                            {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + empty.filePath("no-bus")},
                             {"PULSE_SERVER", "unix:" + empty.filePath("no-sound-server")},
                             {"DISPLAY", ":4242"},
                             {"XDG_RUNTIME_DIR", empty.path()}}),
              "microphone=denied accessibility=denied prompted=denied");
}

TEST(PermissionsWithoutADesktop, ASessionBusWithoutTheAccessibilityBusIsDeniedAndNotStarted)
{
    // Needs the session's sound server, since the expected line has the microphone authorized.
    if (sessionFolder().isEmpty())
        GTEST_SKIP() << "needs scripts/desktop-session";
    // A session bus of its own, on which nobody runs the accessibility bus launcher (though its
    // service file would let D-Bus start one).
    QTemporaryDir folder;
    QProcess bus;
    // --print-address=1 writes the bus address to standard output, and --nofork keeps the daemon
    // this process's child, so terminate below stops it.
    bus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1",
                                               "--address=unix:path=" + folder.filePath("bus")});
    ASSERT_TRUE(bus.waitForStarted());
    // The address is the daemon's first line of output; reading before it arrives would give
    // nothing.
    ASSERT_TRUE(waitUntil([&] { return bus.canReadLine(); }));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();

    // Check mode asks without prompting: the microphone comes from the session's sound server, and
    // accessibility is denied because no accessibility bus runs on this new bus.
    EXPECT_EQ(runProbeChild(QStringLiteral("check"), {{"DBUS_SESSION_BUS_ADDRESS", address}}),
              "microphone=authorized accessibility=denied");
    QString owned;
    QProcess ask;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    ask.setProcessEnvironment(environment);
    // NameHasOwner asks the new bus whether any client owns org.a11y.Bus; dbus-send prints the
    // answer as a boolean.
    ask.start(QStringLiteral("dbus-send"), {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                            "string:org.a11y.Bus"});
    ASSERT_TRUE(ask.waitForFinished(10000));
    // D-Bus could start the accessibility bus on demand, so the name must still have no owner
    // after the check.
    EXPECT_TRUE(QString::fromUtf8(ask.readAllStandardOutput()).contains("boolean false"))
        << "checking must not start an accessibility bus";
    bus.terminate();
    bus.waitForFinished();
}

// Gives the names the probe child prints; a value matching no case yields a question mark.
const char* statusName(PermissionStatus status)
{
    switch (status) {
    case PermissionStatus::unknown: return "unknown";
    case PermissionStatus::notDetermined: return "notDetermined";
    case PermissionStatus::denied: return "denied";
    case PermissionStatus::restricted: return "restricted";
    case PermissionStatus::authorized: return "authorized";
    }
    return "?";
}

} // namespace

// The child of the PermissionsWithoutADesktop cases: asks the real probe and prints what it says;
// in "prompt" mode it also prompts.
int probeChildMain(const QString& mode)
{
    // A probe of its own, with the environment runProbeChild set, and no AppState.
    desktop::DesktopPermissionProbe probe;
    const PermissionStatus microphone = probe.microphoneStatus();
    // The first look never prompts; in prompt mode a second call with a prompt is added after it.
    const bool trusted = probe.isAccessibilityTrusted(false);
    QString line = QStringLiteral("microphone=%1 accessibility=%2")
                       .arg(QLatin1String(statusName(microphone)), trusted ? "authorized" : "denied");
    if (mode == QLatin1String("prompt"))
        line += QStringLiteral(" prompted=") + (probe.isAccessibilityTrusted(true) ? "authorized" : "denied");
    // One line on standard output, which runProbeChild takes as the last line; the exit code 0
    // tells it the child finished normally.
    std::printf("%s\n", qPrintable(line));
    return 0;
}

} // namespace quillsay

int main(int argc, char** argv)
{
    // The application comes first, since both the probe child and the tests need it;
    // InitGoogleTest then takes its own flags from what is left of the arguments.
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("QUILLSAY_PROBE_CHILD"))
        return quillsay::probeChildMain(qEnvironmentVariable("QUILLSAY_PROBE_CHILD"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
