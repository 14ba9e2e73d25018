// The service's text as the app keeps it: no escape sequence survives in any part, line breaks and
// tabs stay, other control characters go.
#include "state/SafeText.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

QString c1(char16_t code) { return QString(QChar(code)); }

struct SafeTextCase {
    const char* name;
    QString text;
    QString safe;
};

class SafeTextTest : public ::testing::TestWithParam<SafeTextCase> {};

const SafeTextCase safeTextCases[] = {
    {"PlainTextUnchanged", "Dear team, thanks \u2713 \u00e9t\u00e9", "Dear team, thanks \u2713 \u00e9t\u00e9"},
    // A window title set by the text, and a command hidden in it for a shell that echoes titles.
    {"OscTitleEndedByBell", "a\x1b]0;TITLE\x07z", "az"},
    {"OscCommandSubstitution", "echo hi\x1b]0;$(touch /tmp/owned)\x07 there", "echo hi there"},
    {"OscEndedByStringTerminator", "a\x1b]52;c;ZXZpbA==\x1b\\z", "az"},
    {"C1OscEndedByC1StringTerminator", "a" + c1(0x9d) + "0;TITLE" + c1(0x9c) + "z", "az"},
    {"CsiColours", "red \x1b[31mtext\x1b[0m", "red text"},
    {"C1Csi", "a" + c1(0x9b) + "2Jz", "az"},
    {"C1CsiWithParameters", "a" + c1(0x9b) + "?1049hz", "az"},
    {"BracketedPasteEnd", "x\x1b[201~; reboot\n", "x; reboot\n"},
    {"Dcs", "a\x1bP1$r0m\x1b\\z", "az"},
    {"C1Dcs", "a" + c1(0x90) + "q#0;2;0;0;0" + c1(0x9c) + "z", "az"},
    {"Apc", "a\x1b_Gf=100;payload\x07z", "az"},
    {"Pm", "a\x1b^private\x1b\\z", "az"},
    {"Sos", "a\x1bXstart of string\x1b\\z", "az"},
    {"TwoCharacterEscape", "a\x1b" "cz", "az"},
    {"EscapeWithIntermediate", "a\x1b(Bz", "az"},
    // The text ends in the middle of a sequence: the rest of the text belongs to it.
    {"EndsInAnOsc", "ok\x1b]2;never ends", "ok"},
    {"EndsInACsi", "ok\x1b[31", "ok"},
    {"EndsInADcs", "ok" + c1(0x90) + "1$r", "ok"},
    {"EndsWithAnEscape", "end\x1b", "end"},
    {"EndsWithAC1Csi", "end" + c1(0x9b), "end"},
    {"LineBreakKinds", "a\r\nb\rc\nd" + c1(0x85) + "e" + c1(0x2028) + "f" + c1(0x2029) + "g", "a\nb\nc\nd\ne\nf\ng"},
    {"TabStays", "a\tb", "a\tb"},
    {"C0ControlsAndDelete", QStringLiteral("a\x01\x03\x04\x07\x08\x7f") + QChar(0) + "b", "ab"},
    {"LoneC1Controls", "a" + c1(0x80) + c1(0x8d) + c1(0x9a) + c1(0x9c) + "b", "ab"},
};

TEST_P(SafeTextTest, KeepsOnlyWhatCannotDriveAReceiver)
{
    EXPECT_EQ(safeText(GetParam().text), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(ServiceText, SafeTextTest, ::testing::ValuesIn(safeTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillsay
