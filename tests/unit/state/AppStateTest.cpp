/*
 * Tests how AppState loads stored settings and account data at start and falls back to defaults
 * when a stored value has the wrong type, without writing anything back. It also covers how each
 * assignment is stored under its key and type, how the token stays in the secret store, and which
 * settings page a start opens. The fixture swaps the harness store for CountingDefaults, so
 * loading can be shown to write nothing while tests seed values straight into its inner store. A
 * last test checks the TalkMode raw-value mapping on its own.
 */
#include "state/Account.h"
#include "state/AppState.h"
#include "state/Permissions.h"
#include "state/Settings.h"
#include "state/SettingsKeys.h"

#include "platform/MemoryDefaults.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// A user record with id 7, used to seed the store and to compare what loads back.
UserResponse sampleUser()
{
    return UserResponse{7, "ada@example.com", {"user"}, std::nullopt};
}

// Counts writes, so tests can tell that loading wrote nothing back. The shortcut is the exception:
// the hot key set during creation is saved back at once, so its keys are not counted.
class CountingDefaults final : public SettingsStore {
public:
    // Reads pass straight to the inner store and are never counted.
    std::optional<DefaultsValue> value(const QString& key) const override { return inner.value(key); }
    // Removing a key counts as a write, under the same shortcut exception as stores.
    void remove(const QString& key) override
    {
        if (!key.startsWith(QLatin1String("shortcut.")))
            ++writes;
        inner.remove(key);
    }
    // Tests seed this directly, so setting up the store adds nothing to writes.
    MemoryDefaults inner;
    int writes = 0;

private:
    // Every store made through this object, except shortcut keys, adds to writes before it reaches
    // inner.
    void storeValue(const QString& key, const DefaultsValue& value) override
    {
        if (!key.startsWith(QLatin1String("shortcut.")))
            ++writes;
        inner.setValue(key, value);
    }
};

class AppStateTest : public ::testing::Test, protected AppStateHarness {
protected:
    std::unique_ptr<AppState> start()
    {
        AppStateCollaborators c = collaborators();
        // Only the store is replaced; the other collaborators stay the harness's fakes.
        c.defaults = &defaults;
        return std::make_unique<AppState>(c);
    }

    // Counts the writes; takes the place of the harness's store.
    CountingDefaults defaults;
};

// With nothing stored, sounds are on, screen context is off, the mode is standard and start at
// login is on, so the item is registered once. A signed-out start opens the Account page and
// records its view as "unauthenticated".
TEST_F(AppStateTest, FirstStartWithEmptyStore)
{
    auto state = start();
    EXPECT_TRUE(state->settings().playSoundEffects());
    EXPECT_FALSE(state->settings().useScreenContext());
    EXPECT_EQ(state->settings().selectedMode(), TalkMode::standard);
    EXPECT_TRUE(state->settings().startAtLogin());
    EXPECT_FALSE(state->account().accessToken());
    EXPECT_FALSE(state->account().user());
    EXPECT_FALSE(state->account().periodWordsUsed());
    EXPECT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::authorized);
    EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::authorized);
    EXPECT_EQ(loginItem.registrations, 1);
    ASSERT_EQ(presenter.pages.size(), 1u);
    EXPECT_EQ(presenter.pages[0], SettingsPage::account);
    ASSERT_FALSE(analytics.events.isEmpty());
    EXPECT_EQ(analytics.events.first(), "App Init");
    ASSERT_EQ(analytics.settingsViews.size(), 1u);
    EXPECT_EQ(analytics.settingsViews[0], std::make_pair(QStringLiteral("Account"), QStringLiteral("unauthenticated")));
    EXPECT_EQ(defaults.writes, 0) << "loading must not write anything back";
}

// Each case stores one value that cannot be read as its setting. Examples are "Email" for a
// case-sensitive mode, an integer or string for a boolean, a double for a word count, and user
// data with a string id or stored as a string instead of data. The literal "null" user reads as no
// user.
TEST_F(AppStateTest, StoredValuesOfTheWrongTypeFallBackToDefaults)
{
    struct Case {
        QString key;
        DefaultsValue stored;
        std::function<bool(const AppState&)> holdsDefault;
    };
    const std::vector<Case> cases = {
        {settingsKey::selectedMode, QStringLiteral("Email"), [](const AppState& s) { return s.settings().selectedMode() == TalkMode::standard; }},
        {settingsKey::selectedMode, QStringLiteral("dictation"), [](const AppState& s) { return s.settings().selectedMode() == TalkMode::standard; }},
        {settingsKey::selectedMode, std::int64_t{2}, [](const AppState& s) { return s.settings().selectedMode() == TalkMode::standard; }},
        {settingsKey::playSoundEffects, QStringLiteral("false"), [](const AppState& s) { return s.settings().playSoundEffects(); }},
        {settingsKey::playSoundEffects, std::int64_t{0}, [](const AppState& s) { return s.settings().playSoundEffects(); }},
        {settingsKey::useScreenContext, QStringLiteral("true"), [](const AppState& s) { return !s.settings().useScreenContext(); }},
        {settingsKey::startAtLogin, 0.0, [](const AppState& s) { return s.settings().startAtLogin(); }},
        {settingsKey::periodWordsUsed, 12.0, [](const AppState& s) { return !s.account().periodWordsUsed(); }},
        {settingsKey::periodEndDate, QStringLiteral("1700000000"), [](const AppState& s) { return !s.account().periodEndDate(); }},
        {settingsKey::userData, QByteArrayLiteral("{\"id\":\"7\",\"email\":\"a\",\"roles\":[]}"), [](const AppState& s) { return !s.account().user(); }},
        {settingsKey::userData, QStringLiteral("{\"id\":7,\"email\":\"a\",\"roles\":[]}"), [](const AppState& s) { return !s.account().user(); }},
        {settingsKey::userData, QByteArrayLiteral("null"), [](const AppState& s) { return !s.account().user(); }},
    };
    for (const auto& c : cases) {
        // A fresh store per case keeps one bad value from affecting the next case.
        CountingDefaults store;
        store.inner.setValue(c.key, c.stored);
        AppStateCollaborators wiring = collaborators();
        wiring.defaults = &store;
        AppState state(wiring);
        EXPECT_TRUE(c.holdsDefault(state)) << qPrintable(c.key);
        EXPECT_EQ(store.writes, 0) << qPrintable(c.key);
        EXPECT_TRUE(store.inner.contains(c.key)) << "a value that does not read stays until the next write";
    }
}

TEST_F(AppStateTest, StoredValuesOfTheRightTypeLoad)
{
    defaults.inner.setString(settingsKey::selectedMode, QStringLiteral("email"));
    defaults.inner.setBoolean(settingsKey::playSoundEffects, false);
    defaults.inner.setBoolean(settingsKey::useScreenContext, true);
    defaults.inner.setBoolean(settingsKey::startAtLogin, false);
    defaults.inner.setInteger(settingsKey::periodWordsUsed, 0);
    // This value does not fit in 32 bits, so it checks that the full 64-bit integer is kept.
    defaults.inner.setInteger(settingsKey::lifetimeWordsUsed, 123456789012LL);
    defaults.inner.setData(settingsKey::userData, QByteArray::fromStdString(encodeRecord(sampleUser())));
    secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    // The login item is enabled while the stored choice is off, so the start must unregister once
    // and not register.
    loginItem.current = LoginItem::Status::enabled;

    auto state = start();
    EXPECT_EQ(state->settings().selectedMode(), TalkMode::email);
    EXPECT_FALSE(state->settings().playSoundEffects());
    EXPECT_TRUE(state->settings().useScreenContext());
    EXPECT_FALSE(state->settings().startAtLogin());
    EXPECT_EQ(state->account().periodWordsUsed(), 0);
    EXPECT_EQ(state->account().lifetimeWordsUsed(), 123456789012LL);
    EXPECT_EQ(state->account().user(), sampleUser());
    EXPECT_EQ(state->account().accessToken(), QStringLiteral("tok"));
    // Loading a stored user identifies it to analytics by its id.
    EXPECT_EQ(analytics.identified, std::vector<std::int64_t>{7});

    // Loading sends no setting-changed event and applies launch at login exactly once.
    EXPECT_TRUE(analytics.settingChanges.empty());
    EXPECT_EQ(loginItem.unregistrations, 1);
    EXPECT_EQ(loginItem.registrations, 0);
    EXPECT_EQ(defaults.writes, 0);
}

// A signed-in start opens no settings window when both permissions are granted, and the
// permissions page with view source "missing-permissions" when one is not.
TEST_F(AppStateTest, SignedInStartOpensThePermissionsPageOnlyWhenOneIsMissing)
{
    defaults.inner.setData(settingsKey::userData, QByteArray::fromStdString(encodeRecord(sampleUser())));
    secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    auto state = start();
    EXPECT_EQ(state->permissions().microphonePermissionStatus(), PermissionStatus::authorized);
    EXPECT_EQ(state->permissions().accessibilityPermissionStatus(), PermissionStatus::authorized);
    EXPECT_TRUE(presenter.pages.empty()) << "both granted: no settings window at start";

    permissions.accessibilityTrusted = false;
    // The new state is built before the old one is released, and pages is still empty from the
    // first start.
    state = start();
    ASSERT_EQ(presenter.pages.size(), 1u);
    EXPECT_EQ(presenter.pages[0], SettingsPage::permissions);
    EXPECT_EQ(analytics.settingsViews.at(0).second, "missing-permissions");
}

TEST_F(AppStateTest, StoredTokenWithoutReadableUserOpensTheAccountPage)
{
    // A permission is missing, so the start asks for the permissions page; without a user the
    // window still opens on the account page.
    permissions.microphone = PermissionStatus::denied;
    secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    // Unreadable user data leaves the account without a user while the token still loads.
    defaults.inner.setData(settingsKey::userData, QByteArrayLiteral("{broken"));
    auto state = start();
    EXPECT_EQ(state->account().accessToken(), QStringLiteral("tok"));
    ASSERT_EQ(presenter.pages.size(), 1u);
    EXPECT_EQ(presenter.pages[0], SettingsPage::account);
}

// Each assignment writes its own key with its own type and emits its changed signal. Only the
// sound-effects and screen-context changes appear in the setting-change events.
TEST_F(AppStateTest, AssignmentsStoreWithTheirKeysAndTypes)
{
    auto state = start();
    QSignalSpy modeSpy(&state->settings(), &Settings::selectedModeChanged);
    QSignalSpy wordsSpy(&state->account(), &Account::periodWordsUsedChanged);

    state->settings().setSelectedMode(TalkMode::prompt);
    EXPECT_EQ(defaults.inner.string(settingsKey::selectedMode), QStringLiteral("prompt"));
    EXPECT_EQ(modeSpy.count(), 1);

    // Zero is stored as an integer, while nullopt removes the key; both emit the signal, so the
    // spy reaches 2.
    state->account().setPeriodWordsUsed(0);
    EXPECT_EQ(defaults.inner.integer(settingsKey::periodWordsUsed), 0);
    state->account().setPeriodWordsUsed(std::nullopt);
    EXPECT_FALSE(defaults.inner.contains(settingsKey::periodWordsUsed));
    EXPECT_EQ(wordsSpy.count(), 2);

    state->settings().setStartAtLogin(false);
    EXPECT_EQ(defaults.inner.boolean(settingsKey::startAtLogin), false);
    // The first start registered the item, so turning the setting off unregisters it once.
    EXPECT_EQ(loginItem.unregistrations, 1);

    state->settings().setPlaySoundEffects(false);
    state->settings().setUseScreenContext(true);
    EXPECT_EQ(analytics.settingChanges,
              (std::vector<std::pair<QString, bool>>{{"sound_effects", false}, {"screen_context", true}}));
    EXPECT_EQ(defaults.inner.boolean(settingsKey::playSoundEffects), false);
}

TEST_F(AppStateTest, TokenLivesInTheSecretStoreOnly)
{
    auto state = start();
    QSignalSpy spy(&state->account(), &Account::accessTokenChanged);
    state->account().setAccessToken(QStringLiteral("secret-token"));
    EXPECT_EQ(secrets.read(settingsKey::accessToken), QStringLiteral("secret-token"));
    EXPECT_FALSE(defaults.inner.contains(settingsKey::accessToken));
    // section('?', 1) takes the text after "?", which is the access token query added to the URL.
    EXPECT_EQ(state->account().authenticatedWebURL(QStringLiteral("/upgrade")).section('?', 1), "accessToken=secret-token");

    state->account().setAccessToken(std::nullopt);
    EXPECT_FALSE(secrets.read(settingsKey::accessToken));
    // With no token the URL has no query at all.
    EXPECT_FALSE(state->account().authenticatedWebURL(QStringLiteral("/upgrade")).contains('?'));
    EXPECT_EQ(spy.count(), 2);
}

// Clearing the user stores the literal "null" rather than removing the key, and a later start
// reads that as no user.
TEST_F(AppStateTest, SigningOutWritesNullThenTheUserReadsBackAbsent)
{
    auto state = start();
    state->account().setUser(sampleUser());
    EXPECT_EQ(decodeRecord<UserResponse>(defaults.inner.data(settingsKey::userData)->toStdString()).value(), sampleUser());
    state->account().setUser(std::nullopt);
    EXPECT_EQ(defaults.inner.data(settingsKey::userData), QByteArrayLiteral("null"));
    // A second AppState built over the same store shows what the next launch would read.
    EXPECT_FALSE(start()->account().user());
}

// The entitlement is encoded into the store, but a new start does not load it, so it reads back
// absent.
TEST_F(AppStateTest, EntitlementIsStoredButNotReadBack)
{
    DriftnoteEntitlement entitlement;
    entitlement.eligible = true;
    entitlement.planName = "Plus";
    start()->account().setDriftnoteEntitlement(entitlement);
    ASSERT_TRUE(defaults.inner.data(settingsKey::driftnoteEntitlement));
    EXPECT_EQ(decodeRecord<DriftnoteEntitlement>(defaults.inner.data(settingsKey::driftnoteEntitlement)->toStdString()).value(),
              entitlement);
    EXPECT_FALSE(start()->account().driftnoteEntitlement());
}

// While signed out, any requested page becomes the account page. Once a user is set, the requested
// History page opens, and its view is recorded with source "user-click".
TEST_F(AppStateTest, OpenSettingsForcesTheAccountPageWhileSignedOut)
{
    auto state = start();
    presenter.pages.clear();
    state->openSettings(SettingsPage::history);
    state->account().setUser(sampleUser());
    state->openSettings(SettingsPage::history);
    EXPECT_EQ(presenter.pages, (std::vector<SettingsPage>{SettingsPage::account, SettingsPage::history}));
    EXPECT_EQ(analytics.settingsViews.back(), std::make_pair(QStringLiteral("History"), QStringLiteral("user-click")));
}

// Every mode round-trips through its raw value. Lookup is case-sensitive, and the empty string
// maps to no mode.
TEST(TalkModeTest, RawValuesAreExactAndCaseSensitive)
{
    for (TalkMode mode : allTalkModes)
        EXPECT_EQ(talkModeFromRawValue(rawValue(mode)), mode);
    EXPECT_FALSE(talkModeFromRawValue(QStringLiteral("Email")));
    EXPECT_FALSE(talkModeFromRawValue(QString()));
    EXPECT_EQ(title(TalkMode::prompt), "Prompt");
    EXPECT_EQ(iconName(TalkMode::note), "note.text");
}

} // namespace
} // namespace quillsay
