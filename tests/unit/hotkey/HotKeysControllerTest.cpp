/*
 * Exercises HotKeysController through HotKey objects and a FakeHotKeyRegistrar that records
 * registrations and can simulate presses and desktop rebinding. Constructing a HotKey with a
 * controller boxes it under a numeric id and registers it with the controller's registrar under a
 * fresh name. Presses the fake delivers reach the hot key's key-down or key-up handler, as does
 * handleEvent called with that name. Destroying or pausing a hot key unregisters it, resuming
 * registers it under a new id, and moveToRegistrar carries every unpaused hot key to another
 * registrar. A refused combination or a missing registrar shows up as a registrationFailure value.
 */
#include "hotkey/HotKey.h"

#include "support/RecordingFakes.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

using testing::FakeHotKeyRegistrar;

// Shared combination; its display name is "Alt+Space", which is what the refusal test puts in the
// fake's taken set.
const KeyCombo optionSpace(Key::space, ModifierFlags{ModifierFlags::option});

using Phase = HotKeyRegistrar::Phase;

class HotKeysControllerTest : public ::testing::Test {
protected:
    HotKeysController& controller() { return hotKeys; }

    // Declared before hotKeys because members are built in declaration order and destroyed in
    // reverse, so the registrar whose address the controller holds exists for the controller's
    // whole life.
    FakeHotKeyRegistrar registrar;
    HotKeysController hotKeys{&registrar};
};

TEST_F(HotKeysControllerTest, RegistersUnderNewNamesAndDispatchesPresses)
{
    int downs = 0;
    int ups = 0;
    {
        // Constructing a HotKey with a controller registers it at once: one registration, one
        // entry in the fake holding the combination itself, and the event handler installed.
        HotKey hotKey(&hotKeys, optionSpace, [&] { ++downs; });
        EXPECT_EQ(controller().registrationCount(), 1u);
        ASSERT_EQ(registrar.registered.size(), 1u);
        EXPECT_EQ(registrar.registered.begin()->second, optionSpace) << "the registrar gets the combination itself";
        EXPECT_EQ(registrar.handlerInstalls, 1);

        EXPECT_TRUE(registrar.press(optionSpace));
        EXPECT_EQ(downs, 1);
        // A release with no key-up handler is reported as unhandled (false) even though the
        // combination is registered.
        EXPECT_FALSE(registrar.press(optionSpace, Phase::released)) << "no key-up handler: nothing acts";
        // Handlers are plain members read when an event arrives, so setting one after registration
        // takes effect on the next release without registering again.
        hotKey.keyUpHandler = [&] { ++ups; };
        EXPECT_TRUE(registrar.press(optionSpace, Phase::released));
        EXPECT_EQ(ups, 1);

        // Registering again is a no-op; names are not reused.
        const QString firstName = registrar.registered.begin()->first;
        controller().registerHotKey(hotKey);
        EXPECT_EQ(controller().registrationCount(), 1u);
        // Built without a handler, it still registers, taking the count from 1 to 2.
        HotKey second(&hotKeys, KeyCombo(Key::a, ModifierFlags{ModifierFlags::command}));
        EXPECT_EQ(controller().registrationCount(), 2u);
        ASSERT_EQ(registrar.registered.size(), 2u);
        EXPECT_NE(registrar.registered.rbegin()->first, firstName);
        EXPECT_EQ(registrar.handlerInstalls, 1) << "the handler is installed once";
    }
    // Leaving the block destroys both hot keys, which empties the fake's registrations and the
    // controller's boxes alike.
    EXPECT_TRUE(registrar.registered.empty()) << "destroying a hot key unregisters it";
    EXPECT_TRUE(controller().boxes().empty());
    HotKey third(&hotKeys, optionSpace);
    EXPECT_EQ(third.isTakenByAnotherApplication(), false);
    // Ids keep counting after removals: the two earlier hot keys took ids 1 and 2 and the repeated
    // registerHotKey call took none, so this third one gets 3.
    EXPECT_EQ(controller().boxes().begin()->first, 3u);
}

TEST_F(HotKeysControllerTest, EventsThatAreNotOurs)
{
    int downs = 0;
    HotKey hotKey(&hotKeys, optionSpace, [&] { ++downs; });
    // The box holds the name the registrar was given, and handleEvent finds hot keys by that name.
    const QString name = controller().boxes().begin()->second.name;

    // An event for a name this controller never issued is not handled and calls no handler.
    EXPECT_FALSE(controller().handleEvent(QStringLiteral("someone-else"), Phase::pressed));
    EXPECT_EQ(downs, 0);
    EXPECT_TRUE(controller().handleEvent(name, Phase::pressed));
    EXPECT_EQ(downs, 1);
    // Clearing keyDownHandler leaves the key registered but makes its presses unhandled.
    hotKey.keyDownHandler = {};
    EXPECT_FALSE(controller().handleEvent(name, Phase::pressed)) << "no handler";
}

// Two controllers, as two tests or two windows would have them: neither sees the other's keys.
TEST_F(HotKeysControllerTest, ControllersAreIndependent)
{
    FakeHotKeyRegistrar otherRegistrar;
    HotKeysController other(&otherRegistrar);
    int downs = 0;
    HotKey mine(&hotKeys, optionSpace, [&] { ++downs; });
    // Registered with the other controller and without a handler, so the same combination is held
    // twice, once per fake registrar.
    HotKey theirs(&other, optionSpace);
    EXPECT_EQ(registrar.registered.size(), 1u);
    EXPECT_EQ(otherRegistrar.registered.size(), 1u);
    // The other registrar finds only its own hot key, which has no handler, so the press is
    // unhandled and downs stays 0.
    EXPECT_FALSE(otherRegistrar.press(optionSpace)) << "their hot key has no handler";
    EXPECT_EQ(downs, 0);
    EXPECT_TRUE(registrar.press(optionSpace));
    EXPECT_EQ(downs, 1);
}

TEST_F(HotKeysControllerTest, PausingUnregistersAndResumingRegistersAnew)
{
    int downs = 0;
    HotKey hotKey(&hotKeys, optionSpace, [&] { ++downs; });
    const std::uint32_t firstId = controller().boxes().begin()->first;
    // Pausing removes the registration from the fake, so a press finds nothing to act on.
    hotKey.setIsPaused(true);
    EXPECT_TRUE(registrar.registered.empty());
    EXPECT_FALSE(registrar.press(optionSpace));
    hotKey.setIsPaused(false);
    ASSERT_EQ(controller().boxes().size(), 1u);
    // Resuming registers afresh under a larger id rather than reviving the old box; there is still
    // just one box, so the old one was dropped.
    EXPECT_GT(controller().boxes().begin()->first, firstId);
    EXPECT_TRUE(registrar.press(optionSpace));
    EXPECT_EQ(downs, 1);
}

TEST_F(HotKeysControllerTest, RefusedCombinationStaysBoxedAndIsPublished)
{
    // The fake refuses by display name, and "Alt+Space" is optionSpace's name, so the next
    // registration is refused.
    registrar.taken.insert(QStringLiteral("Alt+Space"));
    HotKey hotKey(&hotKeys, optionSpace);
    ASSERT_EQ(controller().boxes().size(), 1u);
    // A refused hot key keeps its box, flagged as not registered, and reports the refusal through
    // isTakenByAnotherApplication.
    EXPECT_FALSE(controller().boxes().begin()->second.registered);
    EXPECT_TRUE(hotKey.isTakenByAnotherApplication());
    EXPECT_TRUE(registrar.registered.empty());
}

TEST_F(HotKeysControllerTest, KeyChosenByTheDesktopIsWhatTheHotKeyShows)
{
    HotKey own(&hotKeys, optionSpace);
    // With no desktopTrigger set on the fake, no trigger is bound and the hot key's names are
    // those of its own combination.
    EXPECT_TRUE(own.boundTrigger().isEmpty());
    EXPECT_EQ(own.displayNames(), optionSpace.displayNames()) << "the combination is the key";

    // Set before the second hot key registers, so the fake answers that registration with the
    // desktop's chosen trigger.
    registrar.desktopTrigger = QStringLiteral("Ctrl+Alt+D");
    HotKey hotKey(&hotKeys, optionSpace);
    EXPECT_EQ(hotKey.boundTrigger(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_EQ(hotKey.displayName(), QStringLiteral("Ctrl+Alt+D"));

    // The user rebinds it in the desktop's settings: the hot key follows and says so.
    int changes = 0;
    QObject::connect(&hotKey, &HotKey::boundTriggerChanged, [&] { ++changes; });
    // Each case pairs a rebound trigger with the names expected: the trigger is split at "+"
    // ("Ctrl++" keeps the second plus as a key), and only the first of comma-separated triggers is
    // shown.
    struct Case {
        const char* trigger;
        QStringList keys;
    } const cases[] = {
        {"Meta+Shift+F9", {"Meta", "Shift", "F9"}},
        {"Ctrl++", {"Ctrl", "+"}},
        {"Alt+Space, Meta+D", {"Alt", "Space"}}, // several keys bound: the first is shown
        {"Esc", {"Esc"}},
    };
    for (const Case& c : cases) {
        registrar.rebind(QString::fromUtf8(c.trigger));
        EXPECT_EQ(hotKey.boundTrigger(), QString::fromUtf8(c.trigger));
        EXPECT_EQ(hotKey.displayNames(), c.keys) << c.trigger;
    }
    // Four distinct triggers give four boundTriggerChanged signals; rebinding to the current "Esc"
    // emits none.
    EXPECT_EQ(changes, 4);
    registrar.rebind(QStringLiteral("Esc"));
    EXPECT_EQ(changes, 4) << "the same key again is no change";
}

// The desktop's shortcut service answers after the start: the hot keys registered meanwhile (one of
// them refused by the first registrar, one paused) move over and act only through the new one.
TEST_F(HotKeysControllerTest, MovingToAnotherRegistrarCarriesEveryActiveHotKeyOver)
{
    const KeyCombo controlD(Key::d, ModifierFlags{ModifierFlags::control});
    FakeHotKeyRegistrar desktop; // outlives the hot keys, which unregister from it as they go
    desktop.desktopTrigger = QStringLiteral("Ctrl+Alt+D");
    int downs = 0;
    // The first registrar refuses "Ctrl+D" by display name, so refused starts with a
    // takenByAnotherApplication failure.
    registrar.taken.insert(controlD.displayName());
    HotKey first(&hotKeys, optionSpace, [&] { ++downs; });
    HotKey refused(&hotKeys, controlD, [&] { ++downs; });
    HotKey paused(&hotKeys, KeyCombo(Key::f9, ModifierFlags{}), [&] { ++downs; });
    // Paused before the move, so it is left unregistered until resumed.
    paused.setIsPaused(true);
    ASSERT_EQ(refused.registrationFailure(), HotKeyRegistrar::Failure::takenByAnotherApplication);

    hotKeys.moveToRegistrar(&desktop);

    EXPECT_TRUE(registrar.registered.empty()) << "the first registrar still holds keys";
    // Two means first and refused; the paused one is not carried over.
    EXPECT_EQ(desktop.registered.size(), 2u) << "the paused hot key stays unregistered";
    EXPECT_EQ(refused.registrationFailure(), HotKeyRegistrar::Failure::none) << "the new registrar's answer counts";
    EXPECT_EQ(first.boundTrigger(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_FALSE(registrar.press(optionSpace));
    EXPECT_TRUE(desktop.press(optionSpace));
    EXPECT_TRUE(desktop.press(controlD));
    // One press each for first and refused; the old registrar no longer delivers anything.
    EXPECT_EQ(downs, 2);
    desktop.rebind(QStringLiteral("Meta+D"));
    EXPECT_EQ(first.boundTrigger(), QStringLiteral("Meta+D")) << "the new registrar's key changes reach the hot key";
    // Resuming after the move registers with desktop, bringing it to three.
    paused.setIsPaused(false);
    EXPECT_EQ(desktop.registered.size(), 3u) << "resuming registers with the new registrar";
}

TEST_F(HotKeysControllerTest, WithoutARegistrarOrControllerNothingIsRegistered)
{
    // With no registrar the controller still boxes the hot key but reports it unavailable.
    controller().setRegistrar(nullptr);
    HotKey hotKey(&hotKeys, optionSpace);
    EXPECT_EQ(hotKey.registrationFailure(), HotKeyRegistrar::Failure::unavailable);
    EXPECT_EQ(controller().boxes().size(), 1u);
    // A hot key with no controller cannot register anywhere and also reports unavailable.
    HotKey alone(nullptr, optionSpace);
    EXPECT_EQ(alone.registrationFailure(), HotKeyRegistrar::Failure::unavailable);
    EXPECT_TRUE(registrar.registered.empty());
}

} // namespace
} // namespace quillsay
