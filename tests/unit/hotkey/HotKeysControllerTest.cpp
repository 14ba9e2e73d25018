#include "hotkey/HotKey.h"

#include "support/RecordingFakes.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

using testing::FakeHotKeyRegistrar;

const KeyCombo optionSpace(Key::space, ModifierFlags{ModifierFlags::option});

class HotKeysControllerTest : public ::testing::Test {
protected:
    void SetUp() override { controller().setRegistrar(&registrar); }
    void TearDown() override { controller().setRegistrar(nullptr); }
    static HotKeysController& controller() { return HotKeysController::shared(); }

    FakeHotKeyRegistrar registrar;
};

TEST_F(HotKeysControllerTest, RegistersUnderNewIdsAndDispatchesPresses)
{
    const std::uint32_t before = controller().registrationCount();
    int downs = 0;
    int ups = 0;
    {
        HotKey hotKey(optionSpace, [&] { ++downs; });
        EXPECT_EQ(controller().registrationCount(), before + 1);
        ASSERT_EQ(registrar.registered.size(), 1u);
        const auto& entry = registrar.registered.begin()->second;
        EXPECT_EQ(entry.keyCode, 49u);
        EXPECT_EQ(entry.modifiers, 0x800u);
        EXPECT_EQ(entry.id.signature, 0x5173486Bu) << "'QsHk', first character in the high byte";
        EXPECT_EQ(entry.id.id, before + 1);
        EXPECT_EQ(registrar.handlerInstalls, 1);

        EXPECT_EQ(registrar.press(49, 0x800), HotKeyRegistrar::handled);
        EXPECT_EQ(downs, 1);
        // No key-up handler: the release is not handled.
        EXPECT_EQ(registrar.press(49, 0x800, HotKeyRegistrar::releasedKind), HotKeyRegistrar::notHandled);
        hotKey.keyUpHandler = [&] { ++ups; };
        EXPECT_EQ(registrar.press(49, 0x800, HotKeyRegistrar::releasedKind), HotKeyRegistrar::handled);
        EXPECT_EQ(ups, 1);
        EXPECT_EQ(registrar.press(49, 0x800, 7), HotKeyRegistrar::notHandled) << "other kinds";

        // Registering again is a no-op; ids are not reused.
        controller().registerHotKey(hotKey);
        EXPECT_EQ(controller().registrationCount(), before + 1);
        HotKey second(Key::a, ModifierFlags{ModifierFlags::command});
        EXPECT_EQ(controller().registrationCount(), before + 2);
        EXPECT_EQ(registrar.handlerInstalls, 1) << "the handler is installed once";
    }
    EXPECT_TRUE(registrar.registered.empty()) << "destroying a hot key unregisters it";
    EXPECT_TRUE(controller().boxes().empty());
    HotKey third(optionSpace);
    EXPECT_EQ(third.isTakenByAnotherApplication(), false);
    EXPECT_EQ(controller().boxes().begin()->first, before + 3);
}

TEST_F(HotKeysControllerTest, EventsThatAreNotOurs)
{
    int downs = 0;
    HotKey hotKey(optionSpace, [&] { ++downs; });
    const std::uint32_t id = controller().boxes().begin()->first;

    EXPECT_EQ(controller().handleEvent(nullptr), HotKeyRegistrar::notHandled);
    HotKeyRegistrar::Event foreign{HotKeyRegistrar::pressedKind, {0x41424344, id}};
    EXPECT_EQ(controller().handleEvent(&foreign), HotKeyRegistrar::notHandled);
    HotKeyRegistrar::Event unknown{HotKeyRegistrar::pressedKind, {HotKeysController::signature, id + 1000}};
    EXPECT_EQ(controller().handleEvent(&unknown), HotKeyRegistrar::notHandled);
    EXPECT_EQ(downs, 0);

    HotKeyRegistrar::Event ours{HotKeyRegistrar::pressedKind, {HotKeysController::signature, id}};
    hotKey.keyDownHandler = {};
    EXPECT_EQ(controller().handleEvent(&ours), HotKeyRegistrar::notHandled) << "no handler";
}

TEST_F(HotKeysControllerTest, PausingUnregistersAndResumingRegistersAnew)
{
    int downs = 0;
    HotKey hotKey(optionSpace, [&] { ++downs; });
    const std::uint32_t firstId = controller().boxes().begin()->first;
    hotKey.setIsPaused(true);
    EXPECT_TRUE(registrar.registered.empty());
    EXPECT_EQ(registrar.press(49, 0x800), HotKeyRegistrar::notHandled);
    hotKey.setIsPaused(false);
    ASSERT_EQ(controller().boxes().size(), 1u);
    EXPECT_GT(controller().boxes().begin()->first, firstId);
    EXPECT_EQ(registrar.press(49, 0x800), HotKeyRegistrar::handled);
    EXPECT_EQ(downs, 1);
}

TEST_F(HotKeysControllerTest, RefusedCombinationStaysBoxedAndIsPublished)
{
    registrar.taken.insert({49, 0x800});
    HotKey hotKey(optionSpace);
    ASSERT_EQ(controller().boxes().size(), 1u);
    EXPECT_FALSE(controller().boxes().begin()->second.carbonEventHotKey);
    EXPECT_TRUE(hotKey.isTakenByAnotherApplication());
    EXPECT_TRUE(registrar.registered.empty());
}

TEST_F(HotKeysControllerTest, KeyChosenByTheDesktopIsWhatTheHotKeyShows)
{
    HotKey own(optionSpace);
    EXPECT_TRUE(own.boundTrigger().isEmpty());
    EXPECT_EQ(own.displayNames(), optionSpace.displayNames()) << "the combination is the key";

    registrar.desktopTrigger = QStringLiteral("Ctrl+Alt+D");
    HotKey hotKey(optionSpace);
    EXPECT_EQ(hotKey.boundTrigger(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_EQ(hotKey.displayName(), QStringLiteral("Ctrl+Alt+D"));

    // The user rebinds it in the desktop's settings: the hot key follows and says so.
    int changes = 0;
    QObject::connect(&hotKey, &HotKey::boundTriggerChanged, [&] { ++changes; });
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
    EXPECT_EQ(changes, 4);
    registrar.rebind(QStringLiteral("Esc"));
    EXPECT_EQ(changes, 4) << "the same key again is no change";
}

TEST_F(HotKeysControllerTest, WithoutARegistrarNothingIsRegistered)
{
    controller().setRegistrar(nullptr);
    HotKey hotKey(optionSpace);
    EXPECT_EQ(hotKey.registrationFailure(), HotKeyRegistrar::Failure::unavailable);
    EXPECT_EQ(controller().boxes().size(), 1u);
}

} // namespace
} // namespace quillsay
