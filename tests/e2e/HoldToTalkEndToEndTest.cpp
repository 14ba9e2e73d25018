// Hold to talk through the real X11 grab, with the server's key auto-repeat on: the whole shortcut
// held while speaking and let go to send, and a quick tap that still starts a recording the next
// tap stops. The text is read back from the field over the accessibility bus.
#include "AppLogOnFailure.h"
#include "SignedInApp.h"
#include "ChildProcess.h"
#include "DesktopRehearsal.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>

namespace quillsay {
namespace {

using testing::narrate;

using demo::DesktopRehearsal;

const QString email = QStringLiteral("holder@example.org");
const QString password = QStringLiteral("correct horse battery staple");
const QString greeting = QStringLiteral("Dear team");
const QString sentence = QStringLiteral("the weather today is sunny and warm with a light breeze from the west");

// True only when xdotool exits with status 0; any other exit status counts as a failure.
bool xdotool(const QStringList& arguments) { return demo::runToEnd(QStringLiteral("xdotool"), arguments) == 0; }

QRegularExpression startingWith(const QString& prefix)
{
    // Escaping keeps the prefix literal, so "⏱ [Latency] API response" matches its own brackets
    // instead of being read as a character class.
    return QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix));
}

class HoldToTalkEndToEnd : public testing::SignedInSuite<HoldToTalkEndToEnd> {
public:
    static testing::SignedInStart howToStart()
    {
        testing::SignedInStart start;
        start.account = {email, password};
        start.settings[QStringLiteral("shortcut.holdToTalk")] = true;
        start.words = sentence;
        start.wordsFile = QStringLiteral("sentence.wav");
        // The cases drive the keys with xdotool through the X11 grab, so the app must run on the
        // X11 desktop.
        start.desktop = testing::SignedInStart::Desktop::x11;
        return start;
    }

protected:
    static void speakIntoTheMicrophone()
    {
        // The 400 ms pauses on both sides of the playback leave a margin around the speech, and
        // paplay is given up to 120000 ms to finish.
        QThread::msleep(400);
        demo::runToEnd(QStringLiteral("paplay"), {speech}, nullptr, {}, 120000);
        QThread::msleep(400);
    }

    // Everything the app printed since mark, for a failure message.
    static QString saidSince(qsizetype mark)
    {
        // Only the lines from mark on, so a failure message shows what this dictation alone
        // printed.
        return rehearsal->app()->lines().mid(mark).join(QStringLiteral("\n  "));
    }
};

TEST_F(HoldToTalkEndToEnd, HoldingTheShortcutWhileSpeakingSendsWhenItIsLetGo)
{
    ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Held"), greeting)) << qPrintable(rehearsal->problem());
    demo::ChildProcess& app = *rehearsal->app();
    // Every waitForLine below starts at mark, so lines from an earlier dictation cannot satisfy
    // it.
    const qsizetype mark = app.lineCount();

    // Only keydown: the shortcut stays held through the whole speech, and the keyboard language
    // line shows the recording has begun.
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("Current keyboard language: ")), 5000, mark))
        << qPrintable(saidSince(mark));
    // Held for several seconds: the server repeats the key many times meanwhile.
    speakIntoTheMicrophone();
    // A timeout of 0 checks the lines already printed without waiting: an API response here would
    // mean something was sent before the keys were let go.
    EXPECT_FALSE(app.waitForLine(startingWith(QStringLiteral("⏱ [Latency] API response")), 0, mark))
        << "nothing may be sent while the shortcut is held";
    // Space is let go before Alt.
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("space"), QStringLiteral("keyup"), QStringLiteral("alt")}));

    // The long wait covers the upload and the service's transcription after the release.
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("⏱ [Latency] Text inserted")), 70000, mark))
        << qPrintable(saidSince(mark));
    const QStringList said = app.lines().mid(mark);
    // The server's auto-repeat sends many presses while the key is held, and none of them may
    // start a second recording.
    EXPECT_EQ(said.filter(startingWith(QStringLiteral("Current keyboard language: "))).size(), 1)
        << "one recording for one held press:\n  " << qPrintable(said.join(QStringLiteral("\n  ")));
    const std::optional<QString> field = rehearsal->textWindowContents();
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->startsWith(greeting)) << qPrintable(*field);
    EXPECT_TRUE(field->contains(QStringLiteral("sunny"))) << qPrintable(*field);
}

TEST_F(HoldToTalkEndToEnd, ATapStillStartsARecordingThatTheNextTapStops)
{
    // The field of the first case, with its text: the new one goes at the end.
    if (!rehearsal->textWindowContents()) {
        ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Held"), greeting)) << qPrintable(rehearsal->problem());
    }
    ASSERT_TRUE(rehearsal->activateWindow(QStringLiteral("Held"))) << qPrintable(rehearsal->problem());
    // End puts the cursor after the existing text, so the new text is appended, which the
    // startsWith check below relies on.
    ASSERT_TRUE(DesktopRehearsal::pressKeys(QStringLiteral("End")));
    const QString before = rehearsal->textWindowContents().value_or(QString());
    demo::ChildProcess& app = *rehearsal->app();
    const qsizetype mark = app.lineCount();

    // pressKeys presses and releases at once, so the release comes long before the speech ends.
    ASSERT_TRUE(DesktopRehearsal::pressKeys(QStringLiteral("alt+space")));
    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("Current keyboard language: ")), 5000, mark))
        << qPrintable(saidSince(mark));
    speakIntoTheMicrophone();
    EXPECT_FALSE(app.waitForLine(startingWith(QStringLiteral("⏱ [Latency] API response")), 0, mark))
        << "the tap's release does not stop the recording";
    // The second tap is the one that stops the recording and sends it.
    ASSERT_TRUE(DesktopRehearsal::pressKeys(QStringLiteral("alt+space")));

    ASSERT_TRUE(app.waitForLine(startingWith(QStringLiteral("⏱ [Latency] Text inserted")), 70000, mark))
        << qPrintable(saidSince(mark));
    const std::optional<QString> field = rehearsal->textWindowContents();
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->startsWith(before)) << qPrintable(*field);
    // Only the part after the earlier text is searched, so the first case's "sunny" cannot pass
    // this check.
    EXPECT_TRUE(field->mid(before.size()).contains(QStringLiteral("sunny"))) << qPrintable(*field);
}

} // namespace
} // namespace quillsay
