/*
 * Describes every Key through one compile-time table holding its stored code, a display symbol and
 * a text label. Because the rows must follow the enum's declaration order, most lookups index the
 * table directly by the key's value. A static_assert checks that order. A reverse table built at
 * compile time maps stored codes back to keys, and a copy of the keys in order backs allKeys.
 */
#include "hotkey/Key.h"

#include <array>

namespace quillsay {
namespace {

// display is what description returns and label is what displayName returns. They can differ: the
// quote key shows a double quote but is labelled "'", and command and rightCommand share the label
// "Super".
struct KeyInfo {
    Key key;
    std::uint32_t code;
    const char* display; // UTF-8
    // What a PC keyboard prints on the key, the words desktops use in their shortcut settings.
    const char* label;
};

// Declaration order; codes are the stored key codes of each key position.
constexpr std::array<KeyInfo, keyCount> keyTable{{
    {Key::a, 0, "A", "A"}, {Key::b, 11, "B", "B"}, {Key::c, 8, "C", "C"}, {Key::d, 2, "D", "D"}, {Key::e, 14, "E", "E"},
    {Key::f, 3, "F", "F"}, {Key::g, 5, "G", "G"}, {Key::h, 4, "H", "H"}, {Key::i, 34, "I", "I"}, {Key::j, 38, "J", "J"},
    {Key::k, 40, "K", "K"}, {Key::l, 37, "L", "L"}, {Key::m, 46, "M", "M"}, {Key::n, 45, "N", "N"}, {Key::o, 31, "O", "O"},
    {Key::p, 35, "P", "P"}, {Key::q, 12, "Q", "Q"}, {Key::r, 15, "R", "R"}, {Key::s, 1, "S", "S"}, {Key::t, 17, "T", "T"},
    {Key::u, 32, "U", "U"}, {Key::v, 9, "V", "V"}, {Key::w, 13, "W", "W"}, {Key::x, 7, "X", "X"}, {Key::y, 16, "Y", "Y"},
    {Key::z, 6, "Z", "Z"},
    {Key::zero, 29, "0", "0"}, {Key::one, 18, "1", "1"}, {Key::two, 19, "2", "2"}, {Key::three, 20, "3", "3"}, {Key::four, 21, "4", "4"},
    {Key::five, 23, "5", "5"}, {Key::six, 22, "6", "6"}, {Key::seven, 26, "7", "7"}, {Key::eight, 28, "8", "8"}, {Key::nine, 25, "9", "9"},
    {Key::period, 47, ".", "."}, {Key::quote, 39, "\"", "'"}, {Key::rightBracket, 30, "]", "]"}, {Key::semicolon, 41, ";", ";"},
    {Key::slash, 44, "/", "/"}, {Key::backslash, 42, "\\", "\\"}, {Key::comma, 43, ",", ","}, {Key::equal, 24, "=", "="},
    {Key::grave, 50, "`", "`"}, {Key::leftBracket, 33, "[", "["}, {Key::minus, 27, "-", "-"},
    {Key::space, 49, "\u2423", "Space"}, {Key::tab, 48, "\u21E5", "Tab"}, {Key::return_, 36, "\u21A9\uFE0E", "Return"},
    {Key::command, 55, "\u2318", "Super"}, {Key::rightCommand, 54, "\u2318", "Super"}, {Key::option, 58, "\u2325", "Alt"},
    {Key::rightOption, 61, "\u2325", "Alt"}, {Key::control, 59, "\u2303", "Ctrl"}, {Key::rightControl, 62, "\u2303", "Ctrl"},
    {Key::shift, 56, "\u21E7", "Shift"}, {Key::rightShift, 60, "\u21E7", "Shift"}, {Key::function, 63, "fn", "Fn"},
    {Key::capsLock, 57, "\u21EA", "Caps Lock"},
    {Key::pageUp, 116, "\u21DE", "Page Up"}, {Key::pageDown, 121, "\u21DF", "Page Down"}, {Key::home, 115, "\u2196", "Home"}, {Key::end, 119, "\u2198", "End"},
    {Key::upArrow, 126, "\u2191", "Up"}, {Key::rightArrow, 124, "\u2192", "Right"}, {Key::downArrow, 125, "\u2193", "Down"},
    {Key::leftArrow, 123, "\u2190", "Left"},
    {Key::f1, 122, "\uF860F1", "F1"}, {Key::f2, 120, "\uF860F2", "F2"}, {Key::f3, 99, "\uF860F3", "F3"}, {Key::f4, 118, "\uF860F4", "F4"},
    {Key::f5, 96, "\uF860F5", "F5"}, {Key::f6, 97, "\uF860F6", "F6"}, {Key::f7, 98, "\uF860F7", "F7"}, {Key::f8, 100, "\uF860F8", "F8"},
    {Key::f9, 101, "\uF860F9", "F9"}, {Key::f10, 109, "\uF861F10", "F10"}, {Key::f11, 103, "\uF861F11", "F11"},
    {Key::f12, 111, "\uF861F12", "F12"}, {Key::f13, 105, "\uF861F13", "F13"}, {Key::f14, 107, "\uF861F14", "F14"},
    {Key::f15, 113, "\uF861F15", "F15"}, {Key::f16, 106, "\uF861F16", "F16"}, {Key::f17, 64, "\uF861F17", "F17"},
    {Key::f18, 79, "\uF861F18", "F18"}, {Key::f19, 80, "\uF861F19", "F19"}, {Key::f20, 90, "\uF861F20", "F20"},
    {Key::keypad0, 82, "0", "Keypad 0"}, {Key::keypad1, 83, "1", "Keypad 1"}, {Key::keypad2, 84, "2", "Keypad 2"}, {Key::keypad3, 85, "3", "Keypad 3"},
    {Key::keypad4, 86, "4", "Keypad 4"}, {Key::keypad5, 87, "5", "Keypad 5"}, {Key::keypad6, 88, "6", "Keypad 6"}, {Key::keypad7, 89, "7", "Keypad 7"},
    {Key::keypad8, 91, "8", "Keypad 8"}, {Key::keypad9, 92, "9", "Keypad 9"},
    {Key::keypadClear, 71, "\u2327", "Clear"}, {Key::keypadDecimal, 65, ".", "Keypad ."}, {Key::keypadDivide, 75, "/", "Keypad /"},
    {Key::keypadEnter, 76, "\u21A9\uFE0E", "Enter"}, {Key::keypadEquals, 81, "=", "Keypad ="}, {Key::keypadMinus, 78, "-", "Keypad -"},
    {Key::keypadMultiply, 67, "\U0001D5D1", "Keypad *"}, {Key::keypadPlus, 69, "+", "Keypad +"},
    {Key::escape, 53, "\u238B", "Esc"}, {Key::delete_, 51, "\u232B", "Backspace"}, {Key::forwardDelete, 117, "\u2326", "Delete"},
    {Key::help, 114, "?\u20DD", "Insert"}, {Key::volumeUp, 72, "\U0001F50A", "Volume Up"}, {Key::volumeDown, 73, "\U0001F509", "Volume Down"},
    {Key::mute, 74, "\U0001F507", "Mute"},
}};

// If a row is out of order, or rows are missing so that the trailing entries default to the first
// key, the build stops here. It does not fail later as a wrong lookup.
constexpr bool tableFollowsDeclarationOrder()
{
    for (std::size_t index = 0; index < keyTable.size(); ++index) {
        if (static_cast<std::size_t>(keyTable[index].key) != index)
            return false;
    }
    return true;
}
static_assert(tableFollowsDeclarationOrder(), "the key table is indexed by the key");

// This is the largest code in the table (upArrow). Adding a row with a higher code makes the
// reverse table write out of range during constant evaluation, which fails to compile, so this
// must be raised with it.
constexpr std::uint32_t highestCode = 126;

// Reverse lookup by code; -1 marks codes that name no key.
constexpr std::array<int, highestCode + 1> keyIndexByCode = [] {
    std::array<int, highestCode + 1> byCode{};
    for (int& entry : byCode)
        entry = -1;
    for (std::size_t index = 0; index < keyTable.size(); ++index)
        byCode[keyTable[index].code] = static_cast<int>(index);
    return byCode;
}();

constexpr std::array<Key, keyCount> keysInOrder = [] {
    std::array<Key, keyCount> keys{};
    for (std::size_t index = 0; index < keyTable.size(); ++index)
        keys[index] = keyTable[index].key;
    return keys;
}();

} // namespace

std::span<const Key> allKeys() { return keysInOrder; }

// Expects a declared Key, since the key's value indexes the table unchecked.
std::uint32_t storedKeyCode(Key key) { return keyTable[static_cast<std::size_t>(key)].code; }

// For example, 9 gives Key::v and 126 gives Key::upArrow. Code 10 finds -1 and 127 is above
// highestCode, so both give nullopt.
std::optional<Key> keyFromStoredCode(std::uint32_t code)
{
    if (code > highestCode || keyIndexByCode[code] < 0)
        return std::nullopt;
    return keyTable[static_cast<std::size_t>(keyIndexByCode[code])].key;
}

// The display strings are UTF-8, hence fromUtf8.
QString description(Key key) { return QString::fromUtf8(keyTable[static_cast<std::size_t>(key)].display); }

// Labels are not unique (left and right modifiers share one), so they cannot be turned back into a
// Key.
QString displayName(Key key) { return QString::fromUtf8(keyTable[static_cast<std::size_t>(key)].label); }

} // namespace quillsay
