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

} // namespace quillsay
