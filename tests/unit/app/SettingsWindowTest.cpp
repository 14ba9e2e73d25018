/*
 * Checks that the desktop settings presenter, plugged into AppState through the harness's
 * collaborators, builds a brand-new window for each opening and leaves only one of them visible.
 * The builder lambda records each asked page and returns a label titled with it, so the window's
 * content shows which page it was built for.
 */
#include "app/SettingsWindowController.h"

#include "platform/MemoryDefaults.h"
#include "state/Account.h"
#include "state/AppState.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// Counts shown top-level widgets whose title begins with the settings title; after several
// openings a count of one shows that each earlier window was hidden or closed.
int visibleSettingsWindows()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += widget->isVisible() && widget->windowTitle().startsWith(QStringLiteral("Quillsay Settings")) ? 1 : 0;
    return count;
}

TEST(SettingsWindow, EachOpeningReplacesTheWindowWithAFreshOneOnTheAskedPage)
{
    testing::AppStateHarness harness;
    std::vector<SettingsPage> built;
    DesktopSettingsPresenter presenter(
        [&built](AppState&, SettingsPage page) {
            built.push_back(page);
            return new QLabel(title(page));
        },
        true);
    AppStateCollaborators collaborators = harness.collaborators();
    collaborators.settingsPresenter = &presenter;
    // Signed out, creation opens the account page.
    AppState state(collaborators);
    ASSERT_TRUE(presenter.current());
    QWidget* first = presenter.current()->window();
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Quillsay Settings (Development)"));
    EXPECT_EQ(first->size(), QSize(600, 500));
    EXPECT_EQ(first->minimumSize(), first->maximumSize()) << "not resizable";

    state.account().setUser(UserResponse{});
    state.openSettings(SettingsPage::general);
    state.openSettings(SettingsPage::history);
    EXPECT_EQ(visibleSettingsWindows(), 1);
    // Three builds in order, the first from creation itself: one per opening, with no window
    // reused.
    EXPECT_EQ(built, (std::vector<SettingsPage>{SettingsPage::account, SettingsPage::general, SettingsPage::history}));
    EXPECT_EQ(presenter.current()->window()->findChild<QLabel*>()->text(), QStringLiteral("History"));
}

} // namespace
} // namespace quillsay
