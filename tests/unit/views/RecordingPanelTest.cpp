/*
 * Tests for the floating dictation panel. The first test checks where `panelOrigin` places the
 * panel. The fixture gets a live session and settings from the AppState harness, and its action
 * callbacks only count calls or record text, so each test can see what the panel asked for. Each
 * test builds a `RecordingPanel` or `RecordingPanelController` over that state and changes the
 * session through its setters. It then checks which content the panel shows, which named widgets
 * are visible or enabled, how often `contentChanged` fired, and what the callbacks received.
 */
#include "views/KbdBadge.h"
#include "views/PanelGeometry.h"
#include "views/PlainButton.h"
#include "views/RecordingPanel.h"
#include "views/RecordingPanelController.h"
#include "views/WaveformView.h"

#include "platform/MemoryDefaults.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/Settings.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// Worked cases for a visible area 1280 wide: a 396-wide panel that was never moved centres at
// (1280 − 396) / 2 = 442, and a 416-wide one at 432. A moved 396×120 frame at (100, 400) has its
// centre at (298, 460); growing it to 416×200 around that centre gives (298 − 208, 460 − 100) =
// (90, 360).
TEST(PanelPlacement, TopCentreUnlessTheUserMovedIt)
{
    const QRect visible(0, 30, 1280, 770); // a 30-pixel top bar
    // `oldFrame` is the panel's previous geometry, `fitting` the size it now needs, and `moved`
    // the flag passed in. `origin` is the expected top-left and `movedAfter` the flag's value
    // after the call.
    const struct {
        const char* name;
        QRect oldFrame;
        QSize fitting;
        bool moved;
        QPoint origin;
        bool movedAfter;
    } cases[] = {
        {"first show", QRect(0, 0, 200, 50), QSize(396, 120), false, QPoint(442, 50), false},
        {"moved, same width: stays put", QRect(100, 400, 396, 120), QSize(396, 120), true, QPoint(100, 400), true},
        {"moved, grows around its centre", QRect(100, 400, 396, 120), QSize(416, 200), true, QPoint(90, 360), true},
        {"not moved, result card", QRect(442, 50, 396, 120), QSize(416, 200), false, QPoint(432, 50), false},
    };
    for (const auto& c : cases) {
        // The flag is copied because `panelOrigin` takes it as an in-out argument; the second
        // expectation checks what it leaves there.
        bool moved = c.moved;
        EXPECT_EQ(panelOrigin(c.oldFrame, c.fitting, visible, moved), c.origin) << c.name;
        EXPECT_EQ(moved, c.movedAfter) << c.name;
    }
}

// The fixture provides the session and settings from the harness, plus a set of panel actions
// whose effects are plain counters and a list of inserted texts.
class RecordingPanelTest : public ::testing::Test, protected testing::AppStateHarness {
protected:
    RecordingPanelTest()
    {
        state = start();
        actions.stopRecording = [this] { ++stops; };
        actions.cancelRecording = [this] { ++cancels; };
        // Dismissal clears both the showing flag and the text, as a real dismissal would. The
        // panel therefore returns to the recording content, and a later Insert click finds no
        // pending text.
        actions.dismissResult = [this] {
            ++dismissals;
            state->session().setShowingTranscriptionResult(false);
            state->session().setTranscriptionResult(std::nullopt);
        };
        actions.copyResult = [this] { ++copies; };
        // Each requested insertion is recorded, and the result is whatever `insertSucceeds` holds,
        // so a test can make insertion fail.
        actions.insertText = [this](const QString& text) {
            inserted << text;
            return insertSucceeds;
        };
    }
    // The text is set before the showing flag. The panel only shows the result card once text is
    // present, and with only the flag set it stays on the processing content.
    void showResult(const QString& text)
    {
        state->session().setTranscriptionResult(text);
        state->session().setShowingTranscriptionResult(true);
    }

    std::unique_ptr<AppState> state;
    RecordingPanelActions actions;
    int stops = 0, cancels = 0, dismissals = 0, copies = 0;
    QStringList inserted;
    bool insertSucceeds = true;
};

// Only changes into or out of the result card emit `contentChanged`, the signal that makes the
// panel resize. Switching between recording and processing does not.
TEST_F(RecordingPanelTest, ContentFollowsTheStateAndOnlyTheResultCardResizes)
{
    RecordingPanel panel(state->session(), state->settings(), actions);
    int resizes = 0;
    QObject::connect(&panel, &RecordingPanel::contentChanged, [&resizes] { ++resizes; });
    EXPECT_EQ(panel.content(), RecordingPanel::Content::recording);
    state->session().setIsUploading(true);
    EXPECT_EQ(panel.content(), RecordingPanel::Content::processing);
    EXPECT_EQ(resizes, 0) << "recording ↔ processing keeps the size";
    state->session().setShowingTranscriptionResult(true);
    // The showing flag without any result text is not enough for the result card.
    EXPECT_EQ(panel.content(), RecordingPanel::Content::processing) << "no text, no result card";
    state->session().setIsUploading(false);
    showResult(QStringLiteral("Hello"));
    EXPECT_EQ(panel.content(), RecordingPanel::Content::result);
    // Processing to result is the first change that emits the signal.
    EXPECT_EQ(resizes, 1);
    state->session().setShowingTranscriptionResult(false);
    EXPECT_EQ(panel.content(), RecordingPanel::Content::recording);
    // Leaving the result card emits it a second time.
    EXPECT_EQ(resizes, 2);
}

// The mode menu has four entries, and the one for the current mode is disabled. Triggering entry 2
// selects the email mode, disables that entry and re-enables Standard. The mode button itself is
// disabled while uploading.
TEST_F(RecordingPanelTest, ModeMenuDisablesTheCurrentModeAndTheButtonWhileUploading)
{
    RecordingPanel panel(state->session(), state->settings(), actions);
    auto* button = panel.findChild<QToolButton*>(QStringLiteral("modeButton"));
    ASSERT_TRUE(button);
    const auto items = panel.modeMenu()->actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Standard"));
    EXPECT_FALSE(items[0]->isEnabled());
    EXPECT_TRUE(items[2]->isEnabled());
    items[2]->trigger();
    EXPECT_EQ(state->settings().selectedMode(), TalkMode::email);
    EXPECT_FALSE(items[2]->isEnabled());
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_TRUE(button->isEnabled());
    state->session().setIsUploading(true);
    EXPECT_FALSE(button->isEnabled());
}

// Insert and Copy on the result card, covering a failed insertion, the temporary "Copied!" label,
// and a successful insertion that dismisses the card.
TEST_F(RecordingPanelTest, ResultCardButtons)
{
    RecordingPanel panel(state->session(), state->settings(), actions);
    showResult(QStringLiteral("Dear team"));
    auto* insert = panel.findChild<QToolButton*>(QStringLiteral("insertButton"));
    auto* copy = panel.findChild<QToolButton*>(QStringLiteral("copyButton"));
    ASSERT_TRUE(insert && copy);

    // A failed insertion still hands the text to `insertText`, but the card stays up.
    insertSucceeds = false;
    insert->click();
    EXPECT_EQ(inserted, QStringList{QStringLiteral("Dear team")});
    EXPECT_EQ(dismissals, 0) << "a failed insertion leaves the card for copying";
    EXPECT_EQ(copy->text(), QStringLiteral("Copy"));
    copy->click();
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(copy->text(), QStringLiteral("Copied!"));
    // The "Copied!" label reverts on its own; the test allows up to 2.5 seconds for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return copy->text() == QStringLiteral("Copy"); }, 2500));

    insertSucceeds = true;
    insert->click();
    EXPECT_EQ(dismissals, 1);
    // After the successful insert, the dismissal cleared the result, so this click has nothing to
    // insert.
    insert->click();
    EXPECT_EQ(inserted.size(), 2) << "nothing pending, nothing inserted";
}

// A failure notice shows its message and detail, and its third field decides whether Send Again is
// offered. Send Again and Close call their own actions.
TEST_F(RecordingPanelTest, AFailureNoticeSaysWhatWentWrongAndOffersToSendAgain)
{
    int sentAgain = 0, closed = 0;
    actions.sendAgain = [&] { ++sentAgain; };
    actions.dismissNotice = [&] { ++closed; };
    RecordingPanel panel(state->session(), state->settings(), actions);
    int resizes = 0;
    QObject::connect(&panel, &RecordingPanel::contentChanged, [&resizes] { ++resizes; });
    auto* message = panel.findChild<QLabel*>(QStringLiteral("noticeMessage"));
    auto* detail = panel.findChild<QLabel*>(QStringLiteral("noticeDetail"));
    auto* sendAgain = panel.findChild<QToolButton*>(QStringLiteral("sendAgainButton"));
    auto* close = panel.findChild<QToolButton*>(QStringLiteral("closeNoticeButton"));
    ASSERT_TRUE(message && detail && sendAgain && close);

    state->session().setFailureNotice(FailureNotice{QStringLiteral("The recording was not transcribed"),
                                          QStringLiteral("The service answered with status 503."), true});
    EXPECT_EQ(panel.content(), RecordingPanel::Content::notice);
    // Showing the notice counts as one content change.
    EXPECT_EQ(resizes, 1);
    EXPECT_EQ(message->text(), QStringLiteral("The recording was not transcribed"));
    EXPECT_EQ(detail->text(), QStringLiteral("The service answered with status 503."));
    EXPECT_FALSE(sendAgain->isHidden());
    sendAgain->click();
    close->click();
    EXPECT_EQ(sentAgain, 1);
    EXPECT_EQ(closed, 1);

    // An empty detail hides the detail label, and a false third field hides Send Again.
    state->session().setFailureNotice(FailureNotice{QStringLiteral("Recording could not start: the sound server does not answer"), {}, false});
    EXPECT_TRUE(sendAgain->isHidden()) << "nothing was recorded, nothing to send";
    EXPECT_TRUE(detail->isHidden());

    // A recording that starts takes the panel back, whatever notice is still set.
    state->session().setIsRecording(true);
    // The recording content takes over even though the notice was set more recently.
    EXPECT_EQ(panel.content(), RecordingPanel::Content::recording);
    EXPECT_FALSE(state->session().failureNotice()) << "a new recording dismisses the notice";
}

// Very long text is capped at a 300-pixel tall text view and scrolls. Short text gives a view
// below that cap but at least 15 pixels tall.
TEST_F(RecordingPanelTest, LongResultsScrollInsteadOfGrowingTheCard)
{
    RecordingPanel panel(state->session(), state->settings(), actions);
    showResult(QString(QStringLiteral("word ")).repeated(2000));
    auto* text = panel.findChild<QTextBrowser*>(QStringLiteral("resultText"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->height(), 300);
    showResult(QStringLiteral("short"));
    EXPECT_LT(text->height(), 300);
    EXPECT_GE(text->height(), 15);
}

TEST_F(RecordingPanelTest, TheResultCardSaysWhyTheTextWasNotPastedWhenItIsKnown)
{
    RecordingPanel panel(state->session(), state->settings(), actions);
    // The panel is shown because `isVisible` below is only true for widgets whose window is shown.
    panel.show();
    auto* note = panel.findChild<QLabel*>(QStringLiteral("resultNote"));
    ASSERT_TRUE(note);
    const QString why = QStringLiteral("Allowing remote interaction lets Quillsay paste by itself.");
    // The second argument to `showTranscriptionResult` is the reason shown under the text. The
    // test waits for the session to report the result before checking the note.
    state->session().showTranscriptionResult(QStringLiteral("Hello there."), why);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().showingTranscriptionResult(); }));
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), why);
    // The note's accessible name carries the same text, so a screen reader reads the reason.
    EXPECT_EQ(note->accessibleName(), why);

    // Without a reason, the next result hides the note.
    state->session().showTranscriptionResult(QStringLiteral("Another one."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->session().transcriptionResult() == QStringLiteral("Another one."); }));
    EXPECT_FALSE(note->isVisible());
}

// Stop is triggered by a click and Cancel by the Space key on the focused button, so the panel's
// `PlainButton` answers the keyboard as well as the mouse.
TEST_F(RecordingPanelTest, StatusButtonsCallTheirActions)
{
    RecordingPanel panel(state->session(), state->settings(), actions);
    panel.findChild<PlainButton*>(QStringLiteral("stopRecordingButton"))->click();
    auto* cancel = panel.findChild<PlainButton*>(QStringLiteral("cancelButton"));
    cancel->setFocus();
    QTest::keyClick(cancel, Qt::Key_Space);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(cancels, 1);
}

// The key caps of the "Stop Recording" hint, in the panel's order.
QStringList stopBadges(const RecordingPanel& panel)
{
    QStringList labels;
    const auto* stop = panel.findChild<PlainButton*>(QStringLiteral("stopRecordingButton"));
    // Badges are collected in `findChildren` order, which the expectations treat as left-to-right
    // order.
    for (const KbdBadge* badge : stop->findChildren<KbdBadge*>())
        labels << badge->text();
    return labels;
}

// Modifiers come before the key and always appear in the order Ctrl, Shift, Super. The option flag
// shows as Alt and the command flag as Super, multi-word key names stay one badge, and no shortcut
// at all shows a single "shortcut" badge.
TEST_F(RecordingPanelTest, StopHintShowsOneBadgePerKeyAndFollowsANewShortcut)
{
    RecordingPanel panel(state->session(), state->settings(), actions);
    EXPECT_EQ(stopBadges(panel), (QStringList{"Alt", "Space"})) << "the default shortcut";
    const struct {
        std::optional<KeyCombo> combo;
        QStringList badges;
    } cases[] = {
        {KeyCombo(Key::k, ModifierFlags{ModifierFlags::control | ModifierFlags::shift | ModifierFlags::command}),
         {"Ctrl", "Shift", "Super", "K"}},
        {KeyCombo(Key::f5, ModifierFlags{ModifierFlags::option}), {"Alt", "F5"}},
        {KeyCombo(Key::f12, ModifierFlags{}), {"F12"}},
        {KeyCombo(Key::return_, ModifierFlags{ModifierFlags::control}), {"Ctrl", "Return"}},
        {KeyCombo(Key::volumeUp, ModifierFlags{}), {"Volume Up"}},
        {std::nullopt, {"shortcut"}},
    };
    for (const auto& c : cases) {
        state->session().updateShortcut(c.combo); // what Save on the Shortcut page does
        EXPECT_EQ(stopBadges(panel), c.badges);
    }
}

TEST_F(RecordingPanelTest, ADesktopThemeChangeRecoloursThePanelAndItsWaves)
{
    // The palette is application-wide, so the original is kept and restored at the end; otherwise
    // later tests would run with the dark one.
    const QPalette before = QApplication::palette();
    QPalette light = before;
    light.setColor(QPalette::Window, QColor(246, 246, 246));
    light.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(light);
    RecordingPanel panel(state->session(), state->settings(), actions);
    panel.show();
    const auto waves = panel.findChildren<WaveformView*>();
    ASSERT_EQ(waves.size(), 2);
    // The wave bars take the palette's window-text colour.
    EXPECT_EQ(waves[0]->barColor(), QColor(Qt::black));
    QLabel* stopText = nullptr;
    for (QLabel* label : panel.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("Stop Recording"))
            stopText = label;
    ASSERT_TRUE(stopText);
    // Samples the rendered panel at its horizontal middle, 4 pixels below the top edge, which is
    // card background rather than text.
    const auto middleOfCard = [&panel] { return panel.grab().toImage().pixelColor(panel.width() / 2, 4); };
    EXPECT_GT(middleOfCard().lightness(), 200);

    // The desktop switches to dark while Quillsay runs.
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    QApplication::setPalette(dark);
    // Lets the palette change reach the panel and its children before they are checked.
    QCoreApplication::processEvents();
    for (const WaveformView* wave : waves)
        EXPECT_EQ(wave->barColor(), QColor(235, 235, 235));
    EXPECT_GT(stopText->palette().color(QPalette::WindowText).lightness(), 128) << "secondary text turns light";
    EXPECT_LT(middleOfCard().lightness(), 80) << "the card turns dark";
    QApplication::setPalette(before);
}

// The controller's window is an always-on-top, frameless panel that is shown without taking focus.
// The first show of a recording clears `isFirstTimeShowingForCurrentRecording`, and hiding sets it
// again.
TEST_F(RecordingPanelTest, ControllerWindowNeverTakesFocusAndForgetsDragsForANewRecording)
{
    RecordingPanelController controller(state->session(), state->settings(), actions);
    state->session().setIsRecording(true);
    controller.showPanel();
    RecordingPanel* window = controller.window();
    ASSERT_TRUE(window);
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(controller.isFirstTimeShowingForCurrentRecording());

    const QRect placed = window->geometry();
    // Moving the window is enough for the controller to record that the user moved it.
    window->move(placed.topLeft() + QPoint(100, 200)); // the user drags it
    EXPECT_TRUE(controller.hasUserMovedPanel());

    controller.hidePanel();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(controller.isFirstTimeShowingForCurrentRecording());
    // The next show forgets the drag and puts the panel back where it was first placed.
    controller.showPanel();
    EXPECT_FALSE(controller.hasUserMovedPanel());
    EXPECT_EQ(window->geometry().topLeft(), placed.topLeft()) << "back at the top centre";
}

// The panel holds two waveform views and only one of them runs while shown. Hiding the panel stops
// both, so no animation timer runs in the background.
TEST_F(RecordingPanelTest, WaveformsTickOnlyWhileShown)
{
    RecordingPanelController controller(state->session(), state->settings(), actions);
    state->session().setIsRecording(true);
    controller.showPanel();
    auto waves = controller.window()->findChildren<WaveformView*>();
    ASSERT_EQ(waves.size(), 2);
    const auto animating = [&waves] {
        int count = 0;
        for (auto* wave : waves)
            count += wave->isAnimating() ? 1 : 0;
        return count;
    };
    EXPECT_EQ(animating(), 1) << "only the visible configuration runs";
    controller.hidePanel();
    EXPECT_EQ(animating(), 0) << "a hidden panel runs no timer";
}

} // namespace
} // namespace quillsay
