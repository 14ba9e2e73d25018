// The shortcut page and its recorder driven by key presses, offscreen, with a registrar that can
// say a combination is taken.

#include "SettingsViewTestSupport.h"
#include "support/RecordingFakes.h"

#include "hotkey/HotKey.h"
#include "views/PermissionsPage.h"
#include "views/ShortcutPage.h"
#include "views/SettingsStyle.h"
#include "state/Account.h"
#include "state/DictationSession.h"
#include "state/Permissions.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// Drives the shortcut settings page offscreen with simulated clicks and key presses, then checks
// three things: what the recorder shows, what the session holds and what the fake registrar
// reports. Each test gets a fresh signed-in harness wired to the fake registrar, plus a shown page
// built over that harness's session. The tests cover recording and cancelling, saving by button or
// Ctrl+Return, the taken-combination notice, handing the shortcut back when the page or window
// goes away, the hold-to-talk switch, the desktop banner and bound-key label, and the permissions
// page's spelling of the shortcut.
const KeyCombo altSpace(Key::space, ModifierFlags{ModifierFlags::option});

class ShortcutPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registrar field is declared before the harness, so it is built first and destroyed
        // last, outliving the harness that holds its address.
        harness = std::make_unique<SettingsHarness>(&registrar);
        harness->signIn();
        page = std::make_unique<ShortcutPage>(harness->state->session());
        page->resize(400, 300);
        page->show();
        // Key and mouse clicks need an exposed window; failing here stops SetUp before the test
        // body runs.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    void TearDown() override
    {
        // The page is destroyed before the harness, so anything it does on destruction, such as
        // ending a recording, still finds the session alive.
        page.reset();
        harness.reset();
    }

    KeyboardShortcutView* recorder() { return page->recorder(); }
    QPushButton* saveButton() { return page->findChild<QPushButton*>(QStringLiteral("saveShortcutButton")); }
    // Checks that the widget flag, its prompt and the session flag agree after the click. A
    // failing ASSERT here returns only from this helper, so the calling test carries on.
    void startRecording()
    {
        QTest::mouseClick(recorder(), Qt::LeftButton);
        ASSERT_TRUE(recorder()->isRecording());
        ASSERT_EQ(recorder()->text(), QStringLiteral("Type new shortcut..."));
        ASSERT_TRUE(harness->state->session().isRecordingNewShortcut());
    }

    FakeHotKeyRegistrar registrar;
    std::unique_ptr<SettingsHarness> harness;
    std::unique_ptr<ShortcutPage> page;
};

TEST_F(ShortcutPageTest, TheRecorderTakesAnyKeyWithItsModifiersAndKeepsOrClearsByEscapeAndDelete)
{
    // The session starts with Alt+Space, which is the altSpace combination.
    EXPECT_EQ(recorder()->text(), QStringLiteral("Alt+Space"));
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* shown; // empty: "Click to record"
    } cases[] = {
        {Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, "Ctrl+Alt+K"},
        {Qt::Key_F5, Qt::NoModifier, "F5"},
        {Qt::Key_Backspace, Qt::ShiftModifier, "Shift+Backspace"},
        {Qt::Key_Exclam, Qt::ShiftModifier | Qt::MetaModifier, "Shift+Super+1"},
        {Qt::Key_Backspace, Qt::NoModifier, ""},
    };
    // Each case starts a fresh recording, and one key press ends it. Shift+Backspace is recorded
    // as a combination, but plain Backspace clears it. Shift with Exclam is shown by its unshifted
    // key 1, and Meta is shown as Super.
    for (const auto& c : cases) {
        startRecording();
        QTest::keyClick(recorder(), c.key, c.modifiers);
        EXPECT_FALSE(recorder()->isRecording());
        EXPECT_FALSE(harness->state->session().isRecordingNewShortcut());
        // For the last case, c.shown is "", so *c.shown is the terminating zero and the
        // placeholder is expected.
        const QString shown = *c.shown ? QString::fromUtf8(c.shown) : QStringLiteral("Click to record");
        EXPECT_EQ(recorder()->text(), shown);
        // Even clearing counts as an unsaved change, because nothing here has been saved.
        EXPECT_TRUE(page->hasUnsavedChanges());
    }
    // Escape ends recording and keeps what was there.
    startRecording();
    // The last case cleared the pending value, so keeping it through Escape still shows the
    // placeholder.
    QTest::keyClick(recorder(), Qt::Key_Escape);
    EXPECT_FALSE(recorder()->isRecording());
    EXPECT_EQ(recorder()->text(), QStringLiteral("Click to record"));
    // A second click cancels.
    startRecording();
    QTest::mouseClick(recorder(), Qt::LeftButton);
    EXPECT_FALSE(recorder()->isRecording());
    EXPECT_FALSE(harness->state->session().isRecordingNewShortcut());
    // Nothing is saved until Save.
    ASSERT_TRUE(harness->state->session().hotKey());
    EXPECT_EQ(harness->state->session().hotKey()->keyCombo(), KeyCombo(Key::space, ModifierFlags{ModifierFlags::option}));
}

TEST_F(ShortcutPageTest, SaveOrControlReturnRegistersThePendingCombination)
{
    // With no pending change, the Save button stays hidden.
    EXPECT_FALSE(saveButton()->isVisibleTo(page.get()));
    startRecording();
    QTest::keyClick(recorder(), Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(saveButton()->isVisibleTo(page.get()));
    QTest::mouseClick(saveButton(), Qt::LeftButton);
    EXPECT_FALSE(page->hasUnsavedChanges());
    EXPECT_FALSE(saveButton()->isVisibleTo(page.get()));
    ASSERT_TRUE(harness->state->session().hotKey());
    EXPECT_EQ(harness->state->session().hotKey()->keyCombo(), KeyCombo(Key::j, ModifierFlags{ModifierFlags::control | ModifierFlags::shift}));
    // Saving also writes the combination to the defaults under shortcut.keyCode.
    EXPECT_EQ(harness->defaults.integer(QStringLiteral("shortcut.keyCode")), 38);

    // While recording, Ctrl+Return is a combination to record, not the save command.
    startRecording();
    // This press goes to the recorder while it is recording, so it becomes the pending
    // combination.
    QTest::keyClick(recorder(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(recorder()->text(), QStringLiteral("Ctrl+Return"));
    EXPECT_TRUE(page->hasUnsavedChanges());
    // Recording has ended, so the same chord sent to the page now saves, and what it saves is the
    // Ctrl+Return just recorded.
    QTest::keyClick(page.get(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(page->hasUnsavedChanges());
    EXPECT_EQ(harness->state->session().hotKey()->keyCombo(), KeyCombo(Key::return_, ModifierFlags{ModifierFlags::control}));
}

TEST_F(ShortcutPageTest, AShortcutTakenByAnotherApplicationIsShownUntilAnotherIsSaved)
{
    auto* taken = page->findChild<ToneLabel*>(QStringLiteral("shortcutTaken"));
    EXPECT_FALSE(taken->isVisibleTo(page.get()));
    // Recording does not check the taken list; the notice appears only once save registers the
    // combination with the registrar.
    registrar.taken.insert(QStringLiteral("Alt+Shift+Space"));
    startRecording();
    QTest::keyClick(recorder(), Qt::Key_Space, Qt::AltModifier | Qt::ShiftModifier);
    page->save();
    ASSERT_TRUE(taken->isVisibleTo(page.get()));
    EXPECT_EQ(taken->text(), QStringLiteral("Another application already uses Alt+Shift+Space, so it does nothing in "
                                            "Quillsay. Record a different shortcut and save it."));
    startRecording();
    QTest::keyClick(recorder(), Qt::Key_D, Qt::MetaModifier);
    page->save();
    // Super+D is not in the taken list, so saving it hides the notice.
    EXPECT_FALSE(taken->isVisibleTo(page.get()));
}

TEST_F(ShortcutPageTest, ClosingThePageWhileRecordingGivesTheShortcutItsActionBack)
{
    startRecording();
    // Destroying the page in the middle of recording must clear the session's recording flag.
    page.reset();
    EXPECT_FALSE(harness->state->session().isRecordingNewShortcut());
}

TEST_F(ShortcutPageTest, ClosingTheWindowWhileRecordingGivesTheShortcutBackAtOnce)
{
    // The settings window is closed, not destroyed: its pages stay until it is opened again.
    QWidget window;
    // The empty second argument gives no banner text. The stack window owns the page and deletes
    // it at the end of the test.
    auto* inWindow = new ShortcutPage(harness->state->session(), {}, &window);
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // press reports whether the combination fired its action.
    ASSERT_TRUE(registrar.press(altSpace)) << "Alt+Space has its action before recording";

    QTest::mouseClick(inWindow->recorder(), Qt::LeftButton);
    ASSERT_TRUE(harness->state->session().isRecordingNewShortcut());
    EXPECT_FALSE(registrar.press(altSpace)) << "while recording, the shortcut does nothing";

    // close only hides the window, so the page has to react to the close itself rather than to its
    // destruction.
    window.close();
    EXPECT_FALSE(harness->state->session().isRecordingNewShortcut());
    EXPECT_TRUE(registrar.press(altSpace)) << "the shortcut works again without reopening the window";
    EXPECT_FALSE(inWindow->recorder()->isRecording());
    // The recorder returns to showing the saved combination.
    EXPECT_EQ(inWindow->recorder()->text(), QStringLiteral("Alt+Space"));
}

TEST_F(ShortcutPageTest, TheHoldToTalkSwitchFollowsAndSetsTheSetting)
{
    auto* holdToTalk = page->findChild<QCheckBox*>(QStringLiteral("holdToTalkSwitch"));
    ASSERT_TRUE(holdToTalk);
    EXPECT_FALSE(holdToTalk->isChecked());
    holdToTalk->click();
    EXPECT_TRUE(harness->state->session().holdToTalk());
    // Changed elsewhere (another settings window), the switch follows.
    harness->state->session().setHoldToTalk(false);
    EXPECT_FALSE(holdToTalk->isChecked());
}

TEST_F(ShortcutPageTest, ABannerSaysWhatToBindWhereTheDesktopGivesNoShortcut)
{
    // findChild returns null here, because the banner is only created when the page is given text.
    EXPECT_FALSE(page->findChild<QLabel*>(QStringLiteral("shortcutUnavailableBanner")))
        << "no banner where the shortcut works";
    // The second constructor argument is shown verbatim as the banner.
    ShortcutPage wayland(harness->state->session(), QStringLiteral("bind quillsay --toggle"));
    auto* banner = wayland.findChild<QLabel*>(QStringLiteral("shortcutUnavailableBanner"));
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->text(), QStringLiteral("bind quillsay --toggle"));
}

TEST_F(ShortcutPageTest, TheKeyTheDesktopBoundIsShownAndFollowsTheDesktopsSettings)
{
    auto* bound = page->findChild<ToneLabel*>(QStringLiteral("shortcutBoundByDesktop"));
    ASSERT_TRUE(bound);
    EXPECT_FALSE(bound->isVisibleTo(page.get())) << "where the combination is the key there is nothing to add";

    // A desktop that chooses the key itself (its shortcuts portal) bound another one.
    registrar.desktopTrigger = QStringLiteral("Ctrl+Alt+D");
    // Re-registering Alt+Space makes the registrar report Ctrl+Alt+D as the desktop's key.
    harness->state->session().updateShortcut(altSpace);
    ASSERT_TRUE(bound->isVisibleTo(page.get()));
    EXPECT_TRUE(bound->text().contains(QStringLiteral("Ctrl+Alt+D"))) << qPrintable(bound->text());
    // The permissions page spells out the desktop's key, with spaces around the plus signs, rather
    // than the recorded one.
    PermissionsPage permissions(harness->state->permissions(), harness->state->session(), harness->state->account(), {});
    EXPECT_EQ(permissions.findChildren<ToneLabel*>(QStringLiteral("shortcutText")).constFirst()->text(),
              QStringLiteral("Ctrl + Alt + D"));

    // The user changes it in the desktop's settings: the page follows.
    registrar.rebind(QStringLiteral("Meta+D"));
    // Only the registrar's rebind happened, with no further updateShortcut, yet the label follows
    // it.
    EXPECT_TRUE(bound->text().contains(QStringLiteral("Meta+D"))) << qPrintable(bound->text());
}

TEST_F(ShortcutPageTest, ThePermissionsPageSpellsOutTheRegisteredShortcut)
{
    PermissionsPage permissions(harness->state->permissions(), harness->state->session(), harness->state->account(), {});
    const auto labels = permissions.findChildren<ToneLabel*>(QStringLiteral("shortcutText"));
    // The first label is read before the shortcut is cleared and the second after, since both
    // spell the same shortcut.
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("Alt + Space"));
    // Clearing the shortcut turns the spelled-out text into the placeholder.
    harness->state->session().updateShortcut(std::nullopt);
    EXPECT_EQ(labels[1]->text(), QStringLiteral("No shortcut set"));
}

} // namespace
} // namespace quillsay::testing
