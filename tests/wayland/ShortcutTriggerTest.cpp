// A combination in the words of the GlobalShortcuts portal's preferred_trigger: modifier names and
// the key's XKB keysym name.
#include "hotkey/KeyCombo.h"
#include "platform/wayland/PortalHotKeyRegistrar.h"

#include <gtest/gtest.h>

namespace quillsay::wayland {
namespace {

TEST(PortalShortcutTrigger, CombinationInThePortalsWords)
{
    struct Case {
        Key key;
        std::uint32_t modifiers;
        const char* trigger;
    } const cases[] = {
        {Key::space, ModifierFlags::option, "ALT+space"},
        {Key::d, ModifierFlags::control | ModifierFlags::shift, "CTRL+SHIFT+d"},
        // Whatever flags the combination holds, the names come in one order.
        {Key::f9, ModifierFlags::command | ModifierFlags::shift | ModifierFlags::option | ModifierFlags::control,
         "CTRL+ALT+SHIFT+LOGO+F9"},
        {Key::escape, 0, "Escape"},
        {Key::return_, ModifierFlags::command, "LOGO+Return"},
        {Key::comma, ModifierFlags::control, "CTRL+comma"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PortalHotKeyRegistrar::triggerFor(KeyCombo(c.key, ModifierFlags{c.modifiers})).toStdString(), c.trigger);
}

TEST(PortalShortcutTrigger, KeysWithoutAKeysymHaveNoTrigger)
{
    // fn never reaches the desktop.
    EXPECT_TRUE(PortalHotKeyRegistrar::triggerFor(KeyCombo(Key::function, ModifierFlags{ModifierFlags::option})).isEmpty());
}

} // namespace
} // namespace quillsay::wayland
