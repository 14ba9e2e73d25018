// The whole product in a Wayland session (scripts/desktop-session --wayland=kwin|sway|mutter):
// quillsay-server, Quillsay started the way the desktop starts it there (WAYLAND_DISPLAY,
// XDG_SESSION_TYPE=wayland and XWayland's DISPLAY set), native Wayland windows as targets, the
// user's clipboard held by a Wayland client, the dictation started and stopped with
// `quillsay --toggle`. What landed is read over the accessibility bus, the clipboard by a Wayland
// client. The desktop's consent dialog for remote control is answered on the screen by a helper,
// as a user would. The cases run in order in one process and share one signed-in app.
#include "AppLogOnFailure.h"
#include "SignedInApp.h"
#include "AccessibleUi.h"
#include "ChildProcess.h"
#include "DesktopRehearsal.h"
#include "ScriptedEngine.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace quillsay {
namespace {

using testing::narrate;
using testing::waitUntil;

using demo::Accessible;
using demo::ChildProcess;
using demo::DesktopRehearsal;
using demo::DictationOutcome;

const QString email = QStringLiteral("writer@example.org");
const QString password = QStringLiteral("correct horse battery staple");
const QString greeting = QStringLiteral("Dear team");
const QString sentence = QStringLiteral("the weather today is sunny and warm with a light breeze from the west");
const QString copiedText = QStringLiteral("copied_before_dictating"); // one word: the fixture takes one
const QString qtFixtureApplication = QStringLiteral("quillsay_qt_text_fixture");
const QString prompt = QStringLiteral("wayland-prompt$ ");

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

std::optional<QString> fieldText(const QString& application, const QString& role)
{
    const auto field = demo::findElement(application, demo::showingText(role));
    return field ? field->text() : std::nullopt;
}

// The text field of the GTK window with this title.
std::optional<QString> windowFieldText(const QString& title)
{
    const auto window = demo::findElement(QStringLiteral("zenity"), [&](const Accessible& element) {
        return element.name() == title && element.roleName() != QLatin1String("label");
    });
    if (!window)
        return std::nullopt;
    const auto field = demo::findElementIn(*window, demo::showingText(QStringLiteral("text")));
    return field ? field->text() : std::nullopt;
}

QString lastLine(const QString& screen)
{
    const QStringList lines = screen.split(QLatin1Char('\n'));
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (!lines[i].trimmed().isEmpty())
            return lines[i].trimmed();
    }
    return {};
}

// Headless Sway hands the keys of a virtual keyboard to Qt windows but never to GTK 3 ones: text
// typed with wtype, the tool everyone uses there, does not reach a zenity entry either. GTK cases
// are left out there; the Qt case covers the same path.
bool gtkTakesNoVirtualKeys() { return !qEnvironmentVariableIsEmpty("SWAYSOCK"); }

// The Qt text fixture as a native Wayland client; it lives as long as its standard input is open.
class QtWaylandWindow {
public:
    static constexpr int windowShown = 45000;
    explicit QtWaylandWindow(const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(QUILLSAY_QT_TEXT_FIXTURE), arguments);
    }
    ~QtWaylandWindow()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    // What the fixture prints after a command (or at its start), up to the line starting with
    // prefix; what was waited for is used up, so the same answer to a later command is waited for.
    // A compositor busy beside a full test run can take longer than 15 s to show a new window
    // (seen once in headless Mutter), hence windowShown for the start.
    bool waitFor(const QByteArray& prefix, int timeoutMs = 15000)
    {
        while (!m_output.contains(prefix)) {
            if (!m_process.waitForReadyRead(timeoutMs))
                return false;
            m_output += m_process.readAllStandardOutput();
        }
        m_output.remove(0, m_output.indexOf(prefix) + prefix.size());
        return true;
    }
    bool command(const QString& line)
    {
        m_process.write((line + QLatin1Char('\n')).toUtf8());
        return m_process.waitForBytesWritten(3000);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

class WaylandDictation : public testing::SignedInSuite<WaylandDictation> {
public:
    static testing::SignedInStart howToStart()
    {
        testing::SignedInStart start;
        start.account = {email, password};
        start.settings[QStringLiteral("settings.selectedMode")] = QStringLiteral("email");
        start.words = sentence;
        start.wordsFile = QStringLiteral("sentence.wav");
        start.desktop = testing::SignedInStart::Desktop::wayland;
        return start;
    }
    static void beforeStart()
    {
        narrate(QStringLiteral("Wayland session on %1, XWayland at %2")
                    .arg(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), qEnvironmentVariable("DISPLAY")));
        // Whatever remote-control consent the desktop asks for is given on the screen.
        answerer = new ChildProcess(QStringLiteral("consent answerer"));
        answerer->start(QStringLiteral(QUILLSAY_CONSENT_ANSWERER), {});
    }
    static bool setUpSignedIn()
    {
        for (const QString& line : rehearsal->app()->lines()) {
            if (line.contains(QStringLiteral("Insertion:")))
                narrate(line);
        }
        return true;
    }
    static void tearDownSignedIn()
    {
        if (answerer) {
            for (const QString& line : answerer->lines())
                narrate(QStringLiteral("consent answerer: ") + line);
        }
        delete answerer;
        answerer = nullptr;
    }

protected:
    static QJsonObject lastUploadFields()
    {
        const QList<QJsonObject> received = rehearsal->receivedFields();
        return received.isEmpty() ? QJsonObject{} : received.last();
    }

    static DictationOutcome dictate()
    {
        const DictationOutcome outcome = rehearsal->dictate(speech);
        for (const QString& line : outcome.latencyLines)
            narrate(line);
        return outcome;
    }

    static inline ChildProcess* answerer = nullptr;
};

TEST_F(WaylandDictation, TextLandsInANativeGtkFieldAndTheClipboardComesBack)
{
    if (gtkTakesNoVirtualKeys())
        GTEST_SKIP() << "GTK 3 windows take no virtual-keyboard keys in headless Sway (wtype's neither)";
    // The user's clipboard: an image and a text, copied in a native Qt window.
    QByteArray image("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 20000; ++i)
        image.append(char(QRandomGenerator::global()->bounded(256)));
    const QString imagePath = work->filePath(QStringLiteral("copied.png"));
    {
        QFile file(imagePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(image);
    }
    QtWaylandWindow owner({QStringLiteral("--kind"), QStringLiteral("line")});
    ASSERT_TRUE(owner.waitFor("ready", QtWaylandWindow::windowShown)) << "the Qt window did not come up on Wayland";
    // A copy follows a key press (Ctrl+C): compositors take a new clipboard only with a recent
    // input event's serial, and headless Sway has had none. Elsewhere no key can be sent from outside.
    if (!qEnvironmentVariableIsEmpty("SWAYSOCK")) {
        ASSERT_EQ(demo::runToEnd(QStringLiteral("wtype"), {QStringLiteral("-k"), QStringLiteral("Shift_L")}), 0);
    }
    // A compositor takes a window's clipboard only once the window has the keyboard, which a
    // window that has just come up may not have yet (seen in headless Mutter): the copy is made
    // again until the clipboard holds it.
    bool copied = false;
    for (int attempt = 0; attempt < 3 && !copied; ++attempt) {
        ASSERT_TRUE(owner.command(QStringLiteral("clip %1 %2").arg(copiedText, imagePath)));
        ASSERT_TRUE(owner.waitFor("clip:ok"));
        copied = waitUntil([&] { return DesktopRehearsal::clipboardAs(QStringLiteral("image/png")) == image; }, 3000);
    }
    ASSERT_TRUE(copied) << "the Wayland clipboard does not hold the copied image";

    ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Dictation target"), greeting)) << qPrintable(rehearsal->problem());
    const DictationOutcome outcome = dictate();
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted) << qPrintable(printable(outcome));
    // Words of the spoken sentence: it is this recording that was heard and landed. How well the
    // recogniser hears is for the X11 dictation and the service's own tests; with a compositor,
    // XWayland and a portal sharing two cores it has heard as few as 5 of the 14 words.
    EXPECT_GE(wordsHeard(outcome.transcription), 4) << qPrintable(outcome.transcription);
    // The target inserts the text a moment after it has fetched it.
    waitUntil([&] { return windowFieldText(QStringLiteral("Dictation target")) == greeting + outcome.transcription; }, 5000);
    EXPECT_EQ(windowFieldText(QStringLiteral("Dictation target")), greeting + outcome.transcription);
    EXPECT_EQ(DesktopRehearsal::clipboardAs(QStringLiteral("text/plain;charset=utf-8")), copiedText.toUtf8());
    EXPECT_EQ(DesktopRehearsal::clipboardAs(QStringLiteral("image/png")), image);
    // The field was read over the accessibility bus before the upload: its text, the cursor at the end.
    EXPECT_EQ(lastUploadFields()[QStringLiteral("fullText")].toString(), greeting + QStringLiteral("[_CURSOR_]"));
}

TEST_F(WaylandDictation, TextLandsInANativeQtField)
{
    QtWaylandWindow field({QStringLiteral("--kind"), QStringLiteral("line"), QStringLiteral("--text"), greeting});
    ASSERT_TRUE(field.waitFor("ready", QtWaylandWindow::windowShown)) << "the Qt window did not come up on Wayland";
    ASSERT_TRUE(field.command(QStringLiteral("caret %1").arg(greeting.size())));
    ASSERT_TRUE(waitUntil([] { return fieldText(qtFixtureApplication, QStringLiteral("text")) == greeting; }, 10000))
        << "the Qt field is not on the accessibility bus with its text";

    // The user's clipboard holds a text, copied by another Wayland client.
    const QString copied = QStringLiteral("copied in another window");
    ASSERT_TRUE(DesktopRehearsal::setClipboardText(copied));
    ASSERT_TRUE(waitUntil([&] { return DesktopRehearsal::clipboardAs(QStringLiteral("text/plain;charset=utf-8")) == copied.toUtf8(); }, 5000));

    const DictationOutcome outcome = dictate();
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted) << qPrintable(printable(outcome));
    waitUntil([&] { return fieldText(qtFixtureApplication, QStringLiteral("text")) == greeting + outcome.transcription; }, 5000);
    EXPECT_EQ(fieldText(qtFixtureApplication, QStringLiteral("text")), greeting + outcome.transcription);
    EXPECT_EQ(DesktopRehearsal::clipboardAs(QStringLiteral("text/plain;charset=utf-8")), copied.toUtf8());
}

TEST_F(WaylandDictation, TerminalGetsTheTextThroughControlShiftV)
{
    if (gtkTakesNoVirtualKeys())
        GTEST_SKIP() << "the terminal is a GTK 3 window, and those take no virtual-keyboard keys in headless Sway";
    // lxterminal as a native Wayland client: its screen is on the accessibility bus (foot's is not).
    // Control+V would reach the shell as a literal-next character and paste nothing.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    environment.insert(QStringLiteral("PS1"), prompt);
    ChildProcess terminal(QStringLiteral("terminal"));
    ASSERT_TRUE(terminal.start(QStringLiteral("lxterminal"),
                               {QStringLiteral("--no-remote"), QStringLiteral("--title=Wayland terminal"),
                                QStringLiteral("-e"), QStringLiteral("sh")},
                               environment));
    const auto screen = [] { return fieldText(QStringLiteral("lxterminal"), QStringLiteral("terminal")).value_or(QString()); };
    ASSERT_TRUE(waitUntil([&] { return lastLine(screen()) == prompt.trimmed(); }, 15000))
        << "no shell prompt in the terminal; it shows: " << qPrintable(screen());
    ASSERT_TRUE(demo::waitForElement(QStringLiteral("lxterminal"),
                                     [](const Accessible& element) { return element.isActive(); }, 10000))
        << "the terminal never became the active window";

    const DictationOutcome outcome = dictate();
    ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted) << qPrintable(printable(outcome));
    // In a terminal the text arrives on the command line, its line breaks as spaces, not run.
    QString expected = outcome.transcription;
    expected.replace(QLatin1Char('\n'), QLatin1Char(' '));
    waitUntil([&] { return lastLine(screen()) == (prompt + expected).trimmed(); }, 5000);
    EXPECT_EQ(lastLine(screen()), (prompt + expected).trimmed());
}

// A native window cannot be brought back to the front by anyone but the user. When the window of
// the dictation has lost the keyboard by the time the text comes, nothing is typed into the window
// in front: the text waits in the card, and the user's clipboard stays as it was.
TEST_F(WaylandDictation, WhenTheWindowOfTheDictationIsNoLongerInFrontTheCardShowsTheText)
{
    // The engine holds its answer until the user has moved on to another window.
    std::promise<void> movedOn;
    std::shared_future<void> userMovedOn = movedOn.get_future().share();
    testing::ScriptedEngine engine([userMovedOn](const testing::EngineRequest& request) {
        if (request.method != "POST") // the service asking for the engine's models at start: none listed
            return testing::EngineReply::answer(404, "Not Found", "text/plain");
        userMovedOn.wait_for(std::chrono::seconds(30));
        return testing::EngineReply::answer(200, R"({"text":" The figures are ready."})");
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

    ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Left behind"), greeting)) << qPrintable(rehearsal->problem());
    demo::ChildProcess& app = *rehearsal->app();
    const qsizetype mark = app.lineCount();
    ASSERT_TRUE(rehearsal->toggle());
    ASSERT_TRUE(app.waitForLine(QRegularExpression(QStringLiteral("^Current keyboard language: ")), 5000, mark));
    QThread::msleep(400);
    ASSERT_EQ(demo::runToEnd(QStringLiteral("paplay"), {speech}, nullptr, {}, 120000), 0);
    QThread::msleep(400);
    ASSERT_TRUE(rehearsal->toggle());

    // While the text is on its way the user goes to another window and copies something there.
    ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Moved on"), QString())) << qPrintable(rehearsal->problem());
    const QString kept = QStringLiteral("kept on the clipboard");
    ASSERT_TRUE(DesktopRehearsal::setClipboardText(kept));
    ASSERT_TRUE(waitUntil([&] { return DesktopRehearsal::clipboardAs(QStringLiteral("text/plain;charset=utf-8")) == kept.toUtf8(); }, 5000));
    movedOn.set_value();

    const auto ending = app.waitForLine(QRegularExpression(QStringLiteral("^⏱ \\[Latency\\] (Text inserted|No text focus|Insert failed)")),
                                        30000, mark);
    ASSERT_TRUE(ending) << "no ending; Quillsay said:\n" << qPrintable(app.lines().mid(mark).join(QLatin1Char('\n')));
    EXPECT_TRUE(ending->contains(QStringLiteral("Insert failed"))) << qPrintable(*ending);
    const auto card = demo::waitForElement(QStringLiteral("Quillsay"),
                                           demo::roleAndName(QStringLiteral("label"), QStringLiteral("Unable to auto-insert:")), 10000);
    ASSERT_TRUE(card) << "no \"Unable to auto-insert:\" card";
    const auto shown = demo::findElement(QStringLiteral("Quillsay"), [](const Accessible& element) {
        return element.name() == QLatin1String("Transcription") && element.isShowing();
    });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->text().value_or(QString()).contains(QStringLiteral("The figures are ready.")))
        << qPrintable(shown->text().value_or(QString()));
    // Nothing went into the window in front, nor into the one left behind.
    EXPECT_EQ(windowFieldText(QStringLiteral("Moved on")), QString());
    EXPECT_EQ(windowFieldText(QStringLiteral("Left behind")), greeting);
    EXPECT_EQ(DesktopRehearsal::clipboardAs(QStringLiteral("text/plain;charset=utf-8")), kept.toUtf8());
}

} // namespace
} // namespace quillsay
