// The stored shortcut, the hot key on AppState and its action.

#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/SettingsKeys.h"

#include "platform/MemoryDefaults.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/RecordingFakes.h"

#include <gtest/gtest.h>

#include <memory>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// Fixture: AppStateHarness provides the collaborators, the fake registrar records what is
// registered, and the HotKeysController built on it is handed to AppState.
class ShortcutSettingsTest : public ::testing::Test, protected AppStateHarness {
protected:
    // Destroys AppState at the end of each test; as the loop below shows, that unregisters its hot
    // key.
    void TearDown() override { state.reset(); }

    // Builds a new AppState that reads the current defaults. Assigning to state builds the new one
    // before the old one is destroyed, so callers reset state first, or two hot keys would be
    // registered at once.
    AppState& start()
    {
        AppStateCollaborators c = collaborators();
        c.hotKeys = &hotKeys;
        state = std::make_unique<AppState>(c);
        return *state;
    }

    FakeHotKeyRegistrar registrar;
    // Declared after registrar, so the pointer it holds is valid when it is built and until it is
    // destroyed.
    HotKeysController hotKeys{&registrar};
    std::unique_ptr<AppState> state;
};

// The settings file keeps the key's stored code and the modifier flags; anything else there
// means Alt+Space.
TEST_F(ShortcutSettingsTest, StoredEntriesOrOptionSpace)
{
    // The fallback combination, used whenever the stored entries cannot be used.
    const KeyCombo altSpace(Key::space, ModifierFlags{ModifierFlags::option});
    struct Case {
        const char* name;
        // An empty optional means the entry is absent from the store.
        std::optional<DefaultsValue> keyCode;
        std::optional<DefaultsValue> modifiers;
        KeyCombo expected;
        // storedCode and storedFlags are what must be written back right after loading.
        std::int64_t storedCode;
        std::int64_t storedFlags;
    };
    // Valid pairs round-trip. A wrong type, a code that is out of range or negative, negative
    // flags, or a missing modifiers entry all give Alt+Space and store 49 and 0x80000. Extra flag
    // bits are not an error: 0x40000|0x10000|0xFF loads as control and is saved back as 0x40000
    // alone.
    const Case cases[] = {
        {"empty store", std::nullopt, std::nullopt, altSpace, 49, 0x80000},
        {"shift-command A", DefaultsValue(std::int64_t(0)), DefaultsValue(std::int64_t(0x120000)),
         KeyCombo(Key::a, ModifierFlags{ModifierFlags::shift | ModifierFlags::command}), 0, 0x120000},
        {"stored F5 with control", DefaultsValue(std::int64_t(96)), DefaultsValue(std::int64_t(0x40000)),
         KeyCombo(Key::f5, ModifierFlags{ModifierFlags::control}), 96, 0x40000},
        {"other flag bits are dropped", DefaultsValue(std::int64_t(96)), DefaultsValue(std::int64_t(0x40000 | 0x10000 | 0xFF)),
         KeyCombo(Key::f5, ModifierFlags{ModifierFlags::control}), 96, 0x40000},
        {"unknown code", DefaultsValue(std::int64_t(10)), DefaultsValue(std::int64_t(0x80000)), altSpace, 49, 0x80000},
        {"code above the table", DefaultsValue(std::int64_t(300)), DefaultsValue(std::int64_t(0)), altSpace, 49, 0x80000},
        {"negative code", DefaultsValue(std::int64_t(-1)), DefaultsValue(std::int64_t(0)), altSpace, 49, 0x80000},
        {"code as a string", DefaultsValue(QStringLiteral("0")), DefaultsValue(std::int64_t(0)), altSpace, 49, 0x80000},
        {"modifiers as a real", DefaultsValue(std::int64_t(0)), DefaultsValue(1.5), altSpace, 49, 0x80000},
        {"modifiers missing", DefaultsValue(std::int64_t(0)), std::nullopt, altSpace, 49, 0x80000},
        {"negative modifiers", DefaultsValue(std::int64_t(0)), DefaultsValue(std::int64_t(-5)), altSpace, 49, 0x80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys are cleared first, so the previous case's saved-back values do not carry over.
        defaults.remove(settingsKey::shortcutKeyCode);
        defaults.remove(settingsKey::shortcutModifiers);
        if (c.keyCode)
            defaults.setValue(settingsKey::shortcutKeyCode, *c.keyCode);
        if (c.modifiers)
            defaults.setValue(settingsKey::shortcutModifiers, *c.modifiers);
        start();
        ASSERT_TRUE(state->session().hotKey());
        EXPECT_EQ(state->session().hotKey()->keyCombo(), c.expected);
        ASSERT_EQ(registrar.registered.size(), 1u) << "only the current hot key is registered";
        // registered maps to the combination; begin()->second is the only entry.
        EXPECT_EQ(registrar.registered.begin()->second, c.expected) << "the registrar gets the same combination";
        // Saved back at once, in the file's format.
        EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), c.storedCode);
        EXPECT_EQ(defaults.integer(settingsKey::shortcutModifiers), c.storedFlags);
        state.reset();
        // Destroying AppState unregisters its hot key.
        EXPECT_TRUE(registrar.registered.empty());
    }
    // Checked once after every case: no load, even a fallback that rewrote the store, counts as a
    // shortcut change.
    EXPECT_FALSE(analytics.events.contains("App Shortcut Changed")) << "loading is not a change";
}

TEST_F(ShortcutSettingsTest, FirstStartSavesOptionSpace)
{
    start();
    EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), 49);
    // 524288 is 0x80000, the same flags value the table stores for Alt+Space.
    EXPECT_EQ(defaults.integer(settingsKey::shortcutModifiers), 524288);
    EXPECT_EQ(state->session().hotKey()->keyCombo().description(), QString::fromUtf8("⌥␣"));
}

TEST_F(ShortcutSettingsTest, PressingTheShortcutTogglesRecording)
{
    start(); // signed out: the toggle opens the account page
    // Drops anything start() itself presented, so only the pages opened by presses are counted.
    presenter.pages.clear();
    const KeyCombo altSpace(Key::space, ModifierFlags{ModifierFlags::option});
    // press returns whether the registered hot key handled it.
    EXPECT_TRUE(registrar.press(altSpace));
    ASSERT_EQ(presenter.pages.size(), 1u);
    EXPECT_EQ(presenter.pages[0], SettingsPage::account);
    // The release belongs to the shortcut too (it ends a hold-to-talk dictation); here it
    // changes nothing.
    EXPECT_TRUE(registrar.press(altSpace, HotKeyRegistrar::Phase::released));
    EXPECT_EQ(presenter.pages.size(), 1u);

    // While a new shortcut is recorded the hot key stays registered but does nothing.
    state->session().setIsRecordingNewShortcut(true);
    EXPECT_EQ(registrar.registered.size(), 1u);
    EXPECT_FALSE(registrar.press(altSpace));
    state->session().setIsRecordingNewShortcut(false);
    EXPECT_TRUE(registrar.press(altSpace));
    EXPECT_EQ(presenter.pages.size(), 2u);
}

TEST_F(ShortcutSettingsTest, KeyReboundInTheDesktopIsAShortcutChange)
{
    // The fake registrar reports this as the trigger the desktop has bound to the shortcut.
    registrar.desktopTrigger = QStringLiteral("Alt+Space");
    start();
    const qsizetype before = analytics.events.size();
    int changes = 0;
    QObject::connect(&state->session(), &DictationSession::hotKeyChanged, [&] { ++changes; });

    // The desktop changes the binding itself. This gives one analytics event carrying the new
    // trigger, one hotKeyChanged signal and a new display name.
    registrar.rebind(QStringLiteral("Meta+D"));
    ASSERT_EQ(analytics.events.size(), before + 1);
    EXPECT_EQ(analytics.events.last(), "App Shortcut Changed");
    EXPECT_EQ(analytics.lastProperties.value(QStringLiteral("trigger")).toString(), QStringLiteral("Meta+D"));
    EXPECT_EQ(analytics.lastProperties.value(QStringLiteral("holdToTalk")).toBool(), false);
    EXPECT_EQ(changes, 1) << "the tray menu and the panel read the key again";
    EXPECT_EQ(state->session().hotKey()->displayName(), QStringLiteral("Meta+D"));
    // The stored combination stays as the user saved it in Quillsay.
    EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), 49);
}

TEST_F(ShortcutSettingsTest, UpdateShortcutReplacesAndClears)
{
    start();
    HotKey* previous = state->session().hotKey();
    // QPointer becomes null when the HotKey object is deleted, which proves the old one was
    // released.
    QPointer<HotKey> watch(previous);
    state->session().updateShortcut(KeyCombo(Key::d, ModifierFlags{ModifierFlags::control | ModifierFlags::shift}));
    EXPECT_TRUE(watch.isNull()) << "the previous hot key is released";
    EXPECT_EQ(analytics.events.last(), "App Shortcut Changed");
    // Control-Shift-D stores code 2 and flags 0x60000, against 0x40000 for control alone in the
    // table above.
    EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), 2);
    EXPECT_EQ(defaults.integer(settingsKey::shortcutModifiers), 0x60000);
    ASSERT_EQ(registrar.registered.size(), 1u);
    const KeyCombo controlShiftD(Key::d, ModifierFlags{ModifierFlags::control | ModifierFlags::shift});
    EXPECT_FALSE(registrar.press(KeyCombo(Key::space, ModifierFlags{ModifierFlags::option}))) << "the old combination is gone";
    EXPECT_TRUE(registrar.press(controlShiftD));

    // Saving the same combination again keeps it working.
    state->session().updateShortcut(KeyCombo(Key::d, ModifierFlags{ModifierFlags::control | ModifierFlags::shift}));
    EXPECT_TRUE(registrar.press(controlShiftD));

    // A cleared combination unregisters and removes both entries; the next start uses Option-Space.
    state->session().updateShortcut(std::nullopt);
    EXPECT_FALSE(state->session().hotKey());
    EXPECT_TRUE(registrar.registered.empty());
    EXPECT_FALSE(defaults.contains(settingsKey::shortcutKeyCode));
    EXPECT_FALSE(defaults.contains(settingsKey::shortcutModifiers));
    state.reset();
    // With both entries gone, this start falls back to Alt+Space.
    start();
    EXPECT_EQ(state->session().hotKey()->keyCombo(), KeyCombo(Key::space, ModifierFlags{ModifierFlags::option}));
}

TEST_F(ShortcutSettingsTest, TakenCombinationIsPublishedOnTheHotKey)
{
    // The registrar refuses any trigger in taken, as if another application held it.
    registrar.taken.insert(QStringLiteral("Alt+Space"));
    start();
    ASSERT_TRUE(state->session().hotKey());
    EXPECT_TRUE(state->session().hotKey()->isTakenByAnotherApplication());
    EXPECT_EQ(defaults.integer(settingsKey::shortcutKeyCode), 49) << "the choice is kept; only the grab failed";
    // Control-Space is not in taken, so it registers and the flag clears.
    state->session().updateShortcut(KeyCombo(Key::space, ModifierFlags{ModifierFlags::control}));
    EXPECT_FALSE(state->session().hotKey()->isTakenByAnotherApplication());
}

} // namespace
} // namespace quillsay
