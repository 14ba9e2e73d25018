// The mode follows the application dictated into, with the Modes page's table as it comes (no
// rule edited): the real app, the real X11 shortcut, speech into the microphone, the local
// service. A shell in a terminal gets the text without a closing full stop, a window of a mail
// client has it formatted as an e-mail, and a window with no rule gets the page's mode. The mode is
// read from what the service received, the text from the window over the accessibility bus.
#include "DesktopRehearsal.h"
#include "ShellTerminal.h"
#include "SignedInApp.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quillsay {
namespace {

using demo::DictationOutcome;
using testing::narrate;
using testing::waitUntil;

const QString prompt = QStringLiteral("modes-ready> ");

class ApplicationModesEndToEnd : public testing::SignedInSuite<ApplicationModesEndToEnd> {
public:
    static testing::SignedInStart howToStart()
    {
        testing::SignedInStart start;
        start.account = {QStringLiteral("modes@example.org")};
        start.settings[QStringLiteral("settings.playSoundEffects")] = false;
        start.words = QStringLiteral("hello world");
        start.wordsFile = QStringLiteral("phrase.wav");
        // The terminal and the window classes are X11's.
        start.desktop = testing::SignedInStart::Desktop::x11;
        return start;
    }
    static bool setUpSignedIn()
    {
        terminal = new testing::ShellTerminal(QStringLiteral("Modes terminal"), prompt);
        if (terminal->start())
            return true;
        narrate(QStringLiteral("set-up failed: no shell prompt in the terminal, it shows: ") + terminal->screen());
        return false;
    }
    static void tearDownSignedIn()
    {
        delete terminal;
        terminal = nullptr;
    }

protected:
    static inline testing::ShellTerminal* terminal = nullptr;
};

TEST_F(ApplicationModesEndToEnd, TheApplicationInFrontDecidesTheMode)
{
    enum class Target { terminal, mailWindow, windowWithoutARule };
    struct Case {
        const char* what;
        Target target;
        QString modeSent; // the standard mode is the service's own: the app sends none
        std::optional<bool> endsWithFullStop; // an e-mail's greeting line ends as the formatter says
    };
    const Case cases[] = {
        {"a shell in lxterminal", Target::terminal, QString(), false},
        {"a window of the class thunderbird", Target::mailWindow, QStringLiteral("email"), std::nullopt},
        {"zenity, which no rule names", Target::windowWithoutARule, QString(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        narrate(QStringLiteral("dictating into ") + QString::fromLatin1(c.what));
        rehearsal->closeWindows();
        switch (c.target) {
        case Target::terminal: ASSERT_TRUE(terminal->bringToFrontEmpty()) << qPrintable(terminal->screen()); break;
        case Target::mailWindow:
            ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Mail reply"), {}, QStringLiteral("thunderbird")))
                << qPrintable(rehearsal->problem());
            break;
        case Target::windowWithoutARule:
            ASSERT_TRUE(rehearsal->openTextWindow(QStringLiteral("Plain window"), {})) << qPrintable(rehearsal->problem());
            break;
        }
        const qsizetype received = rehearsal->receivedFields().size();
        const DictationOutcome outcome = rehearsal->dictate(speech);
        ASSERT_EQ(outcome.ending, DictationOutcome::Ending::inserted) << qPrintable(outcome.appLines.join(QLatin1Char('\n')));
        ASSERT_TRUE(waitUntil([&] { return rehearsal->receivedFields().size() > received; }, 5000)) << "the service logged no recording";
        const QJsonObject sent = rehearsal->receivedFields().last();
        EXPECT_EQ(sent.value(QStringLiteral("mode")).toString(), c.modeSent);

        // The text as the window shows it, once it has landed.
        QString shown;
        const auto landed = [&] {
            if (c.target == Target::terminal) {
                const QString line = terminal->lastLine();
                shown = line.startsWith(prompt.trimmed()) ? line.mid(prompt.trimmed().size()).trimmed() : QString();
            } else {
                shown = rehearsal->textWindowContents().value_or(QString()).trimmed();
            }
            return shown.contains(QStringLiteral("world"), Qt::CaseInsensitive);
        };
        EXPECT_TRUE(waitUntil(landed, 5000)) << "the window shows \"" << qPrintable(shown) << "\"";
        if (c.endsWithFullStop) {
            EXPECT_EQ(shown.endsWith(QLatin1Char('.')), *c.endsWithFullStop) << "the window shows \"" << qPrintable(shown) << "\"";
        }
        if (c.target == Target::terminal) {
            // Nothing more: the user runs the command, not Quillsay.
            EXPECT_FALSE(terminal->screen().contains(QStringLiteral("not found"))) << qPrintable(terminal->screen());
        }
    }
}

} // namespace
} // namespace quillsay
