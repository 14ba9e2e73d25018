// The service's text carries escape sequences and control characters (a window title with a
// command in it, the one-character CSI, a sequence the text ends in): it arrives over real HTTP,
// is shown in the recording panel, and the panel's Copy and the History page's Copy put it on the
// session's X clipboard, where another program (xclip) reads it. What that program gets is the
// safe text, also for a history entry that an older version stored as it came.
#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"

#include "platform/x11/X11Clipboard.h"
#include "state/HistoryItem.h"
#include "support/ContextFakes.h"
#include "views/HistoryPage.h"
#include "views/RecordingPanel.h"
#include "views/RecordingPanelController.h"
#include "state/Account.h"
#include "state/DictationSession.h"
#include "state/History.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// In the answer's JSON: an OSC title ended by BEL with a command substitution in it, the C1 CSI,
// a bell, and an OSC the text ends in the middle of.
const std::string hostileJson =
    R"(Thanks\u001b]0;$(touch /tmp/quillsay-owned)\u0007 for the\u009b31m update.\u0007\u001b]2;never ends)";
const QString hostileText = QStringLiteral("Thanks\x1b]0;$(touch /tmp/quillsay-owned)\x07 for the") + QChar(0x9b)
                            + QStringLiteral("31m update.\x07\x1b]2;never ends");
const QString safe = QStringLiteral("Thanks for the update.");

// What another program reads from the clipboard as UTF-8 text.
QString clipboardText()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-target", "UTF8_STRING"});
    xclip.waitForFinished(5000);
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

// Clicks the button and waits until another program reads something new from the clipboard.
QString copiedBy(QToolButton* button)
{
    const QString before = clipboardText();
    button->click();
    QString now = before;
    waitUntil([&] { return (now = clipboardText()) != before; }, 5000);
    return now;
}

TEST(SafeTextOnDesktop, PanelAndHistoryCopyGiveOtherProgramsTheSafeText)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
        GTEST_SKIP() << "needs the desktop of scripts/desktop-session";
    x11::X11Clipboard clipboard;
    ASSERT_TRUE(clipboard.isAvailable());
    // Something else on the clipboard first, so that each copy is seen to change it.
    QProcess owner;
    owner.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"});
    owner.write("before");
    owner.closeWriteChannel();
    ASSERT_TRUE(owner.waitForFinished(5000));
    ASSERT_TRUE(waitUntil([] { return clipboardText() == QStringLiteral("before"); }, 5000));

    ScriptedHttpServer server;
    server.script("/users/me", ScriptedAnswer::respond(200, R"({"id":42,"email":"ada@example.org","roles":["user"]})"));
    server.script("/talk", ScriptedAnswer::respond(
                               201, R"({"text":")" + hostileJson
                                        + R"(","usage":{"period_start_date":"2025-03-01T00:00:00.000Z",)"
                                          R"("period_end_date":"2025-03-31T00:00:00.000Z","period_words_used":4,)"
                                          R"("period_words_limit":10000,"lifetime_words_used":4}})"));
    AccountHarness harness(originsFor(server.origin()));
    harness.secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    // A history entry an older version stored as the service sent it.
    harness.defaults.setData(settingsKey::historyItems, encodeHistory({HistoryItem::make(hostileText, QStringLiteral("standard"))}));

    QTemporaryDir recordings;
    ScriptedAlerts alerts;
    InsertingContext context;
    FakeWorkspace workspace;
    RecordingPanelController* panel = nullptr;
    AppStateCollaborators collaborators = harness.collaborators();
    collaborators.alerts = &alerts;
    collaborators.context = &context;
    collaborators.workspace = &workspace;
    collaborators.clipboard = &clipboard;
    collaborators.recordingsFolder = recordings.filePath(QStringLiteral("recordings"));
    // The panel with the Copy action the app gives it.
    collaborators.makeRecordingPanelController = [&panel](AppState& state) {
        RecordingPanelActions actions;
        actions.copyResult = [&state] { state.session().copyTranscriptionResult(); };
        actions.dismissResult = [&state] { state.session().dismissTranscriptionResult(); };
        auto controller = std::make_unique<RecordingPanelController>(state.session(), state.settings(), std::move(actions));
        panel = controller.get();
        return controller;
    };
    AppState state(collaborators);
    ASSERT_TRUE(waitUntil([&] { return state.account().user().has_value(); }, 10000)) << "the start-up refresh did not end";

    // A dictation without a text field: the text waits in the panel.
    const QString audio = recordings.filePath(QStringLiteral("take.m4a"));
    {
        QFile file(audio);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not really audio");
    }
    RecordingUpload upload;
    upload.fileURL = audio;
    upload.hasTextFocus = false;
    upload.stopTime = std::chrono::steady_clock::now();
    state.session().uploadRecording(upload);
    ASSERT_TRUE(waitUntil([&] { return state.session().showingTranscriptionResult() && panel && panel->window()->isVisible(); }, 15000))
        << "no result in the panel";

    auto* shown = panel->window()->findChild<QTextBrowser*>(QStringLiteral("resultText"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->toPlainText(), safe) << "the panel shows the text";
    auto* copy = panel->window()->findChild<QToolButton*>(QStringLiteral("copyButton"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copiedBy(copy), safe) << "the panel's Copy";

    // The History page: the new text first, the older version's entry after it.
    HistoryPage page(state.history(), HistoryPageServices{[&state] { return state.settings().currentLocale(); }, {}});
    page.resize(600, 500);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    const QList<QToolButton*> copies = page.findChildren<QToolButton*>(QStringLiteral("historyCopyButton"));
    ASSERT_EQ(copies.size(), 2);
    for (QToolButton* historyCopy : copies) {
        // Away from the clipboard in between, so each copy is seen on its own.
        QProcess other;
        other.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"});
        other.write("between");
        other.closeWriteChannel();
        ASSERT_TRUE(other.waitForFinished(5000));
        ASSERT_TRUE(waitUntil([] { return clipboardText() == QStringLiteral("between"); }, 5000));
        EXPECT_EQ(copiedBy(historyCopy), safe) << "the History page's Copy";
    }
    const auto stored = decodeHistory(harness.defaults.data(settingsKey::historyItems).value_or(QByteArray()));
    ASSERT_TRUE(stored && !stored->isEmpty());
    EXPECT_EQ(stored->first().text, safe) << "the history on disk";
}

} // namespace
} // namespace quillsay::testing
