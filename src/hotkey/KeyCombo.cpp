/*
 * Turns a shortcut into text in two forms: a run of modifier glyphs followed by the key's glyph,
 * and a list of PC key names that displayName joins with '+'. Both free functions test the flags
 * in the same fixed order, control, option, shift and command, so the two forms always list the
 * modifiers alike.
 */
#include "hotkey/KeyCombo.h"

#include <array>
#include <utility>

namespace quillsay {
QString description(ModifierFlags flags)
{
    QString text;
    if (flags.contains(ModifierFlags::control))
        text += QStringLiteral("\u2303");
    if (flags.contains(ModifierFlags::option))
        text += QStringLiteral("\u2325");
    if (flags.contains(ModifierFlags::shift))
        text += QStringLiteral("\u21E7");
    if (flags.contains(ModifierFlags::command))
        text += QStringLiteral("\u2318");
    return text;
}

QStringList displayNames(ModifierFlags flags)
{
    // The order of the glyphs, each flag named after the key that holds it.
    constexpr std::array<std::pair<std::uint32_t, Key>, 4> order{{
        {ModifierFlags::control, Key::control},
        {ModifierFlags::option, Key::option},
        {ModifierFlags::shift, Key::shift},
        {ModifierFlags::command, Key::command},
    }};
    QStringList names;
    // Each flag is named after the left-hand key of its kind, so the right-hand keys never show up
    // as separate names.
    for (const auto& [flag, key] : order) {
        if (flags.contains(flag))
            names << displayName(key);
    }
    return names;
}

QString KeyCombo::description() const { return quillsay::description(m_modifiers) + quillsay::description(m_key); }

// The modifier names come first and the key's name is appended last, so option held with
// Key::space ends up as "Alt+Space" in displayName.
QStringList KeyCombo::displayNames() const { return quillsay::displayNames(m_modifiers) << quillsay::displayName(m_key); }

QString KeyCombo::displayName() const { return displayNames().join(QLatin1Char('+')); }

} // namespace quillsay
