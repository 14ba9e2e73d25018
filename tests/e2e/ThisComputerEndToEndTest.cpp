// Quillsay as a fresh installation uses it: no development mode, a fresh home, "This computer"
// chosen in the sign-in view over the accessibility bus. Quillsay starts the service on this
// computer itself, makes its account and signs in without a password typed anywhere, and a
// dictation lands at the cursor of a GTK field; quitting Quillsay stops the service it started.
#include "AccessibleUi.h"
#include "DesktopRehearsal.h"
#include "SignedInApp.h"
#include "service/LocalServicePorts.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace quillsay {
namespace {

using demo::DesktopRehearsal;
using demo::DictationOutcome;

const QString greeting = QStringLiteral("Dear team");
const QString sentence = QStringLiteral("the weather today is sunny and warm with a light breeze from the west");

bool serviceAnswers()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(localservice::apiPort));
    return socket.waitForConnected(2000);
}

TEST(ThisComputerEndToEnd, ChosenInTheSignInViewItDictatesWithoutAPassword)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
        GTEST_SKIP() << "needs the desktop of scripts/desktop-session";
    ASSERT_FALSE(serviceAnswers()) << "something already listens on the port of the service on this computer";
    QTemporaryDir work;
    DesktopRehearsal rehearsal(testing::installedRehearsalIn(work.path()));
    ASSERT_TRUE(rehearsal.startApp()) << qPrintable(rehearsal.problem());
    const QStringList started = rehearsal.app()->lines();
    EXPECT_TRUE(started.filter(QStringLiteral("(development)")).isEmpty()) << qPrintable(started.join(QLatin1Char('\n')));

    ASSERT_TRUE(rehearsal.chooseThisComputerInView())
        << qPrintable(rehearsal.problem()) << "\nQuillsay said:\n" << qPrintable(rehearsal.app()->lines().join(QLatin1Char('\n')));
    const QStringList lines = rehearsal.app()->lines();
    EXPECT_FALSE(lines.filter(QStringLiteral("Starting the service on this computer")).isEmpty());
    EXPECT_FALSE(lines.filter(QStringLiteral("Created the account me@this-computer")).isEmpty());
    EXPECT_TRUE(serviceAnswers());
    // The service's database is in the fresh home's data folder, the choice in the settings file.
    EXPECT_TRUE(QFile::exists(work.filePath(QStringLiteral("data/quillsay-server/server.sqlite"))));
    QFile settings(rehearsal.settingsFilePath());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(settings.readAll().contains("\"this-computer\""));

    const auto speech = rehearsal.speak(sentence, QStringLiteral("sentence.wav"));
    ASSERT_TRUE(speech) << qPrintable(rehearsal.problem());
    ASSERT_TRUE(rehearsal.openTextWindow(QStringLiteral("Dictation target"), greeting)) << qPrintable(rehearsal.problem());
    const DictationOutcome outcome = rehearsal.dictate(*speech);
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted)
        << qPrintable(demo::describe(outcome.ending)) << "\n" << qPrintable(outcome.appLines.join(QLatin1Char('\n')));
    EXPECT_TRUE(outcome.transcription.contains(QLatin1String("weather"), Qt::CaseInsensitive))
        << qPrintable(outcome.transcription);
    EXPECT_EQ(rehearsal.textWindowContents(), greeting + outcome.transcription);

    // The service was Quillsay's child: it goes with it.
    rehearsal.stopApp();
    EXPECT_FALSE(serviceAnswers());
}

} // namespace
} // namespace quillsay
