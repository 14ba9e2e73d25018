// The recogniser chosen the way a user chooses it: Quillsay as installed, "This computer" chosen
// in the sign-in view, then on the General page, over the accessibility bus as a screen reader's
// user does it, "A Whisper-compatible server" with the address of a scripted one on loopback and
// "Use These Settings". The next dictation into a GTK field is that server's text.
#include "AccessibleUi.h"
#include "DesktopRehearsal.h"
#include "ScriptedEngine.h"
#include "SignedInApp.h"
#include "service/LocalServicePorts.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

using demo::DesktopRehearsal;
using demo::DictationOutcome;

const QString greeting = QStringLiteral("Dear team ");
const std::string engineText = "the scripted server wrote this sentence";
const QString quillsayApplication = QStringLiteral("quillsay");

bool serviceAnswers()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(localservice::apiPort));
    return socket.waitForConnected(2000);
}

// An element of Quillsay's settings window, whether or not it is scrolled into view.
std::optional<demo::Accessible> settingsElement(const QString& role, const QString& name)
{
    return demo::waitForElement(quillsayApplication, [role, name](const demo::Accessible& element) {
        return element.roleName() == role && element.name() == name;
    }, 20000);
}

TEST(RecognitionChoiceEndToEnd, TheServerChosenOnTheGeneralPageWritesTheNextDictation)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
        GTEST_SKIP() << "needs the desktop of scripts/desktop-session";
    ASSERT_FALSE(serviceAnswers()) << "something already listens on the port of the service on this computer";
    testing::ScriptedEngine engine([](const testing::EngineRequest& request) {
        if (request.target.rfind("/v1/models", 0) == 0)
            return testing::EngineReply::answer(200, R"({"object":"list","data":[{"id":"whisper-1"}]})");
        if (request.target.rfind("/v1/audio/transcriptions", 0) == 0)
            return testing::EngineReply::answer(200, R"({"text":")" + engineText + R"("})");
        return testing::EngineReply::answer(404, "{}");
    });
    const QString engineUrl = QString::fromStdString(engine.url());
    QTemporaryDir work;
    DesktopRehearsal rehearsal(testing::installedRehearsalIn(work.path()));
    ASSERT_TRUE(rehearsal.startApp()) << qPrintable(rehearsal.problem());
    ASSERT_TRUE(rehearsal.chooseThisComputerInView()) << qPrintable(rehearsal.problem());

    // The General page, then the server, its address and Use These Settings, as a screen reader's
    // user chooses them.
    const auto general = settingsElement(QStringLiteral("list item"), QStringLiteral("General"));
    ASSERT_TRUE(general) << "no General page in the sidebar";
    ASSERT_TRUE(general->press());
    const auto server = settingsElement(QStringLiteral("radio button"), QStringLiteral("A Whisper-compatible server"));
    ASSERT_TRUE(server) << "the General page offers no recognition server";
    ASSERT_TRUE(server->press());
    const auto address = settingsElement(QStringLiteral("text"), QStringLiteral("Recognition server address"));
    ASSERT_TRUE(address);
    ASSERT_TRUE(demo::waitForElement(quillsayApplication, [](const demo::Accessible& element) {
        return element.roleName() == QLatin1String("text") && element.name() == QLatin1String("Recognition server address") &&
               element.isSensitive();
    }, 10000)) << "the address field stays disabled once the server is chosen";
    ASSERT_TRUE(address->setText(engineUrl));
    const qsizetype mark = rehearsal.app()->lineCount();
    const auto use = settingsElement(QStringLiteral("push button"), QStringLiteral("Use These Settings"));
    ASSERT_TRUE(use);
    ASSERT_TRUE(use->press());
    ASSERT_TRUE(rehearsal.app()->waitForLine(QRegularExpression(QStringLiteral("^✅ The service on this computer runs")),
                                             60000, mark))
        << qPrintable(rehearsal.app()->lines().join(QLatin1Char('\n')));

    const auto speech = rehearsal.speak(QStringLiteral("thank you for the update"), QStringLiteral("phrase.wav"));
    ASSERT_TRUE(speech) << qPrintable(rehearsal.problem());
    ASSERT_TRUE(rehearsal.openTextWindow(QStringLiteral("Dictation target"), greeting.trimmed()))
        << qPrintable(rehearsal.problem());
    const DictationOutcome outcome = rehearsal.dictate(*speech);
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted)
        << qPrintable(demo::describe(outcome.ending)) << "\n" << qPrintable(outcome.appLines.join(QLatin1Char('\n')));
    const std::optional<QString> field = rehearsal.textWindowContents();
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->startsWith(greeting.trimmed())) << qPrintable(*field);
    EXPECT_TRUE(field->contains(QString::fromStdString(engineText), Qt::CaseInsensitive)) << qPrintable(*field);
    bool transcribedThere = false;
    for (const testing::EngineRequest& request : engine.requests())
        transcribedThere = transcribedThere || request.target.rfind("/v1/audio/transcriptions", 0) == 0;
    EXPECT_TRUE(transcribedThere);

    // The page says which recogniser wrote it.
    const QString said = QStringLiteral("last dictation was recognised by the Whisper-compatible server at ") + engineUrl;
    QString shown;
    const auto recogniser = demo::waitForElement(quillsayApplication, [&](const demo::Accessible& element) {
        if (element.roleName() != QLatin1String("label") || !element.name().startsWith(QLatin1String("In use: ")))
            return false;
        element.forgetCached();
        shown = element.name();
        return shown.contains(said);
    }, 10000);
    EXPECT_TRUE(recogniser) << qPrintable(shown);
    rehearsal.stopApp();
}

} // namespace
} // namespace quillsay
