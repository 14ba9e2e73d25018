#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <span>

namespace quillsay {

// A physical key. The settings file stores a shortcut's key as a number that names its position
// (storedKeyCode), so a stored shortcut means the same key on every machine and layout; the number
// is translated where the settings are read and written, and nowhere else.
// `return` and `delete` are C++ keywords, hence the trailing underscores.
enum class Key : std::uint8_t {
    a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
    zero, one, two, three, four, five, six, seven, eight, nine,
    period, quote, rightBracket, semicolon, slash, backslash, comma, equal, grave, leftBracket, minus,
    space, tab, return_,
    command, rightCommand, option, rightOption, control, rightControl, shift, rightShift, function, capsLock,
    pageUp, pageDown, home, end, upArrow, rightArrow, downArrow, leftArrow,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20,
    keypad0, keypad1, keypad2, keypad3, keypad4, keypad5, keypad6, keypad7, keypad8, keypad9,
    keypadClear, keypadDecimal, keypadDivide, keypadEnter, keypadEquals, keypadMinus, keypadMultiply, keypadPlus,
    escape, delete_, forwardDelete, help, volumeUp, volumeDown, mute,
};

inline constexpr int keyCount = 113;

// Every key, in declaration order.
std::span<const Key> allKeys();

std::uint32_t storedKeyCode(Key key);
// No key for codes outside the table (above 126, and the unused codes in between).
std::optional<Key> keyFromStoredCode(std::uint32_t code);
// The key as shortcut displays show it: a letter, a digit, a character or a glyph.
QString description(Key key);
// The key as a PC keyboard and the desktop's shortcut settings name it: "A", "Space", "Alt",
// "Super", "F5", "Return". Plain text only: every label reads the same in any font.
QString displayName(Key key);

namespace keyCode {
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t delete_ = 51;
} // namespace keyCode

} // namespace quillsay
