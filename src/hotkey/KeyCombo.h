#pragma once

#include "hotkey/Key.h"

#include <QString>
#include <QStringList>

#include <cstdint>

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

// The glyphs of the flags present, always in the order ⌃⌥⇧⌘; empty for no flags.
QString description(ModifierFlags flags);
// The names of the flags present, one per key, in the same order: "Ctrl", "Alt", "Shift", "Super".
QStringList displayNames(ModifierFlags flags);

// A key and the modifiers held with it: a shortcut.
struct KeyCombo {
    KeyCombo() = default;
    KeyCombo(Key key, ModifierFlags modifiers) : m_key(key), m_modifiers{modifiers.rawValue & ModifierFlags::shortcutMask} {}

    Key key() const { return m_key; }
    ModifierFlags modifiers() const { return m_modifiers; }
    // The modifiers' glyphs followed by the key's.
    QString description() const;
    // One name per key as the user sees them on a PC keyboard, modifiers first ("Alt", "Space").
    QStringList displayNames() const;
    // The names joined the way desktops write a shortcut: "Alt+Space".
    QString displayName() const;

    bool operator==(const KeyCombo&) const = default;

private:
    Key m_key = Key::space;
    ModifierFlags m_modifiers;
};

} // namespace quillsay
