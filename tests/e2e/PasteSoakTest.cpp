// Many dictations in a row in one run of the app, the way a user makes them: the real shortcut,
// speech into the microphone, the local service's answer pasted into a GTK entry, a Qt line edit
// or a shell in a terminal, with the clipboard empty, holding a text or holding an image. Every
// paste is judged in the field itself, read over the accessibility bus, and the clipboard is read
// back by another client afterwards. A two-word phrase keeps each dictation to a few seconds. The
// second press of the shortcut is tapped, made with Alt still held, or held until the service has
// answered, so that the paste meets the keys in every state a user leaves them in.
#include "AppLogOnFailure.h"
#include "AccessibleUi.h"
#include "ChildProcess.h"
#include "DesktopRehearsal.h"
#include "ShellTerminal.h"
#include "SignedInApp.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace quillsay {
namespace {

using demo::Accessible;
using demo::ChildProcess;
using demo::DesktopRehearsal;

using testing::narrate;
using testing::waitUntil;

const testing::TestAccount account{QStringLiteral("soak@example.org"), QStringLiteral("a long enough password"),
                                   QStringLiteral("pro")};
const QString phrase = QStringLiteral("hello world");
const QString prompt = QStringLiteral("soak-ready> ");
const QString qtApplication = QStringLiteral("quillsay_qt_text_fixture");

enum class Target { gtkEntry, qtField, terminal };
enum class ClipboardHolds { empty, text, image };

QString nameOf(Target target)
{
    switch (target) {
    case Target::gtkEntry: return QStringLiteral("GTK entry");
    case Target::qtField: return QStringLiteral("Qt field");
    case Target::terminal: return QStringLiteral("terminal");
    }
    return {};
}

QString nameOf(ClipboardHolds clipboard)
{
    switch (clipboard) {
    case ClipboardHolds::empty: return QStringLiteral("empty clipboard");
    case ClipboardHolds::text: return QStringLiteral("text on the clipboard");
    case ClipboardHolds::image: return QStringLiteral("image on the clipboard");
    }
    return {};
}

// How the user presses the shortcut the second time.
enum class Press {
    tap,       // Alt+Space pressed and let go at once
    altHeld,   // Space let go at once, Alt held until the service has answered
    spaceHeld, // both held until the service has answered (a fast recogniser answers first); at
               // most half a second, short of the keyboard's auto-repeat
};
QString nameOf(Press press)
{
    switch (press) {
    case Press::tap: return QStringLiteral("shortcut tapped");
    case Press::altHeld: return QStringLiteral("Alt held");
    case Press::spaceHeld: return QStringLiteral("shortcut held");
    }
    return {};
}

int xdotool(const QStringList& arguments) { return demo::runToEnd(QStringLiteral("xdotool"), arguments); }

std::optional<QString> fieldText(const QString& application, const QString& role)
{
    return testing::shownText(application, role);
}

class PasteSoak : public testing::SignedInSuite<PasteSoak> {
public:
    static testing::SignedInStart howToStart()
    {
        testing::SignedInStart start;
        start.account = account;
        start.settings[QStringLiteral("settings.playSoundEffects")] = false;
        start.serviceArguments = {QStringLiteral("--quiet")};
        start.words = phrase;
        start.wordsFile = QStringLiteral("phrase.wav");
        return start;
    }
    // The image on the clipboard, the Qt field and the terminal the dictations go into.
    static bool setUpSignedIn()
    {
        image = QByteArray("\x89PNG\r\n\x1a\n", 8);
        for (int i = 0; i < 30000; ++i)
            image.append(char(QRandomGenerator::global()->bounded(256)));
        imagePath = work->filePath(QStringLiteral("copied.png"));
        QFile file(imagePath);
        bool prepared = file.open(QIODevice::WriteOnly) && file.write(image) == image.size();
        file.close();

        // The Qt field and the terminal stay open; a fresh GTK entry is opened for each dictation.
        // The fixture runs as long as its standard input is open.
        qtWindow = new QProcess();
        qtWindow->start(QStringLiteral(QUILLSAY_QT_TEXT_FIXTURE), {QStringLiteral("--kind"), QStringLiteral("line")});
        QByteArray said;
        while (!said.contains('\n') && qtWindow->waitForReadyRead(15000))
            said += qtWindow->readAllStandardOutput();
        if (said.startsWith("ready "))
            qtWindowId = QString::fromLatin1(said.mid(6).trimmed());
        terminal = new testing::ShellTerminal(QStringLiteral("Soak terminal"), prompt);
        const bool terminalReady = terminal->start();
        if (prepared && qtWindowId.isEmpty()) {
            prepared = false;
            narrate(QStringLiteral("set-up failed: the Qt field did not start"));
        }
        if (prepared && !terminalReady) {
            prepared = false;
            narrate(QStringLiteral("set-up failed: no shell prompt in the terminal, it shows: ") + terminal->screen());
        }
        return prepared;
    }
    static void tearDownSignedIn()
    {
        delete terminal;
        terminal = nullptr;
        if (qtWindow) {
            qtWindow->kill();
            qtWindow->waitForFinished(3000);
        }
        delete qtWindow;
        qtWindow = nullptr;
        delete gtkWindow;
        gtkWindow = nullptr;
    }

protected:
    // Brings the target to the front with an empty field (the terminal: an empty command line).
    static bool prepare(Target target, int number)
    {
        switch (target) {
        case Target::gtkEntry: {
            delete gtkWindow;
            gtkWindow = new ChildProcess(QStringLiteral("GTK entry"));
            const QString title = QStringLiteral("Soak entry %1").arg(number);
            gtkWindow->start(QStringLiteral("zenity"), {QStringLiteral("--entry"), QStringLiteral("--title=") + title,
                                                        QStringLiteral("--text=Write here"), QStringLiteral("--entry-text=")});
            const bool shown =
                xdotool({"search", "--sync", "--limit", "1", "--name", "^" + title + "$", "windowactivate", "--sync"}) == 0
                && waitUntil([] { return fieldText(QStringLiteral("zenity"), QStringLiteral("text")) == QString(); }, 15000);
            if (!shown) {
                // A window that comes up late must not take the keyboard from the next dictation.
                delete gtkWindow;
                gtkWindow = nullptr;
            }
            return shown;
        }
        case Target::qtField:
            return xdotool({"windowactivate", "--sync", qtWindowId}) == 0 && xdotool({"key", "ctrl+a", "BackSpace"}) == 0
                   && waitUntil([] { return fieldText(qtApplication, QStringLiteral("text")) == QString(); }, 10000);
        case Target::terminal:
            return terminal->bringToFrontEmpty();
        }
        return false;
    }

    // What the field shows once the text has landed.
    static std::optional<QString> landed(Target target)
    {
        switch (target) {
        case Target::gtkEntry: return fieldText(QStringLiteral("zenity"), QStringLiteral("text"));
        case Target::qtField: return fieldText(qtApplication, QStringLiteral("text"));
        case Target::terminal: return terminal->lastLine();
        }
        return std::nullopt;
    }

    // Puts the clipboard into the state; the owner it returns serves it until the dictation is over.
    static std::unique_ptr<ChildProcess> setClipboard(ClipboardHolds state)
    {
        auto owner = std::make_unique<ChildProcess>(QStringLiteral("clipboard owner"));
        QStringList arguments{QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-quiet")};
        switch (state) {
        case ClipboardHolds::empty:
            // An owner that goes away leaves no owner at all.
            owner->start(QStringLiteral("xclip"), arguments + QStringList{QStringLiteral("-i")},
                         QProcessEnvironment::systemEnvironment(), QByteArray("going"));
            waitUntil([] { return DesktopRehearsal::clipboardAs(QStringLiteral("UTF8_STRING")) == "going"; }, 3000);
            owner->stop();
            waitUntil([] { return DesktopRehearsal::clipboardAs(QStringLiteral("TARGETS")).isEmpty(); }, 3000);
            return nullptr;
        case ClipboardHolds::text:
            owner->start(QStringLiteral("xclip"), arguments + QStringList{QStringLiteral("-i")},
                         QProcessEnvironment::systemEnvironment(), copiedText().toUtf8());
            waitUntil([] { return DesktopRehearsal::clipboardAs(QStringLiteral("UTF8_STRING")) == copiedText().toUtf8(); },
                      3000);
            return owner;
        case ClipboardHolds::image:
            owner->start(QStringLiteral("xclip"),
                         arguments + QStringList{QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), imagePath});
            waitUntil([] { return DesktopRehearsal::clipboardAs(QStringLiteral("image/png")) == image; }, 3000);
            return owner;
        }
        return nullptr;
    }
    static QString copiedText() { return QStringLiteral("copied before dictating ✓"); }

    // The clipboard as another client reads it; empty when it holds what it held before.
    static QString clipboardProblem(ClipboardHolds state)
    {
        switch (state) {
        case ClipboardHolds::empty: {
            const QByteArray targets = DesktopRehearsal::clipboardAs(QStringLiteral("TARGETS"));
            return targets.isEmpty() ? QString()
                                     : QStringLiteral("the clipboard should be empty, it offers ") + QString::fromUtf8(targets).simplified();
        }
        case ClipboardHolds::text: {
            const QByteArray text = DesktopRehearsal::clipboardAs(QStringLiteral("UTF8_STRING"));
            return text == copiedText().toUtf8() ? QString() : QStringLiteral("the clipboard holds \"%1\"").arg(QString::fromUtf8(text));
        }
        case ClipboardHolds::image:
            return DesktopRehearsal::clipboardAs(QStringLiteral("image/png")) == image
                       ? QString()
                       : QStringLiteral("the clipboard's image did not come back");
        }
        return {};
    }

    // The app's last lines, for the report of a dictation that went nowhere.
    static QString lastWords(ChildProcess& app)
    {
        const QStringList lines = app.lines();
        return QStringLiteral(" (the app's last lines: ") + lines.mid(std::max<qsizetype>(0, lines.size() - 8)).join(QStringLiteral(" | "))
               + QLatin1Char(')');
    }

    // Shortcut, the phrase into the microphone, shortcut; the transcription the app received, or
    // what went wrong.
    static std::optional<QString> dictate(Press press, QString& problem)
    {
        ChildProcess* app = rehearsal->app();
        const qsizetype mark = app->lineCount();
        DesktopRehearsal::pressKeys(QStringLiteral("alt+space"));
        if (!app->waitForLine(QRegularExpression(QStringLiteral("^Current keyboard language: ")), 5000, mark)) {
            problem = QStringLiteral("the recording did not start") + lastWords(*app);
            return std::nullopt;
        }
        QThread::msleep(150);
        demo::runToEnd(QStringLiteral("paplay"), {speech}, nullptr, {}, 20000);
        QThread::msleep(100);
        const QRegularExpression answered(QStringLiteral("^⏱ \\[Latency\\] API response received"));
        switch (press) {
        case Press::tap:
            DesktopRehearsal::pressKeys(QStringLiteral("alt+space"));
            break;
        case Press::altHeld:
            xdotool({"keydown", "alt", "key", "space"});
            app->waitForLine(answered, 30000, mark);
            xdotool({"keyup", "alt"});
            break;
        case Press::spaceHeld:
            xdotool({"keydown", "alt", "keydown", "space"});
            app->waitForLine(answered, 500, mark);
            xdotool({"keyup", "space", "keyup", "alt"});
            break;
        }
        const auto ending = app->waitForLine(
            QRegularExpression(QStringLiteral("^(⏱ \\[Latency\\] (Text inserted|No text focus|Insert failed)|Upload failed)")),
            30000, mark);
        if (!ending) {
            problem = QStringLiteral("no outcome") + lastWords(*app);
            return std::nullopt;
        }
        const QStringList lines = app->lines().mid(mark);
        // What the app said went wrong, for the report of a failed dictation.
        problem = *ending;
        for (const QString& line : lines) {
            if (line.startsWith(QStringLiteral("❌")) || line.startsWith(QStringLiteral("⚠️")))
                problem += QStringLiteral("; ") + line;
        }
        for (const QString& line : lines) {
            if (line.startsWith(QStringLiteral("Transcription: ")))
                return line.mid(15);
        }
        problem = QStringLiteral("no transcription (") + problem + QLatin1Char(')');
        return std::nullopt;
    }

    struct Tally {
        int dictations = 0;
        QStringList failures;
    };

    // count dictations in a row, cycling through every target with every clipboard state.
    static Tally soak(int count)
    {
        Tally tally;
        for (int i = 0; i < count; ++i) {
            const Target target = Target(i % 3);
            const ClipboardHolds state = ClipboardHolds((i / 3) % 3);
            const Press press = Press((i / 9) % 3); // every combination each way
            const QString what =
                QStringLiteral("#%1 %2, %3, %4").arg(i + 1).arg(nameOf(target), nameOf(state), nameOf(press));
            const auto fail = [&](const QString& problem) {
                tally.failures << what + QStringLiteral(": ") + problem;
                narrate(QStringLiteral("✗ ") + tally.failures.last());
            };
            QElapsedTimer phases;
            phases.start();
            const std::unique_ptr<ChildProcess> owner = setClipboard(state);
            const qint64 clipboardSet = phases.restart();
            // The test's own window is given a second chance: a fresh GTK window whose field the
            // accessibility bus did not show within its wait (twice in clean runs, under load) says
            // nothing about Quillsay, which has not been called yet.
            if (!prepare(target, i) && !prepare(target, i + count)) {
                fail(QStringLiteral("the target could not be prepared"));
                continue;
            }
            QString problem;
            const qint64 prepared = phases.restart();
            const std::optional<QString> transcription = dictate(press, problem);
            const qint64 dictated = phases.restart();
            ++tally.dictations;
            if (!transcription || transcription->trimmed().isEmpty()) {
                fail(transcription ? QStringLiteral("an empty transcription (") + problem + QLatin1Char(')') : problem);
                continue;
            }
            // In a terminal the text arrives on the command line with its line breaks as spaces.
            QString expected = *transcription;
            if (target == Target::terminal)
                expected = (prompt + QString(expected).replace(QLatin1Char('\n'), QLatin1Char(' '))).trimmed();
            std::optional<QString> shown;
            waitUntil([&] { return (shown = landed(target)) == expected; }, 3000);
            if (shown != expected)
                fail(QStringLiteral("the field shows \"%1\" instead of \"%2\" (Quillsay: %3)")
                         .arg(shown.value_or(QStringLiteral("(nothing)")), expected, problem));
            if (const QString clip = clipboardProblem(state); !clip.isEmpty())
                fail(clip);
            narrate(QStringLiteral("%1: \"%2\" (clipboard %3 ms, target %4 ms, dictation %5 ms, checks %6 ms)")
                        .arg(what, *transcription)
                        .arg(clipboardSet)
                        .arg(prepared)
                        .arg(dictated)
                        .arg(phases.elapsed()));
        }
        return tally;
    }

    static inline QProcess* qtWindow = nullptr;
    static inline ChildProcess* gtkWindow = nullptr;
    static inline testing::ShellTerminal* terminal = nullptr;
    static inline QString qtWindowId;
    static inline QByteArray image;
    static inline QString imagePath;
};

int countFromEnvironment(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

TEST_F(PasteSoak, EveryDictationLandsAndTheClipboardComesBack)
{
    const int count = countFromEnvironment("QUILLSAY_PASTE_SOAK_COUNT", 108);
    QElapsedTimer timer;
    timer.start();
    const Tally tally = soak(count);
    narrate(QStringLiteral("%1 dictations in %2 s, %3 failures").arg(tally.dictations).arg(timer.elapsed() / 1000).arg(tally.failures.size()));
    EXPECT_EQ(tally.dictations, count);
    EXPECT_TRUE(tally.failures.isEmpty()) << qPrintable(tally.failures.join(QLatin1Char('\n')));
}

TEST_F(PasteSoak, UnderCpuLoad)
{
    // One busy process per processor, for the whole run.
    std::vector<std::unique_ptr<ChildProcess>> load;
    for (int i = 0; i < std::max(2, QThread::idealThreadCount()); ++i) {
        load.push_back(std::make_unique<ChildProcess>(QStringLiteral("load")));
        load.back()->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
    }
    const int count = countFromEnvironment("QUILLSAY_PASTE_SOAK_LOAD_COUNT", 27);
    QElapsedTimer timer;
    timer.start();
    const Tally tally = soak(count);
    load.clear();
    narrate(QStringLiteral("under load: %1 dictations in %2 s, %3 failures").arg(tally.dictations).arg(timer.elapsed() / 1000).arg(tally.failures.size()));
    EXPECT_EQ(tally.dictations, count);
    EXPECT_TRUE(tally.failures.isEmpty()) << qPrintable(tally.failures.join(QLatin1Char('\n')));
}

} // namespace
} // namespace quillsay
