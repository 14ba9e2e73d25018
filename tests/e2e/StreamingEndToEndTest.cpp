// Dictations streamed to quillsay-server while the user speaks, driven as a user drives them: the
// real shortcut, speech played into the microphone, the words read from the panel over the
// accessibility bus while they are spoken, the text read back from the field, and the account's
// usage read from the service's API. The cases run in order and share one signed-in app.
#include "AppLogOnFailure.h"
#include "SignedInApp.h"
#include "DesktopRehearsal.h"
#include "AccessibleUi.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quillsay {
namespace {

using demo::DesktopRehearsal;
using testing::narrate;
using testing::waitUntil;

const QString email = QStringLiteral("streamer@example.org");
const QString password = QStringLiteral("correct horse battery staple");
const QString greeting = QStringLiteral("Notes: ");
const QString service = QStringLiteral("http://localhost:3000");
// Long enough that the service has words to show before the stop (it hears the first three
// seconds before it answers anything).
const QString paragraph = QStringLiteral(
    "the weather today is sunny and warm with a light breeze from the west and the garden is full of "
    "flowers while the children play outside until the evening");

QStringList wordsOf(const QString& text)
{
    return text.toLower().split(QRegularExpression(QStringLiteral("[^a-z]+")), Qt::SkipEmptyParts);
}

// How many of the paragraph's words a text holds.
int paragraphWordsIn(const QString& text)
{
    const QStringList heard = wordsOf(text);
    int count = 0;
    for (const QString& word : wordsOf(paragraph))
        count += heard.contains(word) ? 1 : 0;
    return count;
}

// The service's answer to a request made with curl, as JSON.
QJsonObject curlJson(const QStringList& arguments)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("20")}
                                           + arguments);
    if (!curl.waitForFinished(30000))
        return {};
    return QJsonDocument::fromJson(curl.readAllStandardOutput()).object();
}

// The words this month the service counts for the account, read from its API.
std::optional<qint64> wordsUsed()
{
    const QJsonObject login = curlJson({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                        QStringLiteral("Content-Type: application/json"), QStringLiteral("-d"),
                                        QStringLiteral(R"({"email":"%1","password":"%2"})").arg(email, password),
                                        service + QStringLiteral("/auth/login")});
    const QString token = login.value(QStringLiteral("token")).toString();
    if (token.isEmpty())
        return std::nullopt;
    const QJsonObject usage = curlJson({QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token,
                                        service + QStringLiteral("/talk/usage")});
    if (!usage.contains(QStringLiteral("period_words_used")))
        return std::nullopt;
    return usage.value(QStringLiteral("period_words_used")).toInteger();
}

// A showing label of the recording panel that names at least `atLeast` of the paragraph's
// words: the words heard so far.
std::optional<demo::Accessible> liveWordsShowing(int atLeast, int timeoutMs)
{
    std::optional<demo::Accessible> found;
    waitUntil(
        [&] {
            const std::optional<demo::Accessible> panel = demo::findElement(
                QStringLiteral("Quillsay"),
                [](const demo::Accessible& element) { return element.name() == QLatin1String("Quillsay recording panel"); });
            if (panel)
                found = demo::findElementIn(*panel, [atLeast](const demo::Accessible& element) {
                    return element.roleName() == QLatin1String("label") && element.isShowing()
                           && paragraphWordsIn(element.name()) >= atLeast;
                });
            return found.has_value();
        },
        timeoutMs);
    return found;
}

class StreamingEndToEnd : public testing::SignedInSuite<StreamingEndToEnd> {
public:
    static testing::SignedInStart howToStart()
    {
        testing::SignedInStart start;
        start.account = {email, password};
        start.words = paragraph;
        start.wordsFile = QStringLiteral("paragraph.wav");
        return start;
    }

protected:
    // Starts a recording with the shortcut and plays the paragraph into the microphone; while it
    // plays, whilePlaying runs. Gives false when the recording did not start.
    static bool speakIntoRecording(const std::function<void()>& whilePlaying)
    {
        const qsizetype mark = rehearsal->app()->lineCount();
        DesktopRehearsal::pressKeys(QStringLiteral("alt+space"));
        if (!rehearsal->app()->waitForLine(QRegularExpression(QStringLiteral("^Current keyboard language: ")), 5000, mark))
            return false;
        QThread::msleep(400);
        QProcess player;
        player.start(QStringLiteral("paplay"), {speech});
        player.waitForStarted(5000);
        whilePlaying();
        player.waitForFinished(120000);
        QThread::msleep(400);
        return true;
    }

    // The text window of the first case, opened here when a case runs on its own; its text.
    static std::optional<QString> targetInFront()
    {
        if (!rehearsal->activateWindow(QStringLiteral("Stream target"))
            && !rehearsal->openTextWindow(QStringLiteral("Stream target"), greeting))
            return std::nullopt;
        return rehearsal->textWindowContents();
    }

    // The field's text once it has grown past `before`, within the time.
    static std::optional<QString> fieldGrownPast(const QString& before, int timeoutMs)
    {
        std::optional<QString> now;
        waitUntil(
            [&] {
                now = rehearsal->textWindowContents();
                return now && now->size() > before.size();
            },
            timeoutMs);
        return now && now->size() > before.size() ? now : std::nullopt;
    }
};

TEST_F(StreamingEndToEnd, WordsShowInThePanelWhileSpeakingAndTheTextLandsAtTheStop)
{
    ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Stream target"), greeting)) << qPrintable(rehearsal->problem());
    std::optional<demo::Accessible> live;
    std::optional<QString> fieldWhileSpeaking;
    ASSERT_TRUE(speakIntoRecording([&] {
        live = liveWordsShowing(3, 20000);
        fieldWhileSpeaking = rehearsal->textWindowContents();
    }));
    ASSERT_TRUE(live) << "the panel showed none of the words while they were spoken";
    narrate(QStringLiteral("The panel said while recording: ") + live->name());
    EXPECT_EQ(fieldWhileSpeaking, greeting) << "words were typed into the field before the stop";

    DesktopRehearsal::pressKeys(QStringLiteral("alt+space"));
    const std::optional<QString> after = fieldGrownPast(greeting, 60000);
    ASSERT_TRUE(after) << "no text landed in the field";
    ASSERT_TRUE(after->startsWith(greeting)) << qPrintable(*after);
    EXPECT_GE(paragraphWordsIn(after->mid(greeting.size())), 15) << qPrintable(*after);
    const std::optional<demo::Accessible> stayed = liveWordsShowing(1, 0);
    EXPECT_FALSE(stayed) << "the words stayed in the panel after the stop: " << qPrintable(stayed->name());
}

TEST_F(StreamingEndToEnd, CancellingWhileSpeakingChargesNothing)
{
    ASSERT_TRUE(targetInFront()) << qPrintable(rehearsal->problem());
    const std::optional<qint64> before = wordsUsed();
    ASSERT_TRUE(before) << "the usage could not be read from the service";
    std::optional<demo::Accessible> live;
    ASSERT_TRUE(speakIntoRecording([&] {
        // The service has heard words of this dictation before the user throws it away. Escape
        // reaches the text window too, which closes; the next case opens another.
        live = liveWordsShowing(3, 20000);
        DesktopRehearsal::pressKeys(QStringLiteral("Escape"));
    }));
    ASSERT_TRUE(live) << "the panel showed none of the words while they were spoken";
    // Long enough for a stream that was ended rather than cancelled to be answered and charged.
    QThread::sleep(8);
    EXPECT_EQ(wordsUsed(), before);
    EXPECT_FALSE(liveWordsShowing(1, 0)) << "the panel still shows the words";
}

TEST_F(StreamingEndToEnd, AServiceRestartedMidDictationStillLandsTheText)
{
    const std::optional<QString> field = targetInFront();
    ASSERT_TRUE(field) << qPrintable(rehearsal->problem());
    const std::optional<qint64> before = wordsUsed();
    ASSERT_TRUE(before);
    bool restarted = false;
    ASSERT_TRUE(speakIntoRecording([&] {
        ASSERT_TRUE(liveWordsShowing(1, 20000)) << "the stream did not open";
        // The service goes away under the open stream and comes back before the stop: the
        // recording file is uploaded to it instead.
        rehearsal->stopService();
        restarted = rehearsal->startService();
    }));
    ASSERT_TRUE(restarted) << qPrintable(rehearsal->problem());
    ASSERT_TRUE(rehearsal->activateWindow(QStringLiteral("Stream target")));
    DesktopRehearsal::pressKeys(QStringLiteral("alt+space"));
    const std::optional<QString> after = fieldGrownPast(*field, 60000);
    ASSERT_TRUE(after) << "no text landed in the field";
    ASSERT_TRUE(after->startsWith(*field)) << qPrintable(*after);
    const QString landed = after->mid(field->size());
    EXPECT_GE(paragraphWordsIn(landed), 15) << qPrintable(*after);
    // Charged once: the words of the one answer that landed.
    const std::optional<qint64> now = wordsUsed();
    ASSERT_TRUE(now);
    EXPECT_EQ(*now - *before, wordsOf(landed).size()) << qPrintable(landed);
}

} // namespace
} // namespace quillsay
