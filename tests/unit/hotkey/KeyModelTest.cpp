/*
 * Checks the key model against fixed tables: each Key's stored numeric code, its symbol
 * description and its plain-text display name, the mapping from codes back to keys, and how
 * KeyCombo filters, compares and names combinations. keyCases lists every key in allKeys() order,
 * so adding or reordering a key means editing this table in step. keyLabels gives the plain labels
 * by code, and the tests require both tables to cover exactly the codes keyFromStoredCode accepts.
 * Combination names put modifiers first in a fixed order, then the key.
 */
#include "hotkey/KeyCombo.h"

#include <gtest/gtest.h>

#include <set>

namespace quillsay {
namespace {

// One row per key: the code storedKeyCode must return and the exact UTF-8 string description must
// return.
struct KeyCase {
    Key key;
    std::uint32_t code;
    const char* display; // UTF-8
};

// Every key with its stored code and display string.
const KeyCase keyCases[] = {
    {Key::a, 0, "A"}, {Key::b, 11, "B"}, {Key::c, 8, "C"}, {Key::d, 2, "D"}, {Key::e, 14, "E"}, {Key::f, 3, "F"},
    {Key::g, 5, "G"}, {Key::h, 4, "H"}, {Key::i, 34, "I"}, {Key::j, 38, "J"}, {Key::k, 40, "K"}, {Key::l, 37, "L"},
    {Key::m, 46, "M"}, {Key::n, 45, "N"}, {Key::o, 31, "O"}, {Key::p, 35, "P"}, {Key::q, 12, "Q"}, {Key::r, 15, "R"},
    {Key::s, 1, "S"}, {Key::t, 17, "T"}, {Key::u, 32, "U"}, {Key::v, 9, "V"}, {Key::w, 13, "W"}, {Key::x, 7, "X"},
    {Key::y, 16, "Y"}, {Key::z, 6, "Z"},
    {Key::zero, 29, "0"}, {Key::one, 18, "1"}, {Key::two, 19, "2"}, {Key::three, 20, "3"}, {Key::four, 21, "4"},
    {Key::five, 23, "5"}, {Key::six, 22, "6"}, {Key::seven, 26, "7"}, {Key::eight, 28, "8"}, {Key::nine, 25, "9"},
    {Key::period, 47, "."}, {Key::quote, 39, "\""}, {Key::rightBracket, 30, "]"}, {Key::semicolon, 41, ";"},
    {Key::slash, 44, "/"}, {Key::backslash, 42, "\\"}, {Key::comma, 43, ","}, {Key::equal, 24, "="},
    {Key::grave, 50, "`"}, {Key::leftBracket, 33, "["}, {Key::minus, 27, "-"},
    {Key::space, 49, "␣"}, {Key::tab, 48, "⇥"}, {Key::return_, 36, "\xE2\x86\xA9\xEF\xB8\x8E"},
    {Key::command, 55, "⌘"}, {Key::rightCommand, 54, "⌘"}, {Key::option, 58, "⌥"}, {Key::rightOption, 61, "⌥"},
    {Key::control, 59, "⌃"}, {Key::rightControl, 62, "⌃"}, {Key::shift, 56, "⇧"}, {Key::rightShift, 60, "⇧"},
    {Key::function, 63, "fn"}, {Key::capsLock, 57, "⇪"},
    {Key::pageUp, 116, "⇞"}, {Key::pageDown, 121, "⇟"}, {Key::home, 115, "↖"}, {Key::end, 119, "↘"},
    {Key::upArrow, 126, "↑"}, {Key::rightArrow, 124, "→"}, {Key::downArrow, 125, "↓"}, {Key::leftArrow, 123, "←"},
    {Key::f1, 122, "\xEF\xA1\xA0" "F1"}, {Key::f2, 120, "\xEF\xA1\xA0" "F2"}, {Key::f3, 99, "\xEF\xA1\xA0" "F3"},
    {Key::f4, 118, "\xEF\xA1\xA0" "F4"}, {Key::f5, 96, "\xEF\xA1\xA0" "F5"}, {Key::f6, 97, "\xEF\xA1\xA0" "F6"},
    {Key::f7, 98, "\xEF\xA1\xA0" "F7"}, {Key::f8, 100, "\xEF\xA1\xA0" "F8"}, {Key::f9, 101, "\xEF\xA1\xA0" "F9"},
    {Key::f10, 109, "\xEF\xA1\xA1" "F10"}, {Key::f11, 103, "\xEF\xA1\xA1" "F11"}, {Key::f12, 111, "\xEF\xA1\xA1" "F12"},
    {Key::f13, 105, "\xEF\xA1\xA1" "F13"}, {Key::f14, 107, "\xEF\xA1\xA1" "F14"}, {Key::f15, 113, "\xEF\xA1\xA1" "F15"},
    {Key::f16, 106, "\xEF\xA1\xA1" "F16"}, {Key::f17, 64, "\xEF\xA1\xA1" "F17"}, {Key::f18, 79, "\xEF\xA1\xA1" "F18"},
    {Key::f19, 80, "\xEF\xA1\xA1" "F19"}, {Key::f20, 90, "\xEF\xA1\xA1" "F20"},
    {Key::keypad0, 82, "0"}, {Key::keypad1, 83, "1"}, {Key::keypad2, 84, "2"}, {Key::keypad3, 85, "3"},
    {Key::keypad4, 86, "4"}, {Key::keypad5, 87, "5"}, {Key::keypad6, 88, "6"}, {Key::keypad7, 89, "7"},
    {Key::keypad8, 91, "8"}, {Key::keypad9, 92, "9"},
    {Key::keypadClear, 71, "⌧"}, {Key::keypadDecimal, 65, "."}, {Key::keypadDivide, 75, "/"},
    {Key::keypadEnter, 76, "\xE2\x86\xA9\xEF\xB8\x8E"}, {Key::keypadEquals, 81, "="}, {Key::keypadMinus, 78, "-"},
    {Key::keypadMultiply, 67, "\xF0\x9D\x97\x91"}, {Key::keypadPlus, 69, "+"},
    {Key::escape, 53, "⎋"}, {Key::delete_, 51, "⌫"}, {Key::forwardDelete, 117, "⌦"},
    {Key::help, 114, "?\xE2\x83\x9D"}, {Key::volumeUp, 72, "\xF0\x9F\x94\x8A"},
    {Key::volumeDown, 73, "\xF0\x9F\x94\x89"}, {Key::mute, 74, "\xF0\x9F\x94\x87"},
};

TEST(KeyModel, EveryKeyHasItsCodeAndDisplay)
{
    // There are 113 rows, codes 0 through 126 minus the 14 gaps listed below; the ASSERT stops the
    // test before allKeys()[index] could read past the end when the counts differ.
    ASSERT_EQ(std::size(keyCases), allKeys().size());
    for (std::size_t index = 0; index < std::size(keyCases); ++index) {
        const KeyCase& c = keyCases[index];
        // Tags each failure with the key's display string so the bad row can be found.
        SCOPED_TRACE(c.display);
        EXPECT_EQ(allKeys()[index], c.key) << "declaration order";
        EXPECT_EQ(storedKeyCode(c.key), c.code);
        EXPECT_EQ(description(c.key), QString::fromUtf8(c.display));
        // The round trip from code back to key must land on the same key, so no two keys may share
        // a code.
        EXPECT_EQ(keyFromStoredCode(c.code), c.key);
    }
}

TEST(KeyModel, CodesWithoutAKey)
{
    // Codes up to 126 that map to no key; every code above 126 maps to none either, checked up to
    // 300.
    const std::set<std::uint32_t> gaps{10, 52, 66, 68, 70, 77, 93, 94, 95, 102, 104, 108, 110, 112};
    for (std::uint32_t code = 0; code <= 300; ++code)
        EXPECT_EQ(keyFromStoredCode(code).has_value(), code <= 126 && !gaps.count(code)) << code;
    // The largest 32-bit value also maps to no key, not just codes near the table.
    EXPECT_FALSE(keyFromStoredCode(0xFFFFFFFF));
}

TEST(KeyModel, ACombinationKeepsOnlyTheFourModifiers)
{
    // Caps Lock (0x10000), the numeric-pad flag and device bits are not part of a shortcut.
    EXPECT_EQ(KeyCombo(Key::space, ModifierFlags{0x80000 | 0x10000 | 0x200000 | 0xFF}).modifiers().rawValue, 0x80000u);
    // All four modifier flags together pass through unchanged; the naming test shows this value
    // naming Ctrl, Alt, Shift and Super.
    EXPECT_EQ(KeyCombo(Key::space, ModifierFlags{0x1E0000}).modifiers().rawValue, 0x1E0000u);
}

TEST(KeyModel, DisplayStrings)
{
    struct Case {
        KeyCombo combo;
        const char* display;
    };
    // The symbol string puts modifiers before the key with no separator, in a fixed order that
    // does not depend on how the flag value was built.
    const Case cases[] = {
        {KeyCombo(Key::space, ModifierFlags{ModifierFlags::option}), "⌥␣"},
        {KeyCombo(Key::a, ModifierFlags{0x120000}), "⇧⌘A"},
        {KeyCombo(Key::f12, ModifierFlags{0x1E0000}), "⌃⌥⇧⌘\xEF\xA1\xA1" "F12"},
        {KeyCombo(Key::delete_, ModifierFlags{ModifierFlags::shift}), "⇧⌫"},
        {KeyCombo(Key::k, ModifierFlags{}), "K"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.combo.description(), QString::fromUtf8(c.display));
    // An empty modifier set describes as an empty string.
    EXPECT_EQ(description(ModifierFlags{}), QString());
}

// Every code the recorder accepts, with what a PC keyboard prints on that key position.
const std::pair<std::uint32_t, const char*> keyLabels[] = {
    {0, "A"}, {11, "B"}, {8, "C"}, {2, "D"}, {14, "E"}, {3, "F"}, {5, "G"}, {4, "H"}, {34, "I"}, {38, "J"},
    {40, "K"}, {37, "L"}, {46, "M"}, {45, "N"}, {31, "O"}, {35, "P"}, {12, "Q"}, {15, "R"}, {1, "S"}, {17, "T"},
    {32, "U"}, {9, "V"}, {13, "W"}, {7, "X"}, {16, "Y"}, {6, "Z"},
    {29, "0"}, {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"}, {28, "8"}, {25, "9"},
    {47, "."}, {39, "'"}, {30, "]"}, {41, ";"}, {44, "/"}, {42, "\\"}, {43, ","}, {24, "="}, {50, "`"}, {33, "["},
    {27, "-"},
    {49, "Space"}, {48, "Tab"}, {36, "Return"},
    {55, "Super"}, {54, "Super"}, {58, "Alt"}, {61, "Alt"}, {59, "Ctrl"}, {62, "Ctrl"}, {56, "Shift"}, {60, "Shift"},
    {63, "Fn"}, {57, "Caps Lock"},
    {116, "Page Up"}, {121, "Page Down"}, {115, "Home"}, {119, "End"},
    {126, "Up"}, {124, "Right"}, {125, "Down"}, {123, "Left"},
    {122, "F1"}, {120, "F2"}, {99, "F3"}, {118, "F4"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {100, "F8"}, {101, "F9"},
    {109, "F10"}, {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"}, {106, "F16"}, {64, "F17"},
    {79, "F18"}, {80, "F19"}, {90, "F20"},
    {82, "Keypad 0"}, {83, "Keypad 1"}, {84, "Keypad 2"}, {85, "Keypad 3"}, {86, "Keypad 4"}, {87, "Keypad 5"},
    {88, "Keypad 6"}, {89, "Keypad 7"}, {91, "Keypad 8"}, {92, "Keypad 9"},
    {71, "Clear"}, {65, "Keypad ."}, {75, "Keypad /"}, {76, "Enter"}, {81, "Keypad ="}, {78, "Keypad -"},
    {67, "Keypad *"}, {69, "Keypad +"},
    {53, "Esc"}, {51, "Backspace"}, {117, "Delete"}, {114, "Insert"},
    {72, "Volume Up"}, {73, "Volume Down"}, {74, "Mute"},
};

// Unlike description, displayName must give the plain label from keyLabels, which differs from the
// symbol for modifiers, arrows and the like.
TEST(KeyModel, EveryKeyIsNamedAsAPcKeyboardLabelsIt)
{
    std::set<std::uint32_t> named;
    for (const auto& [code, label] : keyLabels) {
        SCOPED_TRACE(code);
        const std::optional<Key> key = keyFromStoredCode(code);
        // ASSERT rather than EXPECT so an unknown code never reaches the dereference below.
        ASSERT_TRUE(key);
        EXPECT_EQ(displayName(*key), QString::fromUtf8(label));
        named.insert(code);
    }
    // The reverse direction: any code from 0 to 300 with a key must have a label row, and a row
    // exists only for such codes.
    for (std::uint32_t code = 0; code <= 300; ++code)
        EXPECT_EQ(named.count(code) == 1, keyFromStoredCode(code).has_value()) << "code " << code;

    // Plain printable text only: no private-use glyph a font may lack, no symbol that splits into
    // halves or into a base and a combining mark when shown one character per badge.
    for (Key key : allKeys()) {
        const QString name = displayName(key);
        // An empty name would pass the character loop with nothing checked, so it is rejected
        // first.
        ASSERT_FALSE(name.isEmpty());
        for (QChar c : name)
            EXPECT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7F) << qPrintable(name) << " has U+" << std::hex << int(c.unicode());
    }
}

TEST(KeyModel, CombinationsAreNamedOneKeyAtATimeModifiersFirst)
{
    struct Case {
        KeyCombo combo;
        QStringList names;
        const char* joined;
    };
    // displayNames lists modifiers in the order Ctrl, Alt, Shift, Super before the key, and
    // displayName joins them with "+"; a multi-word label such as "Volume Up" stays one entry.
    const Case cases[] = {
        {KeyCombo(Key::space, ModifierFlags{ModifierFlags::option}), {"Alt", "Space"}, "Alt+Space"},
        {KeyCombo(Key::k, ModifierFlags{0x1E0000}), {"Ctrl", "Alt", "Shift", "Super", "K"}, "Ctrl+Alt+Shift+Super+K"},
        {KeyCombo(Key::f5, ModifierFlags{}), {"F5"}, "F5"},
        {KeyCombo(Key::return_, ModifierFlags{ModifierFlags::control}), {"Ctrl", "Return"}, "Ctrl+Return"},
        {KeyCombo(Key::volumeUp, ModifierFlags{ModifierFlags::command}), {"Super", "Volume Up"}, "Super+Volume Up"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.combo.displayNames(), c.names) << c.joined;
        EXPECT_EQ(c.combo.displayName(), QString::fromUtf8(c.joined));
    }
}

// Combinations compare equal when both key and modifiers match; changing either one makes them
// differ.
TEST(KeyModel, CombinationsAreEqualByKeyAndModifiers)
{
    const KeyCombo combo(Key::space, ModifierFlags{ModifierFlags::option});
    EXPECT_EQ(combo.key(), Key::space);
    // ModifierFlags::option is stored as 0x80000, the same value the filtering test keeps.
    EXPECT_EQ(combo.modifiers().rawValue, 0x80000u);
    EXPECT_EQ(combo, KeyCombo(Key::space, ModifierFlags{ModifierFlags::option}));
    EXPECT_NE(combo, KeyCombo(Key::space, ModifierFlags{ModifierFlags::control}));
    EXPECT_NE(combo, KeyCombo(Key::tab, ModifierFlags{ModifierFlags::option}));
}

} // namespace
} // namespace quillsay
