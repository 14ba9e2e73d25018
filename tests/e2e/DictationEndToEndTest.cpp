// The whole product on one desktop, driven the way a user drives it: quillsay-server, Quillsay
// signed in through its sign-in view, the real shortcut, speech played into the microphone, and
// the result read back from the screen, the clipboard, the history and what the service received.
// The cases run in order in one process and share one signed-in app.
#include "AppLogOnFailure.h"
#include "SignedInApp.h"
#include "DesktopRehearsal.h"
#include "AccessibleUi.h"
#include "ScriptedEngine.h"

#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace quillsay {
namespace {

using testing::narrate;

using demo::AccessibleMatch;
using demo::DesktopRehearsal;
using demo::DictationOutcome;

const QString email = QStringLiteral("writer@example.org");
const QString password = QStringLiteral("correct horse battery staple");
const QString greeting = QStringLiteral("Dear team");
const QString sentence = QStringLiteral("the weather today is sunny and warm with a light breeze from the west");
// The text fixture takes one word as the clipboard text.
const QString copiedText = QStringLiteral("copied_before_dictating");

// How many of the spoken words the service heard: the recogniser is good, not perfect.
int wordsHeard(const QString& transcription)
{
    const QStringList heard = transcription.toLower().split(QRegularExpression(QStringLiteral("[^a-z]+")), Qt::SkipEmptyParts);
    int count = 0;
    for (const QString& word : sentence.split(QLatin1Char(' ')))
        count += heard.contains(word) ? 1 : 0;
    return count;
}

QString printable(const DictationOutcome& outcome)
{
    return QStringLiteral("%1; Quillsay said:\n  %2").arg(demo::describe(outcome.ending), outcome.appLines.join(QStringLiteral("\n  ")));
}

class DictationEndToEnd : public testing::SignedInSuite<DictationEndToEnd> {
public:
    static testing::SignedInStart howToStart()
    {
        testing::SignedInStart start;
        start.account = {email, password};
        start.settings[QStringLiteral("settings.selectedMode")] = QStringLiteral("email");
        start.words = sentence;
        start.wordsFile = QStringLiteral("sentence.wav");
        return start;
    }

protected:
    static QJsonArray history()
    {
        QFile file(rehearsal->settingsFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject stored = QJsonDocument::fromJson(file.readAll())
                                       .object()[QStringLiteral("history.items")]
                                       .toObject();
        const QByteArray items = QByteArray::fromBase64(stored[QStringLiteral("data")].toString().toLatin1());
        return QJsonDocument::fromJson(items).array();
    }

    // The text window of the first case, opened here when a case runs on its own.
    static bool bringTargetToTheFront()
    {
        return rehearsal->activateWindow(QStringLiteral("Dictation target"))
               || rehearsal->openTextWindow(QStringLiteral("Dictation target"), greeting);
    }

    static QByteArray appMaps()
    {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(rehearsal->app()->pid()));
        return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
    }

    static QJsonObject lastUploadFields()
    {
        const QList<QJsonObject> received = rehearsal->receivedFields();
        return received.isEmpty() ? QJsonObject{} : received.last();
    }

    static inline QString firstTranscription;
};

TEST_F(DictationEndToEnd, SpokenTextLandsAtTheCursorAndTheClipboardComesBack)
{
    // The user's clipboard: an image and a text, served by a Qt application.
    QByteArray image("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 20000; ++i)
        image.append(char(QRandomGenerator::global()->bounded(256)));
    const QString imagePath = work->filePath(QStringLiteral("copied.png"));
    {
        QFile file(imagePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(image);
    }
    QProcess clip;
    clip.start(QStringLiteral(QUILLSAY_QT_TEXT_FIXTURE), {QStringLiteral("--kind"), QStringLiteral("line")});
    ASSERT_TRUE(clip.waitForStarted(5000));
    clip.write(QStringLiteral("clip %1 %2\n").arg(copiedText, imagePath).toUtf8());
    clip.waitForBytesWritten(3000);
    while (!clip.readAllStandardOutput().contains("clip:ok"))
        ASSERT_TRUE(clip.waitForReadyRead(10000)) << "the clipboard owner did not answer";

    // Idle after the start, the app holds no cryptography library: the sign-in's hash comes from
    // Qt, and TLS is Qt's plugin, loaded once a secure socket is made (the recording stream's).
    EXPECT_FALSE(appMaps().contains("libcrypto.so")) << "the app mapped libcrypto at start";

    ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Dictation target"), greeting)) << qPrintable(rehearsal->problem());
    const DictationOutcome outcome = rehearsal->dictate(speech);
    for (const QString& line : outcome.latencyLines)
        narrate(line);
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted) << qPrintable(printable(outcome));
    EXPECT_GE(wordsHeard(outcome.transcription), 10) << qPrintable(outcome.transcription);
    firstTranscription = outcome.transcription;

    EXPECT_EQ(rehearsal->textWindowContents(), greeting + outcome.transcription);
    EXPECT_EQ(DesktopRehearsal::clipboardAs(QStringLiteral("UTF8_STRING")), copiedText.toUtf8());
    EXPECT_EQ(DesktopRehearsal::clipboardAs(QStringLiteral("image/png")), image);
    // The recording was encoded by a program of its own: FFmpeg never came into the app.
    EXPECT_FALSE(appMaps().contains("libavcodec")) << "the app mapped the encoder";

    const QJsonArray items = history();
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items[0].toObject()[QStringLiteral("text")].toString(), outcome.transcription.trimmed());
    EXPECT_EQ(items[0].toObject()[QStringLiteral("mode")].toString(), QStringLiteral("email"));

    const QJsonObject sent = lastUploadFields();
    EXPECT_EQ(sent[QStringLiteral("fullText")].toString(), greeting + QStringLiteral("[_CURSOR_]"));
    EXPECT_FALSE(sent[QStringLiteral("keyboardLocale")].toString().isEmpty());
    EXPECT_EQ(sent[QStringLiteral("mode")].toString(), QStringLiteral("email"));
    clip.kill();
    clip.waitForFinished(3000);
}

TEST_F(DictationEndToEnd, WithoutATextFieldTheResultPanelShowsTheText)
{
    ASSERT_TRUE(rehearsal->openMessageWindow(QStringLiteral("No text here"), QStringLiteral("Nothing to type into")))
        << qPrintable(rehearsal->problem());
    const DictationOutcome outcome = rehearsal->dictate(speech);
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::showedPanel) << qPrintable(printable(outcome));

    const QString expected = outcome.transcription;
    const auto panelText = demo::waitForElement(
        QStringLiteral("Quillsay"),
        [](const demo::Accessible& element) { return element.name() == QLatin1String("Transcription") && element.isShowing(); },
        10000);
    ASSERT_TRUE(panelText) << "no result panel on the screen";
    EXPECT_EQ(panelText->text().value_or(QString()), expected);

    // Copy puts the text on the clipboard.
    const auto copy = demo::findElement(QStringLiteral("Quillsay"), demo::roleAndName(QStringLiteral("push button"), QStringLiteral("Copy")));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->press());
    QByteArray clipboard;
    for (int i = 0; i < 50 && clipboard != expected.toUtf8(); ++i) {
        clipboard = DesktopRehearsal::clipboardAs(QStringLiteral("UTF8_STRING"));
        QThread::msleep(100);
    }
    EXPECT_EQ(clipboard, expected.toUtf8());
}

TEST_F(DictationEndToEnd, QuotaUsedUpShowsTheQuotaAlert)
{
    // The same account, now over a one-word monthly quota.
    ASSERT_TRUE(rehearsal->startService({QStringLiteral("--free-word-limit"), QStringLiteral("1")})) << qPrintable(rehearsal->problem());
    ASSERT_TRUE(bringTargetToTheFront()) << qPrintable(rehearsal->problem());
    const DictationOutcome outcome = rehearsal->dictate(speech);
    EXPECT_EQ(outcome.ending, DictationOutcome::Ending::noTranscription) << qPrintable(printable(outcome));

    const auto title = demo::waitForElement(QStringLiteral("Quillsay"),
                                            demo::roleAndName(QStringLiteral("label"), QStringLiteral("Monthly Quota Exceeded")), 10000);
    ASSERT_TRUE(title) << "no quota alert on the screen";
    const auto explanation = demo::findElement(QStringLiteral("Quillsay"), [](const demo::Accessible& element) {
        return element.roleName() == QLatin1String("label") && element.name().startsWith(QStringLiteral("You have used up"));
    });
    ASSERT_TRUE(explanation);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("reset on [A-Z][a-z]+ \\d{1,2}, \\d{4}\\. Upgrade to remove monthly limits\\.$"))
                    .match(explanation->name())
                    .hasMatch())
        << qPrintable(explanation->name());

    // The test answers the alert with OK: it closes, and the text in the window is unchanged.
    const auto ok = demo::findElement(QStringLiteral("Quillsay"), demo::roleAndName(QStringLiteral("push button"), QStringLiteral("OK")));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->press());
    const bool closed = [&] {
        for (int i = 0; i < 50; ++i) {
            if (!demo::findElement(QStringLiteral("Quillsay"), demo::roleAndName(QStringLiteral("label"), QStringLiteral("Monthly Quota Exceeded"))))
                return true;
            QThread::msleep(100);
        }
        return false;
    }();
    EXPECT_TRUE(closed);
    EXPECT_EQ(rehearsal->textWindowContents(), greeting + firstTranscription);
}

// With the service gone, the dictation is not lost: after the network alert the panel says so and
// offers "Send Again"; once the service is back, pressing it puts the text at the cursor.
TEST_F(DictationEndToEnd, AFailedUploadIsSentAgainFromThePanel)
{
    rehearsal->stopService();
    ASSERT_TRUE(bringTargetToTheFront()) << qPrintable(rehearsal->problem());
    const std::optional<QString> before = rehearsal->textWindowContents();
    ASSERT_TRUE(before);
    const DictationOutcome outcome = rehearsal->dictate(speech);
    EXPECT_EQ(outcome.ending, DictationOutcome::Ending::uploadFailed) << qPrintable(printable(outcome));

    const auto alertTitle = demo::waitForElement(QStringLiteral("Quillsay"),
                                                 demo::roleAndName(QStringLiteral("label"), QStringLiteral("Network failure")), 10000);
    ASSERT_TRUE(alertTitle) << "no network alert on the screen";
    const auto ok = demo::findElement(QStringLiteral("Quillsay"), demo::roleAndName(QStringLiteral("push button"), QStringLiteral("OK")));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->press());

    const auto notice = demo::waitForElement(
        QStringLiteral("Quillsay"),
        [](const demo::Accessible& element) {
            return element.name() == QLatin1String("The recording was not transcribed") && element.isShowing();
        },
        10000);
    ASSERT_TRUE(notice) << "the panel does not say that the recording was not transcribed";
    const auto sendAgain = demo::waitForElement(
        QStringLiteral("Quillsay"),
        [](const demo::Accessible& element) {
            return element.roleName() == QLatin1String("push button") && element.name() == QLatin1String("Send Again")
                   && element.isShowing();
        },
        5000);
    ASSERT_TRUE(sendAgain) << "no Send Again on the panel";
    EXPECT_EQ(rehearsal->textWindowContents(), before) << "nothing was pasted while the service was away";

    // The service comes back; the user returns to the field and presses Send Again.
    ASSERT_TRUE(rehearsal->startService()) << qPrintable(rehearsal->problem());
    ASSERT_TRUE(bringTargetToTheFront()) << qPrintable(rehearsal->problem());
    ASSERT_TRUE(sendAgain->press());
    std::optional<QString> after;
    for (int i = 0; i < 300; ++i) {
        after = rehearsal->textWindowContents();
        if (after && after->size() > before->size())
            break;
        QThread::msleep(100);
    }
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->startsWith(*before)) << qPrintable(*after);
    // The kept recording's text: what the service answered is what landed (how well it heard is the
    // first dictation's concern).
    const QString landed = after->mid(before->size());
    const QJsonArray items = history();
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items[0].toObject()[QStringLiteral("text")].toString(), landed.trimmed());
    EXPECT_GE(wordsHeard(landed), 5) << qPrintable(*after);
    EXPECT_FALSE(demo::findElement(QStringLiteral("Quillsay"), demo::roleAndName(QStringLiteral("push button"), QStringLiteral("Send Again"))))
        << "the notice is gone once the text has landed";
}

// The service with an OpenAI-compatible transcription server as its engine (here a scripted one
// that always writes the same sentences): the engine's text lands at the cursor formatted by the
// mode (email), and the engine was given the field's text before the cursor as its prompt.
TEST_F(DictationEndToEnd, AnEngineServersTextLandsFormattedByTheMode)
{
    testing::ScriptedEngine engine([](const testing::EngineRequest&) {
        return testing::EngineReply::answer(200, R"({"text":" Hi Maria, the figures are ready. Best regards, Tom."})");
    });
    const QString keyFile = work->filePath(QStringLiteral("engine.key"));
    {
        QFile key(keyFile);
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        ASSERT_TRUE(key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        key.write("e2e-engine-key\n");
    }
    rehearsal->stopService();
    ASSERT_TRUE(rehearsal->startService({QStringLiteral("--engine"), QStringLiteral("openai"), QStringLiteral("--engine-url"),
                                         QString::fromStdString(engine.url()), QStringLiteral("--engine-key-file"), keyFile}))
        << qPrintable(rehearsal->problem());
    ASSERT_TRUE(bringTargetToTheFront()) << qPrintable(rehearsal->problem());
    const std::optional<QString> before = rehearsal->textWindowContents();
    ASSERT_TRUE(before);
    // The previous case's last lines (its "Send Again" answer) may still be in the app's output
    // pipe: read them now, so that this dictation's outcome is taken from its own lines.
    rehearsal->app()->waitForLine(QRegularExpression(QStringLiteral("^(?!)")), 500);
    const DictationOutcome outcome = rehearsal->dictate(speech);
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted) << qPrintable(printable(outcome));
    EXPECT_EQ(outcome.transcription, QStringLiteral("\nHi Maria,\n\nThe figures are ready.\n\nBest regards,\nTom"));
    EXPECT_EQ(rehearsal->textWindowContents(), *before + outcome.transcription);

    // The transcription requests only: the service also asks the engine for its models at start.
    std::vector<testing::EngineRequest> requests = engine.requests();
    std::erase_if(requests, [](const testing::EngineRequest& request) { return request.method != "POST"; });
    ASSERT_EQ(requests.size(), 1u);
    const std::string contentType = requests[0].header("content-type");
    const auto parts = testing::splitMultipart(requests[0].body, contentType.substr(contentType.find('=') + 1));
    ASSERT_TRUE(parts);
    QString prompt;
    for (const testing::FormPart& part : *parts)
        if (part.headers == "Content-Disposition: form-data; name=\"prompt\"")
            prompt = QString::fromStdString(part.content);
    EXPECT_FALSE(prompt.isEmpty());
    EXPECT_TRUE(before->trimmed().endsWith(prompt)) << qPrintable(prompt);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer e2e-engine-key");
}

} // namespace
} // namespace quillsay
