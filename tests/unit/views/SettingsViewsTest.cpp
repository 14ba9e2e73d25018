// The settings pages driven through their widgets, offscreen.

#include "SettingsViewTestSupport.h"

#include "state/DictationStream.h"
#include "views/AccountPage.h"
#include "views/DateFormat.h"
#include "views/GeneralPage.h"
#include "views/HistoryPage.h"
#include "views/LoginView.h"
#include "state/ApplicationModes.h"
#include "views/ModesPage.h"
#include "views/PermissionsPage.h"
#include "views/SettingsStyle.h"
#include "views/SettingsView.h"
#include "support/ScopedEnvironment.h"
#include "state/Account.h"
#include "state/DictationSession.h"
#include "state/History.h"
#include "state/Permissions.h"
#include "state/ServiceConnection.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QToolButton>
#include <QPushButton>
#include <QLabel>
#include <QTest>

#include <QAccessible>
#include <QTableWidget>
#include <QComboBox>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// Used as the end of both the usage period and the subscription period, so the expected date
// strings agree across tests.
constexpr std::int64_t jan5th2027 = 1799150400; // 2027-01-05 12:00 UTC

// The medium date style follows the given locale, and the "C" locale gives the same text as en_US.
TEST(SettingsDates, MediumStylesFollowTheLocale)
{
    EXPECT_EQ(formatMediumDate(jan5th2027, QStringLiteral("en_US")), QStringLiteral("Jan 5, 2027"));
    EXPECT_EQ(formatMediumDate(jan5th2027, QStringLiteral("de_DE")), QStringLiteral("05.01.2027"));
    EXPECT_EQ(formatMediumDate(jan5th2027, QStringLiteral("C")), QStringLiteral("Jan 5, 2027"));
    const QString withTime = formatMediumDateShortTime(jan5th2027, QStringLiteral("en_US"));
    EXPECT_TRUE(withTime.startsWith(QStringLiteral("Jan 5, 2027"))) << withTime.toStdString();
    EXPECT_TRUE(withTime.contains(QStringLiteral("12:00"))) << withTime.toStdString();
}

// The cases pin the unit boundaries. Zero and one word both show 0 minutes, 78000 words still
// shows hours, and 82000 words is the first case in days. Singular forms are used for a count of
// 1.
TEST(TimeSavedView, WholeMinutesHoursOrDays)
{
    const struct {
        std::int64_t words;
        const char* shown;
    } cases[] = {
        {0, "0 minutes"},     {1, "0 minutes"},     {600, "11 minutes"}, {3300, "1 hour"},
        {20000, "6 hours"},   {78000, "23 hours"},  {82000, "1 day"},    {500000, "6 days"},
    };
    SettingsHarness harness;
    harness.signIn();
    AccountPage page(harness.state->account(), harness.state->settings());
    // One page serves every case, so the label must follow changes to the lifetime counter without
    // the page being rebuilt.
    for (const auto& c : cases) {
        harness.state->account().setLifetimeWordsUsed(c.words);
        EXPECT_EQ(labelText(page, QStringLiteral("timeSaved")), QString::fromUtf8(c.shown)) << c.words << " words";
    }
}

// An account page, signed in and with a known period end, shown and sized so that visibility
// checks work and the usage bar has a real width.
class MonthlyUsage : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.signIn();
        harness.state->account().setPeriodEndDate(jan5th2027);
        page = std::make_unique<AccountPage>(harness.state->account(), harness.state->settings());
        page->resize(560, 600);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    // Finds a `ToneLabel` by object name; a missing name gives a null pointer.
    ToneLabel* label(const char* name) { return page->findChild<ToneLabel*>(QString::fromLatin1(name)); }
    UsageBar* bar() { return page->findChild<UsageBar*>(QStringLiteral("usageBar")); }

    SettingsHarness harness;
    std::unique_ptr<AccountPage> page;
};

TEST_F(MonthlyUsage, UnderTheLimitShowsTheShareInTheUsualColours)
{
    harness.state->account().setPeriodWordsUsed(2500);
    harness.state->account().setPeriodWordsLimit(10000);
    EXPECT_EQ(label("usageWords")->text(), QStringLiteral("2500 / 10000 words"));
    EXPECT_EQ(label("usagePercent")->text(), QStringLiteral("25%"));
    EXPECT_EQ(label("usagePercent")->tone(), Tone::primary);
    EXPECT_FALSE(label("quotaExceeded")->isVisible());
    // 2500 of 10000 is 25%, so the filled part is a quarter of the bar, within one pixel.
    EXPECT_NEAR(bar()->filledWidth(), bar()->width() / 4, 1);
    EXPECT_FALSE(bar()->isExceeded());
}

// Reaching the limit exactly already counts as exceeded. The words and percent turn red, the bar
// fills completely, and the quota line names the reset date.
TEST_F(MonthlyUsage, AtTheLimitEverythingTurnsRedWithTheResetDate)
{
    harness.state->account().setPeriodWordsUsed(10000);
    harness.state->account().setPeriodWordsLimit(10000);
    EXPECT_EQ(label("usagePercent")->text(), QStringLiteral("100%"));
    EXPECT_EQ(label("usageWords")->tone(), Tone::red);
    EXPECT_EQ(label("usagePercent")->tone(), Tone::red);
    EXPECT_TRUE(bar()->isExceeded());
    EXPECT_EQ(bar()->filledWidth(), bar()->width());
    ASSERT_TRUE(label("quotaExceeded")->isVisible());
    EXPECT_EQ(label("quotaExceeded")->text(), QStringLiteral("Quota exceeded until Jan 5, 2027"));
}

TEST_F(MonthlyUsage, OverTheLimitTheBarNeverOverflows)
{
    harness.state->account().setPeriodWordsUsed(15000);
    harness.state->account().setPeriodWordsLimit(10000);
    EXPECT_EQ(label("usageWords")->text(), QStringLiteral("15000 / 10000 words"));
    EXPECT_EQ(label("usagePercent")->text(), QStringLiteral("150%"));
    // 150% is shown in the text, but the fill stops at the bar's full width.
    EXPECT_EQ(bar()->filledWidth(), bar()->width());
}

TEST_F(MonthlyUsage, MissingCountersFallBackToTheFreeQuota)
{
    // With no counters set, the page shows 0 words of a 10000-word quota.
    EXPECT_EQ(label("usageWords")->text(), QStringLiteral("0 / 10000 words"));
    EXPECT_EQ(label("usagePercent")->text(), QStringLiteral("0%"));
    // A limit of 0 cannot be divided by: used words count as the whole quota.
    harness.state->account().setPeriodWordsLimit(0);
    harness.state->account().setPeriodWordsUsed(5);
    EXPECT_EQ(label("usagePercent")->text(), QStringLiteral("100%"));
    EXPECT_EQ(bar()->filledWidth(), bar()->width());
}

TEST_F(MonthlyUsage, UpgradeOpensTheAuthenticatedPageAndRefreshTurnsUntilItEnds)
{
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("upgradeButton")), Qt::LeftButton);
    ASSERT_EQ(harness.pages.opened.size(), 1u);
    // The upgrade URL is the harness's web origin plus the access token.
    EXPECT_EQ(harness.pages.opened[0].toString(), QStringLiteral("https://web.example/upgrade?accessToken=token-1"));

    auto* refresh = page->findChild<RefreshButton*>(QStringLiteral("checkSubscriptionButton"));
    ASSERT_TRUE(refresh);
    QTest::mouseClick(refresh, Qt::LeftButton);
    // The refresh goes to a service that is not there; until it has failed the arrow turns.
    EXPECT_TRUE(page->isRefreshing());
    EXPECT_FALSE(refresh->isEnabled());
    // The button is disabled, so this click starts nothing new. The wait ends once the failed
    // request clears the refreshing state, within 10 seconds.
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->isRefreshing(); }, 10000));
    EXPECT_TRUE(refresh->isEnabled());
}

// With a subscription the account page swaps monthly usage for the subscription panel. Cancelling
// at the period end gives a red "Cancels on" line, and otherwise a secondary "Renews on" line.
TEST(SubscriptionPanel, RenewingAndCancellingSubscriptions)
{
    for (bool cancelling : {false, true}) {
        Subscription subscription;
        subscription.price.product.name = "Pro Monthly";
        subscription.currentPeriodEnd = jan5th2027;
        subscription.cancelAtPeriodEnd = cancelling;
        SettingsHarness harness;
        harness.signIn(subscription);
        AccountPage page(harness.state->account(), harness.state->settings());
        EXPECT_TRUE(page.findChild<SubscriptionPanelView*>()->isVisibleTo(&page));
        EXPECT_FALSE(page.findChild<MonthlyUsageView*>()->isVisibleTo(&page));
        EXPECT_EQ(labelText(page, QStringLiteral("planName")), QStringLiteral("Pro Monthly"));
        auto* period = page.findChild<ToneLabel*>(QStringLiteral("subscriptionPeriod"));
        EXPECT_EQ(period->text(), cancelling ? QStringLiteral("Cancels on Jan 5, 2027") : QStringLiteral("Renews on Jan 5, 2027"));
        EXPECT_EQ(period->tone(), cancelling ? Tone::red : Tone::secondary);
        EXPECT_EQ(labelText(page, QStringLiteral("accountEmail")), QStringLiteral("ada@example.org"));
    }
}

TEST(AccountPage, SignOutButtonSignsOut)
{
    SettingsHarness harness;
    harness.signIn();
    AccountPage page(harness.state->account(), harness.state->settings());
    // Signing out clears both the user and the access token.
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("signOutButton")), Qt::LeftButton);
    EXPECT_FALSE(harness.state->account().user());
    EXPECT_FALSE(harness.state->account().accessToken());
}

// The General page has four switches in a fixed order, with start-at-login, sounds and live words
// on by default and screen context off. Each click writes the settings and the stored defaults,
// and setting a value from outside moves the switch to match.
TEST(GeneralPage, SwitchesWriteTheSettingsAndFollowThem)
{
    SettingsHarness harness;
    GeneralPage page(harness.state->settings(), harness.state->service(), harness.state->session().dictationStream(), nullptr);
    const auto toggles = page.findChildren<QCheckBox*>();
    ASSERT_EQ(toggles.size(), 4);
    EXPECT_EQ(toggles[0]->text(), QStringLiteral("Start automatically at login"));
    EXPECT_EQ(toggles[1]->text(), QStringLiteral("Play sounds when recording starts/stops"));
    EXPECT_EQ(toggles[2]->text(), QStringLiteral("Use screen context"));
    EXPECT_EQ(toggles[3]->text(), QStringLiteral("Show words while speaking"));
    EXPECT_TRUE(toggles[0]->isChecked());
    EXPECT_TRUE(toggles[1]->isChecked());
    EXPECT_FALSE(toggles[2]->isChecked());
    EXPECT_TRUE(toggles[3]->isChecked()) << "the words show unless switched off";

    toggles[3]->click();
    // The live-words switch writes to the dictation stream's state, not to `Settings`, as well as
    // to the defaults store.
    EXPECT_FALSE(harness.state->session().dictationStream().showLiveWords());
    EXPECT_EQ(harness.defaults.boolean(settingsKey::showLiveWords), false);
    harness.state->session().dictationStream().setShowLiveWords(true);
    EXPECT_TRUE(toggles[3]->isChecked());

    toggles[1]->click();
    EXPECT_FALSE(harness.state->settings().playSoundEffects());
    EXPECT_EQ(harness.defaults.boolean(settingsKey::playSoundEffects), false);
    toggles[2]->click();
    EXPECT_TRUE(harness.state->settings().useScreenContext());
    toggles[0]->click();
    EXPECT_FALSE(harness.state->settings().startAtLogin());
    // Turning off start-at-login also unregisters the login item once.
    EXPECT_EQ(harness.loginItem.unregistrations, 1);
    harness.state->settings().setPlaySoundEffects(true);
    EXPECT_TRUE(toggles[1]->isChecked());
    EXPECT_EQ(labelText(page, QStringLiteral("versionLabel")), QStringLiteral("Current Version: ") + applicationShortVersion());
    // No updater: the update command waits, disabled.
    EXPECT_FALSE(page.findChild<QPushButton*>(QStringLiteral("checkForUpdatesButton"))->isEnabled());
}

// The mode cards are Standard, note, email and prompt, in that order. A click or the Space key
// selects a card's mode, and a mode set from outside moves the selection.
TEST(ModesPage, ClickingOrPressingACardSelectsItsMode)
{
    SettingsHarness harness;
    ModesPage page(harness.state->settings(), harness.state->applicationModes());
    const auto& cards = page.cards();
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_EQ(cards[0]->accessibleName(), QStringLiteral("Standard"));
    EXPECT_TRUE(cards[0]->isSelected());
    QTest::mouseClick(cards[2], Qt::LeftButton);
    EXPECT_EQ(harness.state->settings().selectedMode(), TalkMode::email);
    EXPECT_TRUE(cards[2]->isSelected());
    EXPECT_FALSE(cards[0]->isSelected());
    // A click on the selected card keeps it selected.
    QTest::mouseClick(cards[2], Qt::LeftButton);
    EXPECT_TRUE(cards[2]->isSelected());
    QTest::keyClick(cards[3], Qt::Key_Space);
    EXPECT_EQ(harness.state->settings().selectedMode(), TalkMode::prompt);
    harness.state->settings().setSelectedMode(TalkMode::note);
    EXPECT_TRUE(cards[1]->isSelected());
    EXPECT_FALSE(cards[3]->isSelected());
}

// The table's edits are in the settings at once: a mode picked, a full stop unticked, a row removed,
// a row added by typing its application; "Restore Defaults" clears the stored table.
TEST(ModesPage, TheApplicationTableStoresEveryEdit)
{
    SettingsHarness harness;
    ModesPage page(harness.state->settings(), harness.state->applicationModes());
    auto* table = page.findChild<QTableWidget*>(QStringLiteral("applicationModesTable"));
    ASSERT_TRUE(table);
    // Decodes the stored rules; a missing key gives an empty byte array, so the decode sees no
    // data.
    const auto stored = [&] {
        return decodeApplicationModeRules(harness.defaults.data(settingsKey::applicationModeRules).value_or(QByteArray()));
    };
    ASSERT_EQ(table->rowCount(), defaultApplicationModeRules().size());
    EXPECT_EQ(table->item(0, 0)->text(), defaultApplicationModeRules().first().application);

    auto* mode = qobject_cast<QComboBox*>(table->cellWidget(0, 1));
    ASSERT_TRUE(mode);
    // Each mode combo stores the mode's name as item data, so it is looked up by "prompt".
    mode->setCurrentIndex(mode->findData(QStringLiteral("prompt")));
    // Column 2 is the check box for the rule's third field; checking it stores true.
    table->item(0, 2)->setCheckState(Qt::Checked);
    ASSERT_FALSE(stored().isEmpty());
    EXPECT_EQ(stored().first(), (ApplicationModeRule{defaultApplicationModeRules().first().application, TalkMode::prompt, true}));

    table->setCurrentCell(1, 0);
    page.findChild<QPushButton*>(QStringLiteral("removeApplicationMode"))->click();
    // Removing row 1 stores one rule fewer, and the default rule that was at index 2 moves up to
    // index 1.
    EXPECT_EQ(stored().size(), defaultApplicationModeRules().size() - 1);
    EXPECT_EQ(stored()[1], defaultApplicationModeRules()[2]);

    page.findChild<QPushButton*>(QStringLiteral("addApplicationMode"))->click();
    // Add puts the new row at the top with the standard mode and the third field true. Typing its
    // application name stores it at once, and `applicationModes` sees it too.
    table->item(0, 0)->setText(QStringLiteral("gedit"));
    EXPECT_EQ(stored().first(), (ApplicationModeRule{QStringLiteral("gedit"), TalkMode::standard, true}));
    EXPECT_EQ(harness.state->applicationModes().rules().first().application, QStringLiteral("gedit"));

    page.findChild<QPushButton*>(QStringLiteral("restoreApplicationModes"))->click();
    // Restore removes the stored key instead of writing the defaults, and the table goes back to
    // the default rows.
    EXPECT_FALSE(harness.defaults.contains(settingsKey::applicationModeRules));
    EXPECT_EQ(table->rowCount(), defaultApplicationModeRules().size());
}

// The key names are joined with " + ", with option shown as Alt and command as Super. No shortcut
// gives a fixed sentence.
TEST(PermissionsShortcutText, SpellsOutTheKeysAsTheKeyboardNamesThem)
{
    EXPECT_EQ(permissionsShortcutText(std::nullopt), QStringLiteral("No shortcut set"));
    const struct {
        KeyCombo combo;
        const char* text;
    } cases[] = {
        {KeyCombo(Key::space, ModifierFlags{ModifierFlags::option}), "Alt + Space"},
        {KeyCombo(Key::a, ModifierFlags{ModifierFlags::shift | ModifierFlags::command}), "Shift + Super + A"},
        {KeyCombo(Key::return_, ModifierFlags{ModifierFlags::control}), "Ctrl + Return"},
        {KeyCombo(Key::f5, ModifierFlags{}), "F5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permissionsShortcutText(c.combo.displayNames()), QString::fromUtf8(c.text));
}

TEST(PermissionsPage, MissingPermissionsAskForAccessAndShowTheHelpLine)
{
    SettingsHarness harness;
    harness.signIn();
    // An undetermined microphone and untrusted accessibility make both rows offer Grant Access,
    // hide the all-set card and show the help link.
    harness.permissions.microphone = PermissionStatus::notDetermined;
    harness.permissions.accessibilityTrusted = false;
    harness.state->permissions().checkPermissions();
    std::vector<PermissionPane> opened;
    SettingsServices services;
    services.openSystemSettings = [&opened](PermissionPane pane) { opened.push_back(pane); };
    PermissionsPage page(harness.state->permissions(), harness.state->session(), harness.state->account(), services);

    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("allSetCard"))->isVisibleTo(&page));
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("permissionsHelpLink"))->isVisibleTo(&page));
    ASSERT_TRUE(page.microphoneRow()->grantButton()->isVisibleTo(&page));
    EXPECT_EQ(page.microphoneRow()->grantButton()->text(), QStringLiteral("Grant Access"));

    // Not determined: the request itself. Granted, the row shows "Authorized".
    page.microphoneRow()->grantButton()->click();
    EXPECT_EQ(harness.permissions.microphoneRequests, 1);
    // The fake grants the microphone later, so the test waits for the status before checking the
    // row.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return harness.state->permissions().microphonePermissionStatus() == PermissionStatus::authorized; }, 5000));
    EXPECT_FALSE(page.microphoneRow()->grantButton()->isVisibleTo(&page));
    EXPECT_EQ(page.microphoneRow()->statusLabel()->text(), QStringLiteral("Authorized"));

    // Denied while the desktop's accessibility is on (something else is missing): the desktop's
    // settings, not a prompt.
    harness.permissions.trustAfterPrompt = false;
    harness.state->permissions().setAccessibilityPermissionStatus(PermissionStatus::denied);
    page.accessibilityRow()->grantButton()->click();
    EXPECT_EQ(opened, std::vector<PermissionPane>{PermissionPane::accessibility});
    EXPECT_EQ(harness.permissions.accessibilityPrompts, 0);

    harness.state->permissions().setAccessibilityPermissionStatus(PermissionStatus::restricted);
    EXPECT_EQ(page.accessibilityRow()->statusLabel()->text(), QStringLiteral("Restricted"));
    harness.state->permissions().setAccessibilityPermissionStatus(PermissionStatus::unknown);
    // Restricted and unknown each have their own status text.
    EXPECT_EQ(page.accessibilityRow()->statusLabel()->text(), QStringLiteral("Unknown"));
}

// When `accessibilitySwitchIsOff` reports true, Grant prompts for access instead of opening the
// desktop's settings, and the row shows Authorized once the fake trusts the app.
TEST(PermissionsPage, AccessibilityIsSwitchedOnFromThePageWhereTheDesktopHasItOff)
{
    SettingsHarness harness;
    harness.signIn();
    harness.permissions.accessibilityTrusted = false;
    harness.state->permissions().checkPermissions();
    ASSERT_EQ(harness.state->permissions().accessibilityPermissionStatus(), PermissionStatus::denied);
    std::vector<PermissionPane> opened;
    bool switchOff = true;
    SettingsServices services;
    services.openSystemSettings = [&opened](PermissionPane pane) { opened.push_back(pane); };
    services.accessibilitySwitchIsOff = [&switchOff] { return switchOff; };
    PermissionsPage page(harness.state->permissions(), harness.state->session(), harness.state->account(), services);

    ASSERT_TRUE(page.accessibilityRow()->grantButton()->isVisibleTo(&page));
    page.accessibilityRow()->grantButton()->click();
    EXPECT_EQ(harness.permissions.accessibilityPrompts, 1) << "asking is what switches it on";
    EXPECT_TRUE(opened.empty()) << "no detour through the desktop's settings";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return harness.state->permissions().accessibilityPermissionStatus() == PermissionStatus::authorized; }, 5000));
    EXPECT_FALSE(page.accessibilityRow()->grantButton()->isVisibleTo(&page));
    EXPECT_EQ(page.accessibilityRow()->statusLabel()->text(), QStringLiteral("Authorized"));
}

TEST(PermissionsPage, AllGrantedShowsHowToDictate)
{
    SettingsHarness harness;
    harness.signIn();
    // The harness's default fake permissions are all granted, so the page shows the all-set card
    // and hides the help link.
    harness.state->permissions().checkPermissions();
    PermissionsPage page(harness.state->permissions(), harness.state->session(), harness.state->account(), {});
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("allSetCard"))->isVisibleTo(&page));
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("permissionsHelpLink"))->isVisibleTo(&page));
    // `visibleTexts` gathers label and button texts, so the expectations cover both.
    const QStringList texts = visibleTexts(page);
    EXPECT_TRUE(texts.contains(QStringLiteral("All Set!")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Quillsay is ready to use:")));
    EXPECT_TRUE(texts.contains(QStringLiteral("1. Click into any text field where you want to dictate")));
    EXPECT_TRUE(texts.contains(QStringLiteral("again when you're done")));
}

TEST(PermissionsPage, RemoteControlIsAskedFromItsOwnRowWhereTheDesktopWantsConsent)
{
    SettingsHarness harness;
    harness.signIn();
    harness.state->permissions().checkPermissions();
    // With empty services there is no remote-control row at all.
    EXPECT_FALSE(PermissionsPage(harness.state->permissions(), harness.state->session(), harness.state->account(), {}).remoteControlRow()) << "only where the keys need consent";

    bool allowed = false;
    int requests = 0;
    std::function<void(bool, const QString&)> answer;
    SettingsServices services;
    services.remoteControlAllowed = [&allowed] { return allowed; };
    // The request keeps the completion callback, so the test decides later whether the desktop
    // allowed it and with what message.
    services.requestRemoteControl = [&](std::function<void(bool, const QString&)> done) {
        ++requests;
        answer = std::move(done);
    };
    PermissionsPage page(harness.state->permissions(), harness.state->session(), harness.state->account(), services);
    ASSERT_TRUE(page.remoteControlRow());
    auto* problem = page.findChild<QLabel*>(QStringLiteral("remoteControlProblem"));
    ASSERT_TRUE(problem);
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("allSetCard"))->isVisibleTo(&page))
        << "the paste cannot work yet";

    // Refused: the reason is shown and the button stays for another try.
    page.remoteControlRow()->grantButton()->click();
    ASSERT_EQ(requests, 1);
    // A refusal shows its message in the problem label and keeps the grant button.
    answer(false, QStringLiteral("The desktop did not allow the keyboard"));
    EXPECT_TRUE(problem->isVisibleTo(&page));
    EXPECT_EQ(problem->text(), QStringLiteral("The desktop did not allow the keyboard"));
    EXPECT_TRUE(page.remoteControlRow()->grantButton()->isVisibleTo(&page));

    // Allowed: authorized, and everything is set.
    page.remoteControlRow()->grantButton()->click();
    ASSERT_EQ(requests, 2);
    // `allowed` is set before the answer, so any check of `remoteControlAllowed` made after it
    // sees consent.
    allowed = true;
    answer(true, QString());
    EXPECT_FALSE(problem->isVisibleTo(&page));
    EXPECT_EQ(page.remoteControlRow()->statusLabel()->text(), QStringLiteral("Authorized"));
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("allSetCard"))->isVisibleTo(&page));
}

// Signed out, the view shows only the sign-in view. Any requested page, at construction or later,
// resolves to Account, and no page-view event is recorded.
TEST(SettingsView, SignedOutEveryPageFallsBackToAccountWithoutAnEvent)
{
    SettingsHarness harness;
    harness.analytics.settingsViews.clear();
    SettingsView view(*harness.state, SettingsPage::history, {});
    EXPECT_FALSE(view.showsSidebar());
    ASSERT_TRUE(view.loginView());
    EXPECT_EQ(view.selectedPage(), SettingsPage::account);
    view.setSelectedPage(SettingsPage::general);
    EXPECT_EQ(view.selectedPage(), SettingsPage::account);
    EXPECT_TRUE(harness.analytics.settingsViews.empty());
}

// Signed in, the sidebar has seven rows 170 pixels wide and opens on the requested page without
// recording anything. Each later change records the page title with its source. That source is
// "missing-permissions" for Permissions while the microphone is denied and "user-nav" otherwise,
// and choosing the page already shown records nothing.
TEST(SettingsView, SidebarChoicesRecordTheirSource)
{
    SettingsHarness harness;
    harness.signIn();
    harness.permissions.microphone = PermissionStatus::denied;
    harness.state->permissions().checkPermissions();
    harness.analytics.settingsViews.clear();
    SettingsView view(*harness.state, SettingsPage::general, {});
    view.resize(600, 500);
    view.show();
    ASSERT_TRUE(view.showsSidebar());
    QListWidget* sidebar = view.sidebar();
    ASSERT_EQ(sidebar->count(), 7);
    QStringList titles;
    for (int row = 0; row < sidebar->count(); ++row)
        titles << sidebar->item(row)->text();
    EXPECT_EQ(titles, (QStringList{"Account", "General", "Modes", "Permissions", "Shortcut", "Dictionary", "History"}));
    EXPECT_EQ(sidebar->width(), 170);
    EXPECT_EQ(sidebar->currentRow(), 1);
    EXPECT_TRUE(qobject_cast<GeneralPage*>(view.currentPage()));
    EXPECT_TRUE(harness.analytics.settingsViews.empty()) << "opening records nothing here; openSettings does";

    // By keyboard: down to Modes, then Permissions while the microphone is missing.
    sidebar->setFocus();
    QTest::keyClick(sidebar, Qt::Key_Down);
    QTest::keyClick(sidebar, Qt::Key_Down);
    EXPECT_TRUE(qobject_cast<PermissionsPage*>(view.currentPage()));
    using View = std::pair<QString, QString>;
    EXPECT_EQ(harness.analytics.settingsViews,
              (std::vector<View>{{"Modes", "user-nav"}, {"Permissions", "missing-permissions"}}));

    harness.permissions.microphone = PermissionStatus::authorized;
    harness.state->permissions().checkPermissions();
    view.setSelectedPage(SettingsPage::dictionary);
    // Going to another page first makes the return to Permissions a real change, so it is
    // recorded, now as "user-nav".
    view.setSelectedPage(SettingsPage::permissions);
    EXPECT_EQ(harness.analytics.settingsViews.back(), (View{"Permissions", "user-nav"}));
    // Choosing the page already shown is no change.
    const auto count = harness.analytics.settingsViews.size();
    view.setSelectedPage(SettingsPage::permissions);
    EXPECT_EQ(harness.analytics.settingsViews.size(), count);
}

// A screen reader selects a sidebar row through the row's own action, which selects it without
// making it the current one: the page follows all the same.
TEST(SettingsView, ARowSelectedByAScreenReaderShowsItsPage)
{
    SettingsHarness harness;
    harness.signIn();
    SettingsView view(*harness.state, SettingsPage::account, {});
    view.resize(600, 500);
    view.show();
    ASSERT_TRUE(view.showsSidebar());
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view.sidebar());
    ASSERT_TRUE(list && list->tableInterface());
    QAccessibleInterface* general = list->tableInterface()->cellAt(1, 0);
    ASSERT_TRUE(general && general->actionInterface());
    ASSERT_EQ(general->text(QAccessible::Name), QStringLiteral("General"));
    // The row's first accessible action selects it, and the view follows with the page and the
    // current row.
    general->actionInterface()->doAction(general->actionInterface()->actionNames().value(0));
    EXPECT_EQ(view.selectedPage(), SettingsPage::general);
    EXPECT_TRUE(qobject_cast<GeneralPage*>(view.currentPage()));
    EXPECT_EQ(view.sidebar()->currentRow(), 1);
}

TEST(SettingsView, SigningOutShowsTheSignInViewAndSigningInTheAccountPage)
{
    SettingsHarness harness;
    harness.signIn();
    SettingsView view(*harness.state, SettingsPage::modes, {});
    ASSERT_TRUE(view.showsSidebar());
    // Signing out removes the sidebar and falls back to Account.
    harness.state->account().signOut();
    EXPECT_FALSE(view.showsSidebar());
    EXPECT_EQ(view.selectedPage(), SettingsPage::account);
    ASSERT_TRUE(view.loginView());
    harness.signIn();
    EXPECT_TRUE(view.showsSidebar());
    EXPECT_EQ(view.sidebar()->currentRow(), 0);
    // After signing in the sidebar is at row 0, and the account page is checked only after pending
    // events have run.
    QCoreApplication::processEvents();
    EXPECT_TRUE(qobject_cast<AccountPage*>(view.currentPage()));
}

// Log In is enabled only while both the email and the password field hold text. The password is
// masked.
TEST(LoginView, TheSignInButtonNeedsBothFields)
{
    SettingsHarness harness;
    LoginView view(harness.state->account(), harness.state->service(), {});
    QPushButton* button = view.signInButton();
    EXPECT_EQ(button->text(), QStringLiteral("Log In"));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(view.emailField()->placeholderText(), QStringLiteral("Enter your email"));
    EXPECT_EQ(view.passwordField()->placeholderText(), QStringLiteral("Enter your password"));
    EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Password);
    QTest::keyClicks(view.emailField(), QStringLiteral("ada@example.org"));
    EXPECT_FALSE(button->isEnabled());
    QTest::keyClicks(view.passwordField(), QStringLiteral("secret"));
    EXPECT_TRUE(button->isEnabled());
    view.emailField()->clear();
    EXPECT_FALSE(button->isEnabled());
}

} // namespace
} // namespace quillsay::testing

namespace quillsay::testing {
namespace {

TEST(ToneLabel, KeepsItsColourInsideAScrollArea)
{
    SettingsHarness harness;
    SettingsView view(*harness.state, SettingsPage::account, {});
    view.resize(600, 500);
    view.show();
    auto* error = view.loginView()->findChild<ToneLabel*>(QStringLiteral("loginError"));
    error->setText(QStringLiteral("x"));
    error->show();
    QCoreApplication::processEvents();
    // The error label's foreground colour must equal the red tone worked out from the view's
    // palette.
    EXPECT_EQ(error->palette().color(error->foregroundRole()), toneColor(Tone::red, view.palette()));
}

} // namespace
} // namespace quillsay::testing

namespace quillsay::testing {
namespace {

// The history page as the settings window makes it: dates in the state's locale, Send Again
// through the state.
std::unique_ptr<HistoryPage> historyPageOf(AppState& state)
{
    return std::make_unique<HistoryPage>(
        state.history(), HistoryPageServices{[&state] { return state.settings().currentLocale(); },
                                             [&state](const HistoryItem& item) { state.session().sendHistoryItemAgain(item); }});
}

TEST(HistoryPage, CountEmptyStateRowsDeleteAndClearWithItsConfirmation)
{
    SettingsHarness harness;
    harness.signIn();
    auto shown = historyPageOf(*harness.state);
    HistoryPage& page = *shown;
    // An empty history shows a count of 0, hides Clear and shows the empty-state texts.
    EXPECT_EQ(labelText(page, QStringLiteral("historyCount")), QStringLiteral("0 recent transcriptions"));
    EXPECT_FALSE(page.findChild<QPushButton*>(QStringLiteral("clearHistoryButton"))->isVisibleTo(&page));
    EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("No history yet")));
    EXPECT_TRUE(visibleTexts(page).contains(QStringLiteral("Successful transcriptions will appear here.")));

    harness.state->history().addToHistory(QStringLiteral("first words"), TalkMode::email);
    QCoreApplication::processEvents();
    // The count uses the singular form for exactly one transcription.
    EXPECT_EQ(labelText(page, QStringLiteral("historyCount")), QStringLiteral("1 recent transcription"));
    harness.state->history().addToHistory(QStringLiteral("second words"), TalkMode::note);
    QCoreApplication::processEvents();
    EXPECT_EQ(labelText(page, QStringLiteral("historyCount")), QStringLiteral("2 recent transcriptions"));
    // Only rows visible under the page are collected, so rows that are not shown are left out.
    QList<HistoryItemRow*> rows;
    for (auto* row : page.findChildren<HistoryItemRow*>())
        if (row->isVisibleTo(&page))
            rows << row;
    ASSERT_EQ(rows.size(), 2);
    // Newest first, each with its mode title and its time in the medium style.
    EXPECT_EQ(labelText(*rows[0], QStringLiteral("historyText")), QStringLiteral("second words"));
    EXPECT_EQ(labelText(*rows[0], QStringLiteral("historyMode")), QStringLiteral("Note"));
    EXPECT_EQ(labelText(*rows[1], QStringLiteral("historyMode")), QStringLiteral("Email"));
    const QString today = formatMediumDate(QDateTime::currentSecsSinceEpoch(), QStringLiteral("en_US"));
    // Only the date part is checked, formatted for today in en_US, since the time of the entry
    // varies.
    EXPECT_TRUE(labelText(*rows[0], QStringLiteral("historyDate")).startsWith(today));

    // Deleting the newest row leaves only the older entry in the history.
    rows[0]->findChild<QToolButton*>(QStringLiteral("historyDeleteButton"))->click();
    QCoreApplication::processEvents();
    ASSERT_EQ(harness.state->history().historyItems().size(), 1);
    EXPECT_EQ(harness.state->history().historyItems()[0].text, QStringLiteral("first words"));

    auto* clear = page.findChild<QPushButton*>(QStringLiteral("clearHistoryButton"));
    // Clear first opens a confirmation; Cancel keeps the items, and only Confirm empties the
    // history.
    clear->click();
    ASSERT_TRUE(page.clearConfirmation());
    EXPECT_EQ(page.clearConfirmation()->text(), QStringLiteral("Clear history?"));
    page.clearConfirmation()->findChild<QPushButton*>(QStringLiteral("cancelClearButton"))->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(harness.state->history().historyItems().size(), 1);
    clear->click();
    ASSERT_TRUE(page.clearConfirmation());
    page.clearConfirmation()->findChild<QPushButton*>(QStringLiteral("confirmClearButton"))->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(harness.state->history().historyItems().isEmpty());
    EXPECT_EQ(labelText(page, QStringLiteral("historyCount")), QStringLiteral("0 recent transcriptions"));
}

// A dictation whose text never came says so and why, and offers Send Again and Delete instead of
// Copy and Insert; Delete takes its recording too.
TEST(HistoryPage, ADictationNotTranscribedOffersSendAgainAndDelete)
{
    QTemporaryDir cache;
    // The cache directory points at a temporary one before the harness is built, so the recording
    // this test writes and expects deleted sits there.
    ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache.path().toUtf8());
    SettingsHarness harness;
    harness.signIn();
    const QString recording = harness.state->session().makeRecordingPath();
    QFile file(recording);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("take");
    file.close();
    // An entry with no text and with `notTranscribed` data, written to the stored defaults and
    // loaded back through `loadHistory`.
    HistoryItem unsent = HistoryItem::make(QString(), QStringLiteral("note"));
    unsent.notTranscribed = UnsentRecording{recording, QStringLiteral("The recording was not transcribed: Connection refused"),
                                            QStringLiteral("Dear [_CURSOR_]"), std::nullopt, QStringLiteral("en_US")};
    harness.defaults.setData(settingsKey::historyItems, encodeHistory({unsent}));
    harness.state->history().loadHistory();
    ASSERT_EQ(harness.state->history().historyItems().size(), 1);

    auto shown = historyPageOf(*harness.state);
    HistoryPage& page = *shown;
    QList<HistoryItemRow*> rows;
    for (auto* row : page.findChildren<HistoryItemRow*>())
        if (row->isVisibleTo(&page))
            rows << row;
    ASSERT_EQ(rows.size(), 1);
    // Such a row shows "Not transcribed" with the failure reason, offers Send Again, and has no
    // Copy or Insert buttons.
    EXPECT_EQ(labelText(*rows[0], QStringLiteral("historyNotTranscribed")), QStringLiteral("Not transcribed"));
    EXPECT_TRUE(labelText(*rows[0], QStringLiteral("historyReason")).contains(QLatin1String("Connection refused")));
    EXPECT_TRUE(rows[0]->findChild<QToolButton*>(QStringLiteral("historySendAgainButton")));
    EXPECT_FALSE(rows[0]->findChild<QToolButton*>(QStringLiteral("historyCopyButton")));
    EXPECT_FALSE(rows[0]->findChild<QToolButton*>(QStringLiteral("historyInsertButton")));

    rows[0]->findChild<QToolButton*>(QStringLiteral("historyDeleteButton"))->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(harness.state->history().historyItems().isEmpty());
    // Deleting the entry also removes its recording file.
    EXPECT_FALSE(QFileInfo::exists(recording));
}

} // namespace
} // namespace quillsay::testing
