#include "hotkey/KeyCombo.h"

#include <array>
#include <utility>

namespace quillsay {
namespace {

// flag, registry bit
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> modifierBits{{
    {ModifierFlags::shift, carbonModifier::shiftKey},
    {ModifierFlags::control, carbonModifier::controlKey},
    {ModifierFlags::option, carbonModifier::optionKey},
    {ModifierFlags::command, carbonModifier::cmdKey},
}};

} // namespace

std::uint32_t carbonModifiers(ModifierFlags flags)
{
    std::uint32_t carbon = 0;
    for (const auto& [flag, bit] : modifierBits) {
        if (flags.contains(flag))
            carbon |= bit;
    }
    return carbon;
}

ModifierFlags modifierFlagsFromCarbon(std::uint32_t carbon)
{
    ModifierFlags flags;
    for (const auto& [flag, bit] : modifierBits) {
        if (carbon & bit)
            flags.rawValue |= flag;
    }
    return flags;
}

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
    for (const auto& [flag, key] : order) {
        if (flags.contains(flag))
            names << displayName(key);
    }
    return names;
}

KeyCombo::KeyCombo(Key key, ModifierFlags modifiers)
    : carbonKeyCode(quillsay::carbonKeyCode(key)), carbonModifiers(quillsay::carbonModifiers(modifiers))
{
}

QString KeyCombo::description() const
{
    QString text = quillsay::description(modifiers());
    if (auto k = key())
        text += quillsay::description(*k);
    return text;
}

QStringList KeyCombo::displayNames() const
{
    QStringList names = quillsay::displayNames(modifiers());
    if (auto k = key())
        names << quillsay::displayName(*k);
    return names;
}

QString KeyCombo::displayName() const { return displayNames().join(QLatin1Char('+')); }

} // namespace quillsay
