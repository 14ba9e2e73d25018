// The shortcut through the desktop's GlobalShortcuts portal in a KWin session, with the whole
// product: quillsay-server, Quillsay started as a Plasma session starts it, the shortcut pressed
// into the compositor through its RemoteDesktop portal as a keyboard would press it. A tap starts
// a dictation, a second tap stops it, and what was said reaches the service. The consent dialogs
// of the remote control (the app's and the keyboard's) are answered on the screen by a helper.
#include "ChildProcess.h"
#include "DesktopRehearsal.h"

#include "platform/wayland/PortalKeyPoster.h"

#include <QFile>
#include <QJsonDocument>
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

using demo::ChildProcess;
using demo::DesktopRehearsal;

const QString email = QStringLiteral("shortcut@example.org");
const QString password = QStringLiteral("correct horse battery staple");
const QString sentence = QStringLiteral("the weather today is sunny and warm with a light breeze from the west");

void narrate(const QString& line) { std::fprintf(stderr, "e2e: %s\n", qUtf8Printable(line)); }

QRegularExpression startingWith(const QString& prefix)
{
    return QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix));
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    for (int waited = 0; !done(); waited += 100) {
        if (waited >= timeoutMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

class WaylandShortcutEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!DesktopRehearsal::waylandSession() || qEnvironmentVariable("XDG_CURRENT_DESKTOP") != QLatin1String("KDE")
            || qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
            return;
        work = new QTemporaryDir();
        answerer = new ChildProcess(QStringLiteral("consent answerer"));
        answerer->start(QStringLiteral(QUILLSAY_CONSENT_ANSWERER), {});
        rehearsal = new DesktopRehearsal({QStringLiteral(QUILLSAY_APP_BINARY), QStringLiteral(QUILLSAY_SERVER_BINARY),
                                          work->path(), narrate});
        signedIn = rehearsal->addAccount(email, password, QStringLiteral("free")) && rehearsal->startService()
                   && rehearsal->startApp() && rehearsal->signInThroughView(email, password);
        if (signedIn)
            speech = rehearsal->speak(sentence, QStringLiteral("sentence.wav")).value_or(QString());
        keys = new wayland::PortalKeyPoster(nullptr);
        keyboardReady = keys->requestConsent();
    }
    static void TearDownTestSuite()
    {
        delete keys;
        keys = nullptr;
        delete rehearsal;
        rehearsal = nullptr;
        delete answerer;
        answerer = nullptr;
        delete work;
        work = nullptr;
    }
    void SetUp() override
    {
        if (!rehearsal)
            GTEST_SKIP() << "needs scripts/desktop-session --wayland=kwin";
        ASSERT_TRUE(signedIn) << qPrintable(rehearsal->problem());
        ASSERT_FALSE(speech.isEmpty()) << qPrintable(rehearsal->problem());
        ASSERT_TRUE(keyboardReady) << qPrintable(keys->failureReason());
    }

    // Alt+Space, the stored shortcut, pressed and let go on the compositor's keyboard.
    static void tapShortcut()
    {
        keys->postKeysym(XKB_KEY_Alt_L, true);
        keys->postKeysym(XKB_KEY_space, true);
        keys->flush();
        QThread::msleep(60);
        keys->postKeysym(XKB_KEY_space, false);
        keys->postKeysym(XKB_KEY_Alt_L, false);
        keys->flush();
    }

    // The dictations the service has received, one line each.
    static QList<QByteArray> uploads()
    {
        QFile file(rehearsal->talkFieldsLogPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray text = file.readAll().trimmed();
        return text.isEmpty() ? QList<QByteArray>{} : text.split('\n');
    }

    static QString saidSince(qsizetype mark) { return rehearsal->app()->lines().mid(mark).join(QStringLiteral("\n  ")); }

    static inline QTemporaryDir* work = nullptr;
    static inline ChildProcess* answerer = nullptr;
    static inline DesktopRehearsal* rehearsal = nullptr;
    static inline wayland::PortalKeyPoster* keys = nullptr;
    static inline bool signedIn = false;
    static inline bool keyboardReady = false;
    static inline QString speech;
};

TEST_F(WaylandShortcutEndToEnd, PortalShortcutTapStartsADictationAndASecondTapSendsIt)
{
    ChildProcess& app = *rehearsal->app();
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("⌨️ Shortcut: through the desktop's GlobalShortcuts portal")),
                                0, 0))
        << "Quillsay did not take the portal:\n  " << qPrintable(saidSince(0));
    const qsizetype sent = uploads().size();
    const qsizetype mark = app.lineCount();

    tapShortcut();
    // The microphone opens (the app says so as it starts the recording).
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("Current keyboard language: ")), 5000, mark))
        << qPrintable(saidSince(mark));
    QThread::msleep(400);
    demo::runToEnd(QStringLiteral("paplay"), {speech}, nullptr, {}, 120000);
    QThread::msleep(400);
    EXPECT_EQ(uploads().size(), sent) << "nothing is sent before the second tap";

    tapShortcut();
    ASSERT_TRUE(waitUntil([&] { return uploads().size() > sent; }, 70000))
        << "the dictation never reached the service:\n  " << qPrintable(saidSince(mark));
    const QJsonObject fields = QJsonDocument::fromJson(uploads().last()).object();
    EXPECT_FALSE(fields.isEmpty());
    EXPECT_EQ(uploads().size(), sent + 1) << "one dictation for two taps";
}

} // namespace
} // namespace quillsay
