// The context service on the real pieces of the test desktop: GTK and Qt applications read
// through the accessibility bus, pastes through the X clipboard and XTEST, the window manager's
// active window.
#include "context/ContextService.h"
#include "platform/Logger.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11HotKeyRegistrar.h"
#include "platform/x11/X11KeyPoster.h"
#include "platform/x11/X11Workspace.h"
#include "platform/MemoryDefaults.h"
#include "support/ElementByElement.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/RecordingFakes.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <csignal>
#include <memory>
#include <thread>

namespace quillsay {
namespace {

// A child process spoken to line by line.
class Child {
public:
    Child(const QString& program, const QStringList& arguments, const QByteArray& input = {}, bool keepInputOpen = false)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start();
        m_process.waitForStarted(5000);
        if (!input.isEmpty()) {
            m_process.write(input);
            // No event loop runs here to send it later.
            while (m_process.bytesToWrite() > 0 && m_process.waitForBytesWritten(3000)) {
            }
        }
        if (!keepInputOpen)
            m_process.closeWriteChannel();
    }
    ~Child()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    qint64 pid() const { return m_process.processId(); }

    // The first output line starting with prefix, without it; empty after the time-out.
    QString waitForLine(const QString& prefix, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(prefix))
                    return line.mid(prefix.size());
            }
            if (timer.elapsed() > timeoutMs || m_process.state() != QProcess::Running)
                return {};
            m_process.waitForReadyRead(50);
        }
    }
    QString ask(const QString& command, const QString& answerPrefix)
    {
        m_process.write((command + QLatin1Char('\n')).toUtf8());
        m_process.waitForBytesWritten(3000);
        return waitForLine(answerPrefix);
    }

private:
    QProcess m_process;
};

int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitCode();
}

void xdotool(const QStringList& arguments) { run(QStringLiteral("xdotool"), arguments); }

QByteArray clipboardAs(const QString& target)
{
    QByteArray data;
    run(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-t", target}, &data);
    return data;
}

class ContextDesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
            GTEST_SKIP() << "needs the desktop of scripts/desktop-session";
        logger = std::make_unique<Logger>(logFolder.path(), QDate::currentDate());
        // One connection to the accessibility bus per process, as in the app, which also tells it
        // the window manager's active window.
        static auto* activeWindows = new x11::X11Workspace();
        static auto* shared = new atspi::AtspiAccessibility([] {
            atspi::AtspiAccessibility::Options options;
            options.activeWindowProcess = [] { return activeWindows->frontmostProcess(); };
            return options;
        }());
        accessibility = shared;
        ASSERT_TRUE(clipboard.isAvailable() && keys.isAvailable() && workspace.isAvailable());
        ASSERT_TRUE(accessibility->isProcessTrusted(false)) << "the session's accessibility bus is enabled";
        service = std::make_unique<ContextService>(
            ContextService::Seams{accessibility, &clipboard, &keys, &workspace, nullptr, logger.get()});
    }

    // Polls until the focused element is a text input whose context satisfies done.
    TextContext waitForContext(const std::function<bool(const TextContext&)>& done, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        TextContext context;
        while (timer.elapsed() < timeoutMs) {
            context = service->getTextContextWithCursor();
            if (context.hasTextFocus && done(context))
                return context;
            QThread::msleep(50);
        }
        return context;
    }

    std::optional<QString> focusedRole()
    {
        AccessibleRef focused = accessibility->systemWideElement()->element(QStringLiteral("AXFocusedUIElement"));
        return focused ? focused->string(QStringLiteral("AXRole")) : std::nullopt;
    }

    QString fixturePath() const { return QStringLiteral(QUILLSAY_QT_TEXT_FIXTURE); }

    QTemporaryDir logFolder;
    std::unique_ptr<Logger> logger;
    atspi::AtspiAccessibility* accessibility = nullptr;
    x11::X11Clipboard clipboard;
    x11::X11KeyPoster keys;
    x11::X11Workspace workspace;
    std::unique_ptr<ContextService> service;
};

TEST_F(ContextDesktopTest, GtkEntryIsATextFieldWithSelectionAndCaret)
{
    Child zenity(QStringLiteral("zenity"), {"--entry", "--text=Name", "--entry-text=hello world"});
    // GTK selects the whole entry on focus: the marker replaces the selection.
    TextContext context = waitForContext([](const TextContext& c) { return c.selectedText == QStringLiteral("hello world"); });
    EXPECT_EQ(context.text, QStringLiteral("[_CURSOR_]"));
    EXPECT_EQ(focusedRole(), QStringLiteral("AXTextField"));

    xdotool({"key", "End", "Left", "Left", "Left"});
    context = waitForContext([](const TextContext& c) { return c.text == QStringLiteral("hello wo[_CURSOR_]rld"); });
    EXPECT_EQ(context.text, QStringLiteral("hello wo[_CURSOR_]rld"));
    EXPECT_EQ(context.selectedText, QString()) << "no selection is an empty selection, not a clipboard read";
    EXPECT_FALSE(context.supportsRichText);
}

// While the shortcut is down, the X server gives the keyboard to Quillsay's grab and GTK reports its
// window inactive and its field unfocused; the field is still where the user is typing.
TEST_F(ContextDesktopTest, FocusedFieldSurvivesTheShortcutsKeyGrab)
{
    Child zenity(QStringLiteral("zenity"), {"--entry", "--text=Name", "--entry-text=grabbed"});
    ASSERT_TRUE(waitForContext([](const TextContext&) { return true; }).hasTextFocus);

    x11::X11HotKeyRegistrar registrar;
    const auto shortcut = registrar.registerGlobalShortcut(QStringLiteral("dictation"), Key::space,
                                                          ModifierFlags{ModifierFlags::option});
    ASSERT_TRUE(shortcut.succeeded()) << qPrintable(shortcut.message);
    xdotool({"keydown", "alt", "keydown", "space"});
    // GTK has let go of the focus state once the focused element, asked afresh, no longer says it
    // is focused (or none is found at all).
    const auto toolkitSaysFocused = [this] {
        AccessibleRef focused = accessibility->systemWideElement()->element(QStringLiteral("AXFocusedUIElement"));
        return focused && focused->attributeValue(QStringLiteral("AXFocused")).as<bool>().value_or(true);
    };
    QElapsedTimer timer;
    timer.start();
    while (toolkitSaysFocused() && timer.elapsed() < 5000)
        QThread::msleep(20);
    const bool toolkitDroppedFocus = !toolkitSaysFocused();
    const TextContext during = service->getCurrentTextContext();
    const QString source = accessibility->lastFocusSource();
    xdotool({"keyup", "space", "keyup", "alt"});
    registrar.unregisterGlobalShortcut(QStringLiteral("dictation"));

    ASSERT_TRUE(toolkitDroppedFocus) << "the grab did not take the focus state from GTK";
    EXPECT_TRUE(during.hasTextFocus);
    EXPECT_EQ(source, QStringLiteral("grab"));
}

TEST_F(ContextDesktopTest, GtkTextViewIsATextArea)
{
    Child zenity(QStringLiteral("zenity"), {"--text-info", "--editable", "--title=Notes"},
                 QByteArray("first line\nsecond line\n"));
    TextContext context = waitForContext([](const TextContext& c) { return c.text && c.text->contains("second"); }, 4000);
    if (!context.hasTextFocus) {
        // The dialog may start with its buttons focused; move the keyboard into the text.
        xdotool({"key", "shift+Tab"});
        context = waitForContext([](const TextContext& c) { return c.text && c.text->contains("second"); });
    }
    ASSERT_TRUE(context.hasTextFocus);
    EXPECT_EQ(focusedRole(), QStringLiteral("AXTextArea"));
    xdotool({"key", "ctrl+Home", "Down", "End"});
    context = waitForContext([](const TextContext& c) { return c.text && c.text->contains("second line[_CURSOR_]"); });
    EXPECT_EQ(context.text, QStringLiteral("first line\nsecond line[_CURSOR_]\n"));
}

TEST_F(ContextDesktopTest, QtLineEditCaretAndPasswordNeverRead)
{
    {
        Child fixture(fixturePath(), {"--kind", "line", "--text", "abc def"}, {}, true);
        ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
        fixture.ask("caret 3", "caret:");
        const TextContext context =
            waitForContext([](const TextContext& c) { return c.text == QStringLiteral("abc[_CURSOR_] def"); });
        EXPECT_EQ(context.text, QStringLiteral("abc[_CURSOR_] def"));
        EXPECT_EQ(focusedRole(), QStringLiteral("AXTextField"));
    }
    {
        Child fixture(fixturePath(), {"--kind", "password", "--text", "hunter2-secret"}, {}, true);
        ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
        QThread::msleep(300);
        const TextContext context = waitForContext([](const TextContext&) { return true; });
        EXPECT_TRUE(context.hasTextFocus);
        EXPECT_EQ(context.text, std::nullopt);
        EXPECT_EQ(context.selectedText, QString());
        EXPECT_EQ(service->captureScreenContext().value_or(QString()).contains("hunter2"), false);
        logger->flush();
        QFile log(logger->logFilePath());
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        EXPECT_FALSE(log.readAll().contains("hunter2"));
    }
}

TEST_F(ContextDesktopTest, ScreenContextOfAQtWindow)
{
    Child fixture(fixturePath(), {"--kind", "plain", "--text", "body text", "--labels", "3", "--depth", "4"}, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
    waitForContext([](const TextContext& c) { return c.text.has_value(); });
    const std::optional<QString> screen = service->captureScreenContext();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->contains("body text")) << screen->toStdString();
    EXPECT_TRUE(screen->contains("label 0")) << screen->toStdString();
    EXPECT_TRUE(screen->contains("label 2")) << screen->toStdString();
}

using quillsay::testing::ElementByElement;

TEST_F(ContextDesktopTest, BulkReadGivesTheSameScreenTextAsElementByElement)
{
    // Each window has labels, nested groups or form captions, a field with text and a password
    // field whose text is never read.
    QStringList form{"--forms", "--title=Bulk form", "--text=Sign in", "--add-entry=User", "--add-password=Secret"};
    for (int i = 0; i < 40; ++i)
        form << QStringLiteral("--add-entry=field %1").arg(i);
    struct Case {
        const char* name;
        QString program;
        QStringList arguments;
        bool saysReady;
    };
    const Case cases[] = {
        {"Qt", fixturePath(), {"--kind", "plain", "--text", "body text", "--labels", "60", "--depth", "3"}, true},
        {"Qt password", fixturePath(), {"--kind", "password", "--text", "hunter2", "--labels", "20", "--depth", "2"}, true},
        {"GTK", QStringLiteral("zenity"), form, false},
    };
    ElementByElement elementwise(*accessibility);
    ContextService slow(ContextService::Seams{&elementwise, &clipboard, &keys, &workspace, nullptr, logger.get()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child window(c.program, c.arguments, {}, c.saysReady);
        if (c.saysReady) {
            ASSERT_FALSE(window.waitForLine("ready ").isEmpty());
        }
        // A password field has no text to wait for: wait for the focus on it instead.
        QElapsedTimer timer;
        timer.start();
        while (!service->getCurrentTextContext().hasTextFocus && timer.elapsed() < 10000)
            QThread::msleep(50);
        const std::optional<QString> bulk = service->captureScreenContext();
        const std::optional<QString> oneByOne = slow.captureScreenContext();
        ASSERT_TRUE(bulk);
        ASSERT_TRUE(oneByOne);
        EXPECT_EQ(bulk->toStdString(), oneByOne->toStdString());
        EXPECT_GT(bulk->size(), 100) << bulk->toStdString();
        EXPECT_FALSE(bulk->contains("hunter2"));
    }
}

TEST_F(ContextDesktopTest, PasteIntoGtkEntryWithAltHeldRestoresTheClipboard)
{
    Child previous(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"}, QByteArray("previous clip"));
    QThread::msleep(200);
    Child zenity(QStringLiteral("zenity"), {"--entry", "--text=Name", "--entry-text=start"});
    waitForContext([](const TextContext& c) { return c.selectedText == QStringLiteral("start"); });
    xdotool({"key", "End"});
    waitForContext([](const TextContext& c) { return c.text == QStringLiteral("start[_CURSOR_]"); });

    xdotool({"keydown", "alt"});
    QElapsedTimer timer;
    timer.start();
    const bool pasted = service->insertText(QStringLiteral(" inserted ✓"));
    const qint64 elapsed = timer.elapsed();
    xdotool({"keyup", "alt"});
    EXPECT_TRUE(pasted);
    std::printf("insertText into GTK took %lld ms\n", static_cast<long long>(elapsed));

    const TextContext after =
        waitForContext([](const TextContext& c) { return c.text == QStringLiteral("start inserted ✓[_CURSOR_]"); });
    EXPECT_EQ(after.text, QStringLiteral("start inserted ✓[_CURSOR_]"));
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray("previous clip"));
}

// A GTK field shows the printable rest of an escape sequence ("]0;TITLE"): none of it arrives.
TEST_F(ContextDesktopTest, GtkEntryGetsNoPartOfAnEscapeSequence)
{
    Child zenity(QStringLiteral("zenity"), {"--entry", "--text=Name", "--entry-text="});
    waitForContext([](const TextContext& c) { return c.text == QStringLiteral("[_CURSOR_]"); });
    EXPECT_TRUE(service->insertText(QStringLiteral("Dear\x1b]0;TITLE\x07 team") + QChar(0x9b) + QStringLiteral("31m,\x1b]2;open")));
    const TextContext after = waitForContext([](const TextContext& c) { return c.text == QStringLiteral("Dear team,[_CURSOR_]"); });
    EXPECT_EQ(after.text, QStringLiteral("Dear team,[_CURSOR_]"));
}

TEST_F(ContextDesktopTest, PasteIntoQtLineEditRestoresTextAndImage)
{
    QTemporaryDir dir;
    QByteArray image("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 300000; ++i)
        image.append(char(QRandomGenerator::global()->bounded(256)));
    const QString imagePath = dir.filePath("picture.png");
    {
        QFile file(imagePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(image);
    }
    Child fixture(fixturePath(), {"--kind", "line", "--text", "hello "}, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
    ASSERT_EQ(fixture.ask("clip previous " + imagePath, "clip:"), "ok");
    waitForContext([](const TextContext& c) { return c.text == QStringLiteral("hello [_CURSOR_]"); });

    xdotool({"keydown", "alt"});
    const bool pasted = service->insertText(QStringLiteral("world"));
    xdotool({"keyup", "alt"});
    EXPECT_TRUE(pasted);
    EXPECT_EQ(fixture.ask("value", "value:"), "[\"hello world\"]");
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray("previous"));
    EXPECT_EQ(clipboardAs("image/png"), image);
    EXPECT_EQ(fixture.ask("keys", "keys:"), "Ctrl+V");
}

TEST_F(ContextDesktopTest, TerminalWindowGetsControlShiftV)
{
    Child fixture(fixturePath(), {"--kind", "line", "--text", ""}, {}, true);
    const QString window = fixture.waitForLine("ready ");
    ASSERT_FALSE(window.isEmpty());
    xdotool({"set_window", "--classname", "xterm", "--class", "XTerm", window});
    QThread::msleep(100);
    const auto app = workspace.frontmostApplication();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->windowClass, "xterm/XTerm");
    EXPECT_EQ(app->processIdentifier, fixture.pid());
    EXPECT_EQ(app->windowId, window.toULongLong());
    // A Qt line edit does not paste on Control+Shift+V: the text did not arrive, and says so.
    EXPECT_FALSE(service->insertText(QStringLiteral("ls")));
    EXPECT_EQ(fixture.ask("keys", "keys:"), "Ctrl+Shift+V");
    EXPECT_EQ(fixture.ask("value", "value:"), "[\"\"]");
}

// A real terminal with a shell: a line break in the text would run the line.
TEST_F(ContextDesktopTest, TerminalRunsNothingThatIsPasted)
{
    QTemporaryDir dir;
    const QString ran = dir.filePath(QStringLiteral("ran"));
    // The shell's prompt, the same for root and for anybody else.
    qputenv("PS1", "shell-ready> ");
    Child terminal(QStringLiteral("lxterminal"), {"--no-remote", "--title=Shell here", "-e", "sh"});
    qunsetenv("PS1");
    const auto terminalText = [this]() -> QString {
        AccessibleRef focused = accessibility->systemWideElement()->element(QStringLiteral("AXFocusedUIElement"));
        return focused ? focused->string(QStringLiteral("AXValue")).value_or(QString()) : QString();
    };
    QElapsedTimer timer;
    timer.start();
    while (!terminalText().contains(QStringLiteral("shell-ready>")) && timer.elapsed() < 15000)
        QThread::msleep(100);
    ASSERT_TRUE(terminalText().contains(QStringLiteral("shell-ready>")))
        << "no shell prompt on the accessibility bus: " << terminalText().toStdString() << " role "
        << focusedRole().value_or("none").toStdString();
    const auto app = workspace.frontmostApplication();
    ASSERT_TRUE(app);
    ASSERT_EQ(app->bundleIdentifier, QStringLiteral("lxterminal"));

    // A leading line break (the e-mail mode's) and a trailing one; then a line break hidden behind
    // the end marker of a bracketed paste.
    struct Paste {
        QString text;
        QString shown; // what the command line shows afterwards
    };
    const Paste pastes[] = {
        {QStringLiteral("\ntouch ") + ran + QStringLiteral("\n"), QStringLiteral("shell-ready>  touch ") + ran},
        {QStringLiteral("echo a\x1b[201~\r\ntouch ") + ran + QStringLiteral("\r\n"),
         QStringLiteral("shell-ready> echo a touch ") + ran},
    };
    for (const Paste& paste : pastes) {
        EXPECT_TRUE(service->insertText(paste.text));
        timer.restart();
        while (!terminalText().contains(paste.shown) && timer.elapsed() < 5000)
            QThread::msleep(50);
        QThread::msleep(300);
        EXPECT_TRUE(terminalText().contains(paste.shown)) << terminalText().toStdString();
        EXPECT_FALSE(QFile::exists(ran)) << "the pasted text ran in the shell";
        xdotool({"key", "ctrl+u"}); // the terminal's line kill empties the command line
        QThread::msleep(200);
    }
}

// The service can answer while the user still holds the shortcut: the chord then has to wait for
// the key, because the shortcut's grab takes every key press until it is released.
TEST_F(ContextDesktopTest, PasteWaitsForTheShortcutsKeyToBeReleased)
{
    Child zenity(QStringLiteral("zenity"), {"--entry", "--text=Name", "--entry-text="});
    ASSERT_TRUE(waitForContext([](const TextContext& c) { return c.text == QStringLiteral("[_CURSOR_]"); }).hasTextFocus);
    x11::X11HotKeyRegistrar registrar;
    const auto shortcut = registrar.registerGlobalShortcut(QStringLiteral("dictation"), Key::space,
                                                          ModifierFlags{ModifierFlags::option});
    ASSERT_TRUE(shortcut.succeeded()) << qPrintable(shortcut.message);
    Child previous(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"}, QByteArray("before"));
    QThread::msleep(200);

    xdotool({"keydown", "alt", "keydown", "space"});
    bool pasted = false;
    std::thread paste([&] { pasted = service->insertText(QStringLiteral("held")); });
    QThread::msleep(250);
    xdotool({"keyup", "space", "keyup", "alt"});
    paste.join();
    registrar.unregisterGlobalShortcut(QStringLiteral("dictation"));

    EXPECT_TRUE(pasted);
    const TextContext after = waitForContext([](const TextContext& c) { return c.text == QStringLiteral("held[_CURSOR_]"); });
    EXPECT_EQ(after.text, QStringLiteral("held[_CURSOR_]"));
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray("before"));
}

TEST_F(ContextDesktopTest, EmptyClipboardIsEmptyAgainAfterThePaste)
{
    {
        // An owner that goes away leaves the clipboard with no owner at all.
        Child owner(QStringLiteral("xclip"), {"-selection", "clipboard", "-i", "-quiet"}, QByteArray("gone"));
        QThread::msleep(200);
    }
    QThread::msleep(100);
    ASSERT_EQ(clipboardAs("TARGETS"), QByteArray());
    Child fixture(fixturePath(), {"--kind", "line", "--text", ""}, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
    EXPECT_TRUE(service->insertText(QStringLiteral("transient")));
    EXPECT_EQ(fixture.ask("value", "value:"), "[\"transient\"]");
    EXPECT_EQ(clipboardAs("TARGETS"), QByteArray());
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray());
}

TEST_F(ContextDesktopTest, WorkspaceActivatesAnEarlierWindow)
{
    Child first(fixturePath(), {"--kind", "line", "--text", "first"}, {}, true);
    ASSERT_FALSE(first.waitForLine("ready ").isEmpty());
    const auto firstApp = workspace.frontmostApplication();
    ASSERT_TRUE(firstApp);
    Child second(fixturePath(), {"--kind", "line", "--text", "second"}, {}, true);
    ASSERT_FALSE(second.waitForLine("ready ").isEmpty());
    ASSERT_NE(workspace.frontmostApplication()->windowId, firstApp->windowId);
    EXPECT_TRUE(workspace.activate(*firstApp));
    EXPECT_EQ(workspace.frontmostApplication()->windowId, firstApp->windowId);
    EXPECT_TRUE(service->insertText(QStringLiteral("+")));
    EXPECT_EQ(first.ask("value", "value:"), "[\"first+\"]");
}

TEST_F(ContextDesktopTest, SnapshotOfAnotherOwnerComesBackWhole)
{
    Child previous(QStringLiteral("xclip"), {"-selection", "clipboard", "-i", "-t", "text/html"}, QByteArray("<b>bold</b>"));
    QThread::msleep(200);
    const ClipboardSnapshot snapshot = clipboard.snapshot();
    ASSERT_EQ(snapshot.formats.size(), 1u);
    EXPECT_EQ(snapshot.formats[0], std::make_pair(QStringLiteral("text/html"), QByteArray("<b>bold</b>")));

    const std::uint64_t before = clipboard.changeCount();
    ASSERT_TRUE(clipboard.setString(QStringLiteral("mine")));
    EXPECT_GT(clipboard.changeCount(), before);
    EXPECT_EQ(clipboardAs("TEXT"), QByteArray("mine"));
    EXPECT_FALSE(clipboardAs("TARGETS").contains("x-kde-passwordManagerHint"));
    ASSERT_TRUE(clipboard.setTransientString(QStringLiteral("passing")));
    EXPECT_EQ(clipboardAs("x-kde-passwordManagerHint"), QByteArray("secret"));
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray("passing"));
    ASSERT_TRUE(clipboard.restore(snapshot));
    EXPECT_EQ(clipboardAs("text/html"), QByteArray("<b>bold</b>"));
    ASSERT_TRUE(clipboard.restore({}));
    EXPECT_EQ(clipboardAs("text/html"), QByteArray());
}

// The text formats are the ones the Wayland clipboard offers too; TEXT is made from the UTF-8 data
// and listed once.
TEST_F(ContextDesktopTest, TextComesInEveryTextFormatEachListedOnce)
{
    const QString text = QStringLiteral("Grüße, café");
    const struct {
        const char* target;
        QByteArray expected;
    } cases[] = {
        {"text/plain;charset=utf-8", text.toUtf8()},
        {"text/plain", text.toUtf8()},
        {"UTF8_STRING", text.toUtf8()},
        {"TEXT", text.toUtf8()},
        {"STRING", QByteArray("Gr\xfc\xdf" "e, caf\xe9")},
    };
    ASSERT_TRUE(clipboard.setString(text));
    const QList<QByteArray> targets = clipboardAs(QStringLiteral("TARGETS")).split('\n');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(clipboardAs(QString::fromLatin1(c.target)), c.expected);
        EXPECT_EQ(targets.count(QByteArray(c.target)), 1);
    }
}

TEST_F(ContextDesktopTest, LargeFormatsSurviveTheRoundTrip)
{
    // Large enough that owners send it in pieces (INCR).
    QByteArray big(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(QRandomGenerator::global()->bounded(256));
    Child owner(QStringLiteral("xclip"), {"-selection", "clipboard", "-i", "-t", "image/png"}, big);
    QThread::msleep(300);
    const ClipboardSnapshot snapshot = clipboard.snapshot();
    ASSERT_EQ(snapshot.formats.size(), 1u);
    EXPECT_EQ(snapshot.formats[0].second.size(), big.size());
    EXPECT_TRUE(snapshot.formats[0].second == big);
    ASSERT_TRUE(clipboard.restore(snapshot));
    EXPECT_TRUE(clipboardAs("image/png") == big);
}

TEST_F(ContextDesktopTest, CopyFallbackReadsAQtSelection)
{
    Child previous(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"}, QByteArray("kept"));
    QThread::msleep(200);
    Child fixture(fixturePath(), {"--kind", "line", "--text", "pick me"}, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
    xdotool({"key", "End", "shift+Left", "shift+Left"});
    QThread::msleep(200);
    EXPECT_EQ(service->copySelectionViaClipboard(), QStringLiteral("me"));
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray("kept"));
}

// The focused element looked up with the listener's memory wiped. The listener hears each focus
// change twice, some milliseconds apart: a late second event can fill the memory again between
// the wipe and the lookup, and then the lookup is simply asked again.
AccessibleRef focusedWithoutMemory(atspi::AtspiAccessibility& accessibility)
{
    AccessibleRef focused;
    for (int attempt = 0; attempt < 5; ++attempt) {
        accessibility.forgetFocus();
        focused = accessibility.systemWideElement()->element(QStringLiteral("AXFocusedUIElement"));
        if (accessibility.lastFocusSource() != "cache")
            break;
        QThread::msleep(100);
    }
    return focused;
}

TEST_F(ContextDesktopTest, FocusFoundWithoutTheListener)
{
    {
        // GTK offers the Collection interface.
        Child zenity(QStringLiteral("zenity"), {"--entry", "--text=Name", "--entry-text=gtk"});
        waitForContext([](const TextContext& c) { return c.selectedText == QStringLiteral("gtk"); });
        AccessibleRef focused = focusedWithoutMemory(*accessibility);
        EXPECT_EQ(accessibility->lastFocusSource(), "collection");
        ASSERT_TRUE(focused);
        EXPECT_EQ(focused->string(QStringLiteral("AXValue")), QStringLiteral("gtk"));
        // Found once, it is remembered.
        accessibility->systemWideElement()->element(QStringLiteral("AXFocusedUIElement"));
        EXPECT_EQ(accessibility->lastFocusSource(), "cache");
    }
    {
        // Qt does not: the active window is walked.
        Child fixture(fixturePath(), {"--kind", "line", "--text", "qt", "--labels", "200"}, {}, true);
        ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
        waitForContext([](const TextContext& c) { return c.text == QStringLiteral("qt[_CURSOR_]"); });
        AccessibleRef focused = focusedWithoutMemory(*accessibility);
        EXPECT_EQ(accessibility->lastFocusSource(), "walk");
        ASSERT_TRUE(focused);
        EXPECT_EQ(focused->string(QStringLiteral("AXValue")), QStringLiteral("qt"));
        // Found once, it is remembered.
        accessibility->systemWideElement()->element(QStringLiteral("AXFocusedUIElement"));
        EXPECT_EQ(accessibility->lastFocusSource(), "cache");
    }
}

TEST_F(ContextDesktopTest, PasteChordFollowsTheLiveLayout)
{
    const unsigned qwertyV = keys.keycodeFor(0x76 /* v */);
    ASSERT_EQ(run(QStringLiteral("setxkbmap"), {"-layout", "us", "-variant", "dvorak"}), 0);
    const unsigned dvorakV = keys.keycodeFor(0x76);
    Child fixture(fixturePath(), {"--kind", "line", "--text", "layout "}, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
    const bool pasted = service->insertText(QStringLiteral("dvorak"));
    const QString value = fixture.ask("value", "value:");
    run(QStringLiteral("setxkbmap"), {"-layout", "us"});
    EXPECT_NE(qwertyV, dvorakV) << "the V of Dvorak sits on another key";
    EXPECT_TRUE(pasted);
    EXPECT_EQ(value, "[\"layout dvorak\"]");
}

// ---- Faults: each ends in the usual outcome within a bounded time --------------------------------

qint64 millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.elapsed();
}

TEST_F(ContextDesktopTest, HungApplicationCannotHangTheCapture)
{
    Child zenity(QStringLiteral("zenity"), {"--entry", "--text=Name", "--entry-text=frozen"});
    waitForContext([](const TextContext& c) { return c.selectedText == QStringLiteral("frozen"); });
    ::kill(pid_t(zenity.pid()), SIGSTOP);
    TextContext context;
    const qint64 elapsed = millisecondsOf([&] { context = service->getTextContextWithCursor(); });
    const qint64 again = millisecondsOf([&] { context = service->getTextContextWithCursor(); });
    ::kill(pid_t(zenity.pid()), SIGCONT);
    std::printf("capture with a stopped application: %lld ms, then %lld ms\n", (long long)elapsed, (long long)again);
    EXPECT_LT(elapsed, 3000);
    EXPECT_LT(again, 1500);
    EXPECT_EQ(context.text, std::nullopt);
}

TEST_F(ContextDesktopTest, VanishedApplicationReadsAsAbsent)
{
    auto fixture = std::make_unique<Child>(fixturePath(), QStringList{"--kind", "line", "--text", "bye"}, QByteArray(), true);
    ASSERT_FALSE(fixture->waitForLine("ready ").isEmpty());
    waitForContext([](const TextContext& c) { return c.text.has_value(); });
    AccessibleRef focused = accessibility->systemWideElement()->element(QStringLiteral("AXFocusedUIElement"));
    ASSERT_TRUE(focused);
    fixture.reset();
    QThread::msleep(200);
    const qint64 elapsed = millisecondsOf([&] {
        EXPECT_EQ(focused->string(QStringLiteral("AXValue")), std::nullopt);
        EXPECT_EQ(focused->element(QStringLiteral("AXParent")), nullptr);
        EXPECT_FALSE(service->getCurrentTextContext().text.has_value());
    });
    EXPECT_LT(elapsed, 3000);
}

TEST_F(ContextDesktopTest, MegabyteFieldAndDeepWindow)
{
    // 1 MB of text in the field; labels fifty groups deep around it.
    Child fixture(fixturePath(), {"--kind", "plain", "--text", "0123456789abcde\\n", "--repeat", "65536", "--labels", "5",
                                  "--depth", "50"},
                  {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ", 20000).isEmpty());
    TextContext context;
    const qint64 read = millisecondsOf([&] {
        context = waitForContext([](const TextContext& c) { return c.text.has_value(); }, 20000);
    });
    ASSERT_TRUE(context.text);
    EXPECT_EQ(context.text->size(), 1048576 + cursorMarker.size());
    std::optional<QString> screen;
    const qint64 collected = millisecondsOf([&] { screen = service->captureScreenContext(); });
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->contains("label 4"));
    std::printf("1 MB field read in %lld ms; window 50 groups deep collected in %lld ms\n", (long long)read,
                (long long)collected);
    EXPECT_LT(collected, 10000);
}

TEST_F(ContextDesktopTest, FrozenClipboardOwnerIsReportedAndTheTextStillLands)
{
    // An owner that never answers: the snapshot gives up, the paste goes ahead, and the user
    // learns that their clipboard could not be kept.
    Child silent(QStringLiteral("xclip"), {"-selection", "clipboard", "-i", "-quiet"}, QByteArray("unreachable"));
    QThread::msleep(200);
    ::kill(pid_t(silent.pid()), SIGSTOP);
    testing::ScriptedAlerts alerts;
    ContextService told(ContextService::Seams{accessibility, &clipboard, &keys, &workspace, &alerts, logger.get()});
    Child fixture(fixturePath(), {"--kind", "line", "--text", ""}, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
    bool pasted = false;
    const qint64 elapsed = millisecondsOf([&] { pasted = told.insertText(QStringLiteral("through")); });
    QCoreApplication::processEvents();
    ::kill(pid_t(silent.pid()), SIGCONT);
    EXPECT_TRUE(pasted);
    EXPECT_LT(elapsed, 2500);
    EXPECT_EQ(fixture.ask("value", "value:"), "[\"through\"]");
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, QStringLiteral("Clipboard not fully restored"));
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray()) << "the pasted text does not stay in its place";
}

TEST_F(ContextDesktopTest, SlowClipboardOwnerIsKeptAndItsTextComesBack)
{
    // An owner that answers, but only after 600 ms (a machine busy with a build): longer than one
    // format may take, within what a whole snapshot may take. Its clipboard is kept.
    Child slow(QStringLiteral("xclip"), {"-selection", "clipboard", "-i", "-quiet"}, QByteArray("kept for later"));
    QThread::msleep(200);
    ::kill(pid_t(slow.pid()), SIGSTOP);
    std::unique_ptr<QThread> waker(QThread::create([&] {
        QThread::msleep(600);
        ::kill(pid_t(slow.pid()), SIGCONT);
    }));
    testing::ScriptedAlerts alerts;
    ContextService told(ContextService::Seams{accessibility, &clipboard, &keys, &workspace, &alerts, logger.get()});
    Child fixture(fixturePath(), {"--kind", "line", "--text", ""}, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ").isEmpty());
    waker->start();
    EXPECT_TRUE(told.insertText(QStringLiteral("through")));
    waker->wait();
    EXPECT_EQ(fixture.ask("value", "value:"), "[\"through\"]");
    EXPECT_TRUE(alerts.shown.empty()) << alerts.shown[0].message.toStdString();
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray("kept for later"));
}

TEST_F(ContextDesktopTest, DeafTargetIsReportedAndTheClipboardComesBack)
{
    // A target that never asks for the clipboard has not received the text.
    Child previous(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"}, QByteArray("back again"));
    QThread::msleep(200);
    Child dialog(QStringLiteral("zenity"), {"--info", "--text=No text here"});
    QThread::msleep(800);
    bool pasted = true;
    const qint64 elapsed = millisecondsOf([&] { pasted = service->insertText(QStringLiteral("lost")); });
    EXPECT_FALSE(pasted);
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(clipboardAs("UTF8_STRING"), QByteArray("back again"));
}

// A window far bigger than the screen context's bounds: 20,000 labels after the field.
const QStringList hugeWindow = {"--kind", "plain", "--text", "body text", "--labels", "20000"};

TEST_F(ContextDesktopTest, ScreenContextOfAHugeWindowEndsAtItsBounds)
{
    Child fixture(fixturePath(), hugeWindow, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ", 60000).isEmpty());
    waitForContext([](const TextContext& c) { return c.text.has_value(); }, 20000);
    struct Case {
        const char* name;
        int elements;
        std::chrono::milliseconds time;
    };
    const Case cases[] = {
        {"element bound", 300, std::chrono::minutes(2)},
        {"time bound", 1000000, std::chrono::milliseconds(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextService::Timing timing;
        timing.screenContextElementLimit = c.elements;
        timing.screenContextTimeLimit = c.time;
        ContextService bounded(ContextService::Seams{accessibility, &clipboard, &keys, &workspace, nullptr, logger.get()},
                               timing);
        std::optional<QString> screen;
        const qint64 elapsed = millisecondsOf([&] { screen = bounded.captureScreenContext(); });
        std::printf("%s: %lld ms, %lld characters\n", c.name, (long long)elapsed, (long long)(screen ? screen->size() : -1));
        ASSERT_TRUE(screen);
        // What was read up to the bound is there, from the window's start.
        EXPECT_TRUE(screen->startsWith("Quillsay text fixture")) << screen->left(200).toStdString();
        EXPECT_TRUE(screen->contains("body text"));
        EXPECT_TRUE(screen->contains("label 0label 1label 2"));
        EXPECT_FALSE(screen->contains("label 19999"));
        if (c.elements < 1000) {
            EXPECT_FALSE(screen->contains("label 400")) << "read past the element bound";
        }
        // One element being read when the time is up is finished (an AT-SPI call takes 400 ms at most).
        EXPECT_LT(elapsed, c.time.count() + 1500);
    }
}

// The dictation as the state layer runs it, with the real context service on the accessibility
// bus: the screen is read while the user speaks, and the stop hands over what was read by then
// instead of reading the whole window first.
TEST_F(ContextDesktopTest, RecordingReadsTheScreenWhileTheUserSpeaksAndTheStopSendsWhatWasRead)
{
    Child fixture(fixturePath(), hugeWindow, {}, true);
    ASSERT_FALSE(fixture.waitForLine("ready ", 60000).isEmpty());
    waitForContext([](const TextContext& c) { return c.text.has_value(); }, 20000);

    quillsay::testing::AppStateHarness harness;
    testing::ScriptedAlerts alerts;
    testing::FakeAudioRecorderFactory recorders;
    testing::FakeKeyEventMonitor keyMonitor;
    testing::RecordingSounds sounds;
    testing::RecordingUploads uploads;
    QTemporaryDir recordingsFolder;
    harness.secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    harness.defaults.setData(settingsKey::userData,
                             QByteArray::fromStdString(encodeRecord(UserResponse{1, "a@b.c", {"user"}, std::nullopt})));
    harness.defaults.setBoolean(settingsKey::useScreenContext, true);
    AppStateCollaborators c = harness.collaborators();
    c.alerts = &alerts;
    c.context = service.get();
    c.recorders = &recorders;
    c.keyMonitor = &keyMonitor;
    c.sounds = &sounds;
    c.upload = &uploads;
    c.recordingsFolder = recordingsFolder.filePath(QStringLiteral("recordings"));
    AppState state(c);

    state.session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.session().isRecording(); }, 5000));
    // The user speaks: long enough for the reading to pass the field on a busy machine (it reads
    // about a thousand labels a second when idle), far too short to reach the window's end.
    QTest::qWait(3000);
    QElapsedTimer sinceStop;
    sinceStop.start();
    state.session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !uploads.uploads.empty(); }, 60000));
    const qint64 handedOver = sinceStop.elapsed();
    const std::optional<QString> screen = uploads.uploads[0].screenContext;
    std::printf("handed over %lld ms after the stop, %lld characters of screen context\n", (long long)handedOver,
                (long long)(screen ? screen->size() : -1));
    ASSERT_TRUE(screen);
    // Read before the stop: the labels after the field are in, the window's end is not.
    EXPECT_TRUE(screen->contains("body text"));
    EXPECT_TRUE(screen->contains("label 0label 1label 2")) << screen->left(300).toStdString();
    EXPECT_FALSE(screen->contains("label 19999"));
    // The stop does not wait for the rest of the window (reading it whole takes many seconds).
    EXPECT_LT(handedOver, 2500);
}

} // namespace
} // namespace quillsay
