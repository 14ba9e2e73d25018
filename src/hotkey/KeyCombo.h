#pragma once

#include "hotkey/Key.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quillsay {

// A set of the four key-event modifier flags, by their raw platform values (the values stored
// under "shortcut.modifiers").
struct ModifierFlags {
    static constexpr std::uint32_t shift = 0x20000;
    static constexpr std::uint32_t control = 0x40000;
    static constexpr std::uint32_t option = 0x80000;
    static constexpr std::uint32_t command = 0x100000;
    // The four flags a shortcut may hold.
    static constexpr std::uint32_t shortcutMask = shift | control | option | command; // 0x1E0000

    std::uint32_t rawValue = 0;

    constexpr bool contains(std::uint32_t flag) const { return (rawValue & flag) == flag; }
    bool operator==(const ModifierFlags&) const = default;
};

// The same four modifiers in the hot key registry's own bit layout.
namespace carbonModifier {
inline constexpr std::uint32_t cmdKey = 0x100;
inline constexpr std::uint32_t shiftKey = 0x200;
inline constexpr std::uint32_t optionKey = 0x800;
inline constexpr std::uint32_t controlKey = 0x1000;
} // namespace carbonModifier

// Both conversions keep exactly the four modifiers and drop every other bit.
std::uint32_t carbonModifiers(ModifierFlags flags);
ModifierFlags modifierFlagsFromCarbon(std::uint32_t carbon);

// The glyphs of the flags present, always in the order ⌃⌥⇧⌘; empty for no flags.
QString description(ModifierFlags flags);
// The names of the flags present, one per key, in the same order: "Ctrl", "Alt", "Shift", "Super".
QStringList displayNames(ModifierFlags flags);

// A key and its modifiers, as the hot key registry takes them.
struct KeyCombo {
    std::uint32_t carbonKeyCode = 0;
    std::uint32_t carbonModifiers = 0;

    KeyCombo() = default;
    KeyCombo(std::uint32_t keyCode, std::uint32_t carbonModifierBits)
        : carbonKeyCode(keyCode), carbonModifiers(carbonModifierBits)
    {
    }
    KeyCombo(Key key, ModifierFlags modifiers);

    std::optional<Key> key() const { return keyFromCarbonKeyCode(carbonKeyCode); }
    ModifierFlags modifiers() const { return modifierFlagsFromCarbon(carbonModifiers); }
    // The modifiers' glyphs followed by the key's; only the modifiers when the code names no key.
    QString description() const;
    // One name per key as the user sees them on a PC keyboard, modifiers first ("Alt", "Space");
    // only the modifiers when the code names no key.
    QStringList displayNames() const;
    // The names joined the way desktops write a shortcut: "Alt+Space".
    QString displayName() const;

    bool operator==(const KeyCombo&) const = default;
};

} // namespace quillsay
