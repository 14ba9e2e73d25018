// The shortcut through the desktop's GlobalShortcuts portal in a KWin session, with the whole
// product: quillsay-server, Quillsay started as a Plasma session starts it, the shortcut pressed
// into the compositor through its RemoteDesktop portal as a keyboard would press it. Hold to talk
// is on: holding the shortcut while speaking sends when it is let go (the portal's Deactivated),
// and a short tap still starts a dictation that a second tap sends. What was said must reach the
// service. The consent dialogs
// of the remote control (the app's and the keyboard's) are answered on the screen by a helper.
#include "AppLogOnFailure.h"
#include "SignedInApp.h"
#include "ChildProcess.h"
#include "DesktopRehearsal.h"

#include "platform/wayland/PortalKeyPoster.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace quillsay {
namespace {

using testing::narrate;
using testing::waitUntil;

using demo::ChildProcess;
using demo::DesktopRehearsal;

const QString email = QStringLiteral("shortcut@example.org");
const QString password = QStringLiteral("correct horse battery staple");
const QString sentence = QStringLiteral("the weather today is sunny and warm with a light breeze from the west");

QRegularExpression startingWith(const QString& prefix)
{
    return QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix));
}

class WaylandShortcutEndToEnd : public testing::SignedInSuite<WaylandShortcutEndToEnd> {
public:
    static testing::SignedInStart howToStart()
    {
        testing::SignedInStart start;
        start.account = {email, password};
        start.settings[QStringLiteral("shortcut.holdToTalk")] = true;
        // What is tested is when the shortcut ends a dictation, read from the service's log of
        // uploads: a dictation that streams reaches the service as it starts, so this suite uploads.
        start.settings[QStringLiteral("settings.streamRecordings")] = false;
        start.words = sentence;
        start.wordsFile = QStringLiteral("sentence.wav");
        start.desktop = testing::SignedInStart::Desktop::kwin;
        return start;
    }
    static void beforeStart()
    {
        answerer = new ChildProcess(QStringLiteral("consent answerer"));
        answerer->start(QStringLiteral(QUILLSAY_CONSENT_ANSWERER), {});
    }
    static bool setUpSignedIn()
    {
        keys = new wayland::PortalKeyPoster(nullptr);
        keyboardReady = keys->requestConsent();
        return true;
    }
    static void tearDownSignedIn()
    {
        delete keys;
        keys = nullptr;
        delete answerer;
        answerer = nullptr;
    }

protected:
    void SetUp() override
    {
        SignedInSuite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(keyboardReady) << qPrintable(keys->failureReason());
    }

    // Alt+Space, the stored shortcut, on the compositor's keyboard.
    static void pressShortcut()
    {
        keys->postKeysym(XKB_KEY_Alt_L, true);
        keys->postKeysym(XKB_KEY_space, true);
        keys->flush();
    }
    static void releaseShortcut()
    {
        keys->postKeysym(XKB_KEY_space, false);
        keys->postKeysym(XKB_KEY_Alt_L, false);
        keys->flush();
    }
    // A tap: well under the 300 ms that make a press a hold.
    static void tapShortcut()
    {
        pressShortcut();
        QThread::msleep(60);
        releaseShortcut();
    }
    static void speakIntoTheMicrophone()
    {
        QThread::msleep(400);
        demo::runToEnd(QStringLiteral("paplay"), {speech}, nullptr, {}, 120000);
        QThread::msleep(400);
    }

    // The dictations the service has received.
    static QList<QJsonObject> uploads() { return rehearsal->receivedFields(); }

    static QString saidSince(qsizetype mark) { return rehearsal->app()->lines().mid(mark).join(QStringLiteral("\n  ")); }

    static inline ChildProcess* answerer = nullptr;
    static inline wayland::PortalKeyPoster* keys = nullptr;
    static inline bool keyboardReady = false;
};

TEST_F(WaylandShortcutEndToEnd, PortalShortcutTapStartsADictationAndASecondTapSendsIt)
{
    ChildProcess& app = *rehearsal->app();
    // The portal's session opens after the start, which does not wait for it.
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("⌨️ Shortcut: through the desktop's GlobalShortcuts portal")),
                                20000, 0))
        << "Quillsay did not take the portal:\n  " << qPrintable(saidSince(0));
    const qsizetype sent = uploads().size();
    const qsizetype mark = app.lineCount();

    tapShortcut();
    // The microphone opens (the app says so as it starts the recording).
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("Current keyboard language: ")), 5000, mark))
        << qPrintable(saidSince(mark));
    speakIntoTheMicrophone();
    EXPECT_EQ(uploads().size(), sent) << "the tap's release does not send: the second tap does";

    tapShortcut();
    ASSERT_TRUE(waitUntil([&] { return uploads().size() > sent; }, 70000))
        << "the dictation never reached the service:\n  " << qPrintable(saidSince(mark));
    const QJsonObject fields = uploads().last();
    EXPECT_FALSE(fields.isEmpty());
    EXPECT_EQ(uploads().size(), sent + 1) << "one dictation for two taps";
}

TEST_F(WaylandShortcutEndToEnd, PortalShortcutHeldWhileSpeakingSendsWhenLetGo)
{
    ChildProcess& app = *rehearsal->app();
    const qsizetype sent = uploads().size();
    const qsizetype mark = app.lineCount();

    pressShortcut();
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("Current keyboard language: ")), 5000, mark))
        << qPrintable(saidSince(mark));
    // Held for the whole sentence: the desktop repeats the key meanwhile.
    speakIntoTheMicrophone();
    EXPECT_EQ(uploads().size(), sent) << "nothing may be sent while the shortcut is held";
    releaseShortcut();

    ASSERT_TRUE(waitUntil([&] { return uploads().size() > sent; }, 70000))
        << "letting go sent nothing:\n  " << qPrintable(saidSince(mark));
    const QStringList said = app.lines().mid(mark);
    EXPECT_EQ(said.filter(startingWith(QStringLiteral("Current keyboard language: "))).size(), 1)
        << "one recording for one held press:\n  " << qPrintable(said.join(QStringLiteral("\n  ")));
    EXPECT_EQ(uploads().size(), sent + 1);
}

TEST_F(WaylandShortcutEndToEnd, EscapeCancelsTheDictationThroughThePortal)
{
    ChildProcess& app = *rehearsal->app();
    const qsizetype sent = uploads().size();
    const qsizetype mark = app.lineCount();
    const QRegularExpression recording = startingWith(QStringLiteral("Current keyboard language: "));

    tapShortcut();
    ASSERT_TRUE(app.waitForLine(recording, 5000, mark)) << qPrintable(saidSince(mark));
    // The desktop binds Escape for the dictation when it starts; its answer comes meanwhile.
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("⎋ Escape cancels this dictation")), 5000, mark))
        << qPrintable(saidSince(mark));
    speakIntoTheMicrophone();
    keys->postKeysym(XKB_KEY_Escape, true);
    keys->postKeysym(XKB_KEY_Escape, false);
    keys->flush();

    // Cancelled: the next tap starts a new recording instead of sending this one, and only the
    // new one (stopped by a third tap) reaches the service.
    QThread::msleep(500);
    const qsizetype afterEscape = app.lineCount();
    tapShortcut();
    ASSERT_TRUE(app.waitForLine(recording, 5000, afterEscape))
        << "the tap after Escape did not start a recording:\n  " << qPrintable(saidSince(mark));
    speakIntoTheMicrophone();
    tapShortcut();
    ASSERT_TRUE(waitUntil([&] { return uploads().size() > sent; }, 70000)) << qPrintable(saidSince(mark));
    QThread::msleep(500);
    EXPECT_EQ(uploads().size(), sent + 1) << "the cancelled dictation was sent too:\n  " << qPrintable(saidSince(mark));
}

} // namespace
} // namespace quillsay
