// The stored combination (the registry's key codes and modifier bits) in the words of the
// GlobalShortcuts portal's preferred_trigger: modifier names and the key's XKB keysym name.
#include "hotkey/KeyCombo.h"
#include "platform/wayland/PortalHotKeyRegistrar.h"

#include <gtest/gtest.h>

namespace quillsay::wayland {
namespace {

TEST(PortalShortcutTrigger, StoredComboInThePortalsWords)
{
    using namespace carbonModifier;
    struct Case {
        Key key;
        std::uint32_t modifiers;
        const char* trigger;
    } const cases[] = {
        {Key::space, optionKey, "ALT+space"},
        {Key::d, controlKey | shiftKey, "CTRL+SHIFT+d"},
        // Whatever order the bits come in, the names come in one order.
        {Key::f9, cmdKey | shiftKey | optionKey | controlKey, "CTRL+ALT+SHIFT+LOGO+F9"},
        {Key::escape, 0, "Escape"},
        {Key::return_, cmdKey, "LOGO+Return"},
        {Key::comma, controlKey, "CTRL+comma"},
    };
    for (const Case& c : cases) {
        const KeyCombo combo(c.key, modifierFlagsFromCarbon(c.modifiers));
        EXPECT_EQ(PortalHotKeyRegistrar::triggerFor(combo.carbonKeyCode, combo.carbonModifiers).toStdString(), c.trigger);
    }
}

TEST(PortalShortcutTrigger, KeysWithoutAKeysymHaveNoTrigger)
{
    // fn never reaches the desktop; a code no key has names nothing.
    EXPECT_TRUE(PortalHotKeyRegistrar::triggerFor(KeyCombo(Key::function, {}).carbonKeyCode, 0).isEmpty());
    EXPECT_TRUE(PortalHotKeyRegistrar::triggerFor(0xffff, carbonModifier::optionKey).isEmpty());
}

} // namespace
} // namespace quillsay::wayland
