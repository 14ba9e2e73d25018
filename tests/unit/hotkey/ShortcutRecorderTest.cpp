/*
 * Checks the shortcut recorder through the four callbacks it is built with: one reads the saved
 * combination, one writes it, one reports whether recording is on, and one gives feedback. A click
 * starts recording, and the next known key press ends it. The key and the held modifiers decide
 * whether the saved combination is kept, cleared or replaced, and the display text follows that
 * result.
 */
#include "hotkey/ShortcutRecorder.h"

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// Members are initialized in declaration order, so the recorder is built last, after the fields
// its callbacks read and count.
struct RecorderFixture {
    RecorderFixture()
        : recorder({[this] { return binding; }, [this](const std::optional<KeyCombo>& combo) { binding = combo; ++writes; },
                    [this](bool recording) { appFlag = recording; }, [this] { ++feedbacks; }})
    {
    }
    // Each case starts with Alt+Space saved, which is what escape must leave shown.
    std::optional<KeyCombo> binding = KeyCombo(Key::space, ModifierFlags{ModifierFlags::option});
    bool appFlag = false;
    int writes = 0;
    int feedbacks = 0;
    ShortcutRecorder recorder;
};

TEST(ShortcutRecorder, KeyPressWhileRecording)
{
    struct Case {
        const char* name;
        std::uint16_t keyCode;
        std::uint32_t held;
        bool written;
        std::optional<KeyCombo> expected; // when written
        const char* display;              // afterwards
    };
    const std::optional<KeyCombo> none;
    // Key codes pair with keys as the expected combinations show: 51 with delete_, 0 with a, 122
    // with f1 and 49 with space. Bit 0x20000 shows as Shift, 0x100000 as Super and 0x80000 as Alt.
    // In the last case every bit but 0x80000 is dropped, leaving Alt+Space.
    const Case cases[] = {
        {"escape keeps the combination", 53, 0, false, none, "Alt+Space"},
        {"escape with modifiers too", 53, 0x100000, false, none, "Alt+Space"},
        {"delete alone clears", 51, 0, true, none, "Click to record"},
        {"caps lock does not count as a modifier", 51, 0x10000, true, none, "Click to record"},
        {"shift-delete is a combination", 51, 0x20000, true, KeyCombo(Key::delete_, ModifierFlags{0x20000}), "Shift+Backspace"},
        {"any key with held modifiers", 0, 0x120000, true, KeyCombo(Key::a, ModifierFlags{0x120000}), "Shift+Super+A"},
        {"a bare key is accepted", 122, 0, true, KeyCombo(Key::f1, ModifierFlags{}), "F1"},
        {"other flag bits are masked off", 49, 0x80000 | 0x10000 | 0x800000 | 0x7,
         true, KeyCombo(Key::space, ModifierFlags{0x80000}), "Alt+Space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderFixture f;
        f.recorder.click();
        EXPECT_TRUE(f.appFlag);
        EXPECT_EQ(f.recorder.displayText(), "Type new shortcut...");
        // Every key press while recording is consumed, and it ends recording however it turns out.
        EXPECT_TRUE(f.recorder.onKeyDown(c.keyCode, ModifierFlags{c.held}));
        EXPECT_FALSE(f.recorder.isRecording());
        EXPECT_FALSE(f.appFlag);
        EXPECT_EQ(f.writes, c.written ? 1 : 0);
        // Clearing counts as a write, so delete alone also gives feedback.
        EXPECT_EQ(f.feedbacks, c.written ? 1 : 0) << "feedback only when a combination is taken";
        if (c.written) {
            // Only written cases compare the binding; after escape the saved Alt+Space stays and
            // expected goes unused.
            EXPECT_EQ(f.binding, c.expected);
        }
        EXPECT_EQ(f.recorder.displayText(), QString::fromUtf8(c.display));
    }
}

TEST(ShortcutRecorder, IgnoresKeysWhenNotRecordingAndUnknownCodes)
{
    RecorderFixture f;
    // While not recording, the key is not consumed.
    EXPECT_FALSE(f.recorder.onKeyDown(0, ModifierFlags{}));
    EXPECT_EQ(f.writes, 0);

    f.recorder.click();
    // The ISO section key has no entry in the key table: ignored, still recording.
    EXPECT_TRUE(f.recorder.onKeyDown(10, ModifierFlags{0x80000}));
    EXPECT_TRUE(f.recorder.isRecording());
    EXPECT_TRUE(f.appFlag);
    EXPECT_EQ(f.writes, 0);

    // A second click cancels recording without writing anything.
    f.recorder.click();
    EXPECT_FALSE(f.recorder.isRecording());
    EXPECT_FALSE(f.appFlag);
}

} // namespace
} // namespace quillsay
