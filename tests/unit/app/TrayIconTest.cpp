/*
 * Tests the tray icon against a real AppState that the harness fixture starts fresh for each test.
 * The record item's text follows the session's recording flag and shortcut, the mode submenu
 * writes the chosen mode into the harness's memory defaults, and the settings and quit items call
 * the handed-in callback or emit quitRequested. By its use here, the callback pair is {record
 * toggle, open settings}. With the last constructor argument true, the tooltip carries a "(DEV)"
 * suffix.
 */
#include "app/TrayIcon.h"

#include "platform/MemoryDefaults.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/Settings.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// The harness is inherited as protected so tests read its defaults directly.
class TrayIconTest : public ::testing::Test, protected testing::AppStateHarness {
protected:
    TrayIconTest()
    {
        state = start();
    }
    std::unique_ptr<AppState> state;
};

TEST_F(TrayIconTest, RecordItemFollowsTheStateAndShowsTheShortcutAsTheDesktopNamesKeys)
{
    int toggles = 0;
    // Only the record callback is given; triggering the record item must reach it exactly once.
    TrayIcon icon(state->session(), state->settings(), {[&toggles] { ++toggles; }, {}}, false);
    EXPECT_EQ(icon.recordAction()->text(), QStringLiteral("Start Recording\tAlt+Space")) << "the default shortcut";
    state->session().setIsRecording(true);
    EXPECT_EQ(icon.recordAction()->text(), QStringLiteral("Stop Recording\tAlt+Space"));
    // A new shortcut shows at once, and one whose key is a function key stays whole.
    state->session().updateShortcut(KeyCombo(Key::f5, ModifierFlags{ModifierFlags::control | ModifierFlags::command}));
    EXPECT_EQ(icon.recordAction()->text(), QStringLiteral("Stop Recording\tCtrl+Super+F5"));
    state->session().updateShortcut(std::nullopt);
    EXPECT_EQ(icon.recordAction()->text(), QStringLiteral("Stop Recording")) << "no shortcut, no shortcut text";
    icon.recordAction()->trigger();
    EXPECT_EQ(toggles, 1);
}

TEST_F(TrayIconTest, SwitchModeDisablesTheCurrentModeAndStoresTheChoice)
{
    TrayIcon icon(state->session(), state->settings(), {}, false);
    // Four modes in a fixed order; Standard, at index 0, is the mode chosen at start.
    const auto items = icon.modeMenu()->actions();
    ASSERT_EQ(items.size(), 4);
    QStringList titles;
    for (QAction* item : items)
        titles << item->text();
    EXPECT_EQ(titles, (QStringList{"Standard", "Note", "Email", "Prompt"}));
    // The current mode is shown disabled, since choosing it again would change nothing.
    EXPECT_FALSE(items[0]->isEnabled());
    // Choosing Note stores its lowercase key under settings.selectedMode, then the disabled state
    // moves from Standard to Note.
    items[1]->trigger();
    EXPECT_EQ(defaults.string(QStringLiteral("settings.selectedMode")), QStringLiteral("note"));
    EXPECT_FALSE(items[1]->isEnabled());
    EXPECT_TRUE(items[0]->isEnabled());
}

TEST_F(TrayIconTest, SettingsOpensTheSettingsAndQuitAsksToQuit)
{
    int settingsOpened = 0;
    TrayIcon icon(state->session(), state->settings(), {{}, [&settingsOpened] { ++settingsOpened; }}, true);
    bool quit = false;
    QObject::connect(&icon, &TrayIcon::quitRequested, [&quit] { quit = true; });
    // The settings item is found by its object name; Quit is found by position, as the menu's last
    // action.
    QAction* settings = icon.menu()->findChild<QAction*>(QStringLiteral("settingsAction"));
    ASSERT_TRUE(settings);
    settings->trigger();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_FALSE(quit);
    // Quit only emits quitRequested; the settings counter must stay at one.
    icon.menu()->actions().last()->trigger();
    EXPECT_TRUE(quit);
    EXPECT_EQ(settingsOpened, 1) << "Quit opens nothing";
    EXPECT_EQ(icon.trayIcon()->toolTip(), QStringLiteral("Quillsay (DEV)"));
}

} // namespace
} // namespace quillsay
