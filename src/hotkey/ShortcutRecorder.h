#pragma once

#include "hotkey/KeyCombo.h"

#include <QString>

#include <functional>
#include <optional>

namespace quillsay {

// The shortcut recorder control without its widget: what a click and a key press do to the
// bound combination. The widget forwards every key press to onKeyDown while it has focus.
class ShortcutRecorder {
public:
    struct Hooks {
        // Reads and writes the bound combination (the settings page's pending combination).
        std::function<std::optional<KeyCombo>()> keyCombo;
        std::function<void(const std::optional<KeyCombo>&)> setKeyCombo;
        // Mirrors the recorder's state into the dictation session's isRecordingNewShortcut.
        std::function<void(bool)> setRecordingNewShortcut;
        // A short feedback when a new combination is taken; optional.
        std::function<void()> feedback;
    };

    explicit ShortcutRecorder(Hooks hooks);

    bool isRecording() const { return m_isRecording; }
    bool isHovering() const { return m_isHovering; }
    void setIsHovering(bool hovering) { m_isHovering = hovering; }

    // "Type new shortcut..." while recording; otherwise the combination ("Ctrl+Alt+K") or "Click to record".
    QString displayText() const;

    void click();
    void setIsRecording(bool recording);
    // Acts only while recording: Escape keeps the combination, Delete alone clears it, any other
    // key in the table becomes the combination with its held modifiers. Keys outside the table are
    // ignored and recording goes on. Returns whether the press was consumed by the recorder.
    bool onKeyDown(std::uint16_t keyCode, ModifierFlags held);

private:
    Hooks m_hooks;
    bool m_isRecording = false;
    bool m_isHovering = false;
};

} // namespace quillsay
