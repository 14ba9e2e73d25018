// The stored shortcut, the hot key on AppState and its action.

#include "state/AppState.h"

#include "platform/MemoryDefaults.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/RecordingFakes.h"

#include <gtest/gtest.h>

#include <memory>

namespace quillsay {
namespace {

using namespace quillsay::testing;

class ShortcutSettingsTest : public ::testing::Test, protected AppStateHarness {
protected:
    void SetUp() override { HotKeysController::shared().setRegistrar(&registrar); }
    void TearDown() override
    {
        state.reset();
        HotKeysController::shared().setRegistrar(nullptr);
    }

    AppState& start()
    {
        AppStateCollaborators c = collaborators();
        state = std::make_unique<AppState>(c);
        return *state;
    }

    FakeHotKeyRegistrar registrar;
    std::unique_ptr<AppState> state;
};

TEST_F(ShortcutSettingsTest, StoredEntriesOrOptionSpace)
{
    struct Case {
        const char* name;
        std::optional<DefaultsValue> keyCode;
        std::optional<DefaultsValue> modifiers;
        std::uint32_t expectedCode;
        std::uint32_t expectedCarbon;
    };
    const Case cases[] = {
        {"empty store", std::nullopt, std::nullopt, 49, 0x800},
        {"shift-command A", DefaultsValue(std::int64_t(0)), DefaultsValue(std::int64_t(0x120000)), 0, 0x300},
        {"stored F5 with control", DefaultsValue(std::int64_t(96)), DefaultsValue(std::int64_t(0x40000)), 96, 0x1000},
        {"unknown code", DefaultsValue(std::int64_t(10)), DefaultsValue(std::int64_t(0x80000)), 49, 0x800},
        {"code above the table", DefaultsValue(std::int64_t(300)), DefaultsValue(std::int64_t(0)), 49, 0x800},
        {"negative code", DefaultsValue(std::int64_t(-1)), DefaultsValue(std::int64_t(0)), 49, 0x800},
        {"code as a string", DefaultsValue(QStringLiteral("0")), DefaultsValue(std::int64_t(0)), 49, 0x800},
        {"modifiers as a real", DefaultsValue(std::int64_t(0)), DefaultsValue(1.5), 49, 0x800},
        {"modifiers missing", DefaultsValue(std::int64_t(0)), std::nullopt, 49, 0x800},
        {"negative modifiers", DefaultsValue(std::int64_t(0)), DefaultsValue(std::int64_t(-5)), 49, 0x800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.remove(settingsKey::shortcutKeyCode);
        defaults.remove(settingsKey::shortcutModifiers);
        if (c.keyCode)
            defaults.setValue(settingsKey::shortcutKeyCode, *c.keyCode);
        if (c.modifiers)
            defaults.setValue(settingsKey::shortcutModifiers, *c.modifiers);
        start();
        ASSERT_TRUE(state->hotKey());
        EXPECT_EQ(state->hotKey()->keyCombo(), KeyCombo(c.expectedCode, c.expectedCarbon));
        ASSERT_EQ(registrar.registered.size(), 1u) << "only the current hot key is registered";
        // Saved back at once, as platform flag values.
        EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), std::int64_t(c.expectedCode));
        EXPECT_EQ(defaults.integer(settingsKey::shortcutModifiers),
                  std::int64_t(modifierFlagsFromCarbon(c.expectedCarbon).rawValue));
        state.reset();
        EXPECT_TRUE(registrar.registered.empty());
    }
    EXPECT_FALSE(analytics.events.contains("App Shortcut Changed")) << "loading is not a change";
}

TEST_F(ShortcutSettingsTest, FirstStartSavesOptionSpace)
{
    start();
    EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), 49);
    EXPECT_EQ(defaults.integer(settingsKey::shortcutModifiers), 524288);
    EXPECT_EQ(state->hotKey()->keyCombo().description(), QString::fromUtf8("⌥␣"));
}

TEST_F(ShortcutSettingsTest, PressingTheShortcutTogglesRecording)
{
    start(); // signed out: the toggle opens the account page
    presenter.pages.clear();
    EXPECT_EQ(registrar.press(49, 0x800), HotKeyRegistrar::handled);
    ASSERT_EQ(presenter.pages.size(), 1u);
    EXPECT_EQ(presenter.pages[0], SettingsPage::account);
    // The release belongs to the shortcut too (it ends a hold-to-talk dictation); here it
    // changes nothing.
    EXPECT_EQ(registrar.press(49, 0x800, HotKeyRegistrar::releasedKind), HotKeyRegistrar::handled);
    EXPECT_EQ(presenter.pages.size(), 1u);

    // While a new shortcut is recorded the hot key stays registered but does nothing.
    state->setIsRecordingNewShortcut(true);
    EXPECT_EQ(registrar.registered.size(), 1u);
    EXPECT_EQ(registrar.press(49, 0x800), HotKeyRegistrar::notHandled);
    state->setIsRecordingNewShortcut(false);
    EXPECT_EQ(registrar.press(49, 0x800), HotKeyRegistrar::handled);
    EXPECT_EQ(presenter.pages.size(), 2u);
}

TEST_F(ShortcutSettingsTest, KeyReboundInTheDesktopIsAShortcutChange)
{
    registrar.desktopTrigger = QStringLiteral("Alt+Space");
    start();
    const qsizetype before = analytics.events.size();
    int changes = 0;
    QObject::connect(state.get(), &AppState::hotKeyChanged, [&] { ++changes; });

    registrar.rebind(QStringLiteral("Meta+D"));
    ASSERT_EQ(analytics.events.size(), before + 1);
    EXPECT_EQ(analytics.events.last(), "App Shortcut Changed");
    EXPECT_EQ(analytics.lastProperties.value(QStringLiteral("trigger")).toString(), QStringLiteral("Meta+D"));
    EXPECT_EQ(analytics.lastProperties.value(QStringLiteral("holdToTalk")).toBool(), false);
    EXPECT_EQ(changes, 1) << "the tray menu and the panel read the key again";
    EXPECT_EQ(state->hotKey()->displayName(), QStringLiteral("Meta+D"));
    // The stored combination stays as the user saved it in Quillsay.
    EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), 49);
}

TEST_F(ShortcutSettingsTest, UpdateShortcutReplacesAndClears)
{
    start();
    HotKey* previous = state->hotKey();
    QPointer<HotKey> watch(previous);
    state->updateShortcut(KeyCombo(Key::d, ModifierFlags{ModifierFlags::control | ModifierFlags::shift}));
    EXPECT_TRUE(watch.isNull()) << "the previous hot key is released";
    EXPECT_EQ(analytics.events.last(), "App Shortcut Changed");
    EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), 2);
    EXPECT_EQ(defaults.integer(settingsKey::shortcutModifiers), 0x60000);
    ASSERT_EQ(registrar.registered.size(), 1u);
    EXPECT_EQ(registrar.press(49, 0x800), HotKeyRegistrar::notHandled) << "the old combination is gone";
    EXPECT_EQ(registrar.press(2, 0x1200), HotKeyRegistrar::handled);

    // Saving the same combination again keeps it working.
    state->updateShortcut(KeyCombo(Key::d, ModifierFlags{ModifierFlags::control | ModifierFlags::shift}));
    EXPECT_EQ(registrar.press(2, 0x1200), HotKeyRegistrar::handled);

    // A cleared combination unregisters and removes both entries; the next start uses Option-Space.
    state->updateShortcut(std::nullopt);
    EXPECT_FALSE(state->hotKey());
    EXPECT_TRUE(registrar.registered.empty());
    EXPECT_FALSE(defaults.contains(settingsKey::shortcutKeyCode));
    EXPECT_FALSE(defaults.contains(settingsKey::shortcutModifiers));
    state.reset();
    start();
    EXPECT_EQ(state->hotKey()->keyCombo(), KeyCombo(49, 0x800));
}

TEST_F(ShortcutSettingsTest, TakenCombinationIsPublishedOnTheHotKey)
{
    registrar.taken.insert({49, 0x800});
    start();
    ASSERT_TRUE(state->hotKey());
    EXPECT_TRUE(state->hotKey()->isTakenByAnotherApplication());
    EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), 49) << "the choice is kept; only the grab failed";
    state->updateShortcut(KeyCombo(Key::space, ModifierFlags{ModifierFlags::control}));
    EXPECT_FALSE(state->hotKey()->isTakenByAnotherApplication());
}

} // namespace
} // namespace quillsay
