// quillsay-demo: one whole dictation on the current desktop, narrated line by line. The run command
// starts it inside a virtual desktop on a machine without a display, so a newcomer sees the product
// do its job: the local service, Quillsay signed in through its sign-in view, a GTK window with a
// few words, the shortcut, a spoken sentence, the text at the cursor and the clipboard given back.
//
//   quillsay-demo --app PATH --server PATH [--verbose]

#include "DesktopRehearsal.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

using namespace quillsay::demo;

namespace {

void say(const QString& line)
{
    std::printf("demo: %s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

QString oneOffPassword()
{
    QString password;
    const QString letters = QStringLiteral("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    for (int i = 0; i < 20; ++i)
        password += letters[QRandomGenerator::system()->bounded(letters.size())];
    return password;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const auto option = [&](const QString& name) {
        const qsizetype at = arguments.indexOf(name);
        return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
    };
    RehearsalSetup setup;
    setup.appProgram = option(QStringLiteral("--app"));
    setup.serverProgram = option(QStringLiteral("--server"));
    if (setup.appProgram.isEmpty() || setup.serverProgram.isEmpty()) {
        std::fprintf(stderr, "usage: quillsay-demo --app PATH-TO-quillsay --server PATH-TO-quillsay-server\n");
        return 64;
    }
    // Quillsay's own windows go through X (XWayland in a Wayland session).
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "quillsay-demo: needs an X display or XWayland (scripts/run starts a virtual one)\n");
        return 2;
    }
    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "quillsay-demo: no temporary folder\n");
        return 1;
    }
    setup.workFolder = work.path();
    setup.narrate = say;

    const QString email = QStringLiteral("dev@localhost");
    const QString password = oneOffPassword();
    const QString copiedBefore = QStringLiteral("what you had copied before dictating");
    const QString greeting = QStringLiteral("Dear team");
    const QString sentence = QStringLiteral("the weather today is sunny and warm with a light breeze from the west");

    DesktopRehearsal rehearsal(setup);
    say(QStringLiteral("starting the local service with the account %1 (a one-off password)").arg(email));
    if (!rehearsal.addAccount(email, password, QStringLiteral("pro")) || !rehearsal.startService())
        return 1;
    say(QStringLiteral("starting Quillsay in development mode; it opens its sign-in view"));
    if (!rehearsal.startApp() || !rehearsal.signInThroughView(email, password))
        return 1;

    // Something of the user's own on the clipboard, which the paste must give back.
    DesktopRehearsal::setClipboardText(copiedBefore);
    say(QStringLiteral("the clipboard holds \"%1\"").arg(copiedBefore));
    if (!rehearsal.openTextWindow(QStringLiteral("Quillsay demo"), greeting))
        return 1;
    const auto speech = rehearsal.speak(sentence, QStringLiteral("sentence.wav"));
    if (!speech)
        return 1;
    say(QStringLiteral("speaking: \"%1\"").arg(sentence));

    const DictationOutcome outcome = rehearsal.dictate(*speech);
    for (const QString& line : outcome.latencyLines)
        say(QStringLiteral("Quillsay: ") + line);
    if (!outcome.transcription.isEmpty())
        say(QStringLiteral("the service heard: \"%1\"").arg(outcome.transcription));
    say(QStringLiteral("outcome: ") + describe(outcome.ending));
    const QString landed = rehearsal.textWindowContents().value_or(QStringLiteral("(unreadable)"));
    say(QStringLiteral("the GTK window now holds: \"%1\"").arg(landed));
    const QString clipboard = QString::fromUtf8(DesktopRehearsal::clipboardAs(QStringLiteral("UTF8_STRING")));
    const bool restored = clipboard == copiedBefore;
    say(restored ? QStringLiteral("the clipboard holds \"%1\" again").arg(clipboard)
                 : QStringLiteral("the clipboard holds \"%1\", not what was copied before").arg(clipboard));

    const bool worked = outcome.ending == DictationOutcome::Ending::inserted && landed.startsWith(greeting)
                        && landed.size() > greeting.size() && restored;
    if (!worked || arguments.contains(QStringLiteral("--verbose"))) {
        say(worked ? QStringLiteral("Quillsay said:") : QStringLiteral("the dictation did not complete; Quillsay said:"));
        for (const QString& line : outcome.appLines)
            std::printf("    %s\n", qUtf8Printable(line));
    }
    say(worked ? QStringLiteral("done: one dictation from the shortcut to the text at the cursor")
               : QStringLiteral("failed"));
    return worked ? 0 : 1;
}
