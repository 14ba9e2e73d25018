/*
 * Drives the recorder through its hooks: a click toggles recording, and while recording one key
 * press sets or clears the bound combination and ends recording. Every change of state goes
 * through setIsRecording, which mirrors it into the session hook. Each hook is checked before it
 * is called, so an unset one is skipped.
 */
#include "hotkey/ShortcutRecorder.h"

namespace quillsay {

ShortcutRecorder::ShortcutRecorder(Hooks hooks) : m_hooks(std::move(hooks)) {}

QString ShortcutRecorder::displayText() const
{
    if (m_isRecording)
        return QStringLiteral("Type new shortcut...");
    const std::optional<KeyCombo> combo = m_hooks.keyCombo ? m_hooks.keyCombo() : std::nullopt;
    return combo ? combo->displayName() : QStringLiteral("Click to record");
}

void ShortcutRecorder::click() { setIsRecording(!m_isRecording); }

void ShortcutRecorder::setIsRecording(bool recording)
{
    m_isRecording = recording;
    if (m_hooks.setRecordingNewShortcut)
        m_hooks.setRecordingNewShortcut(recording);
}

bool ShortcutRecorder::onKeyDown(std::uint16_t keyCode, ModifierFlags held)
{
    if (!m_isRecording)
        return false;
    // Held bits outside the four shortcut flags are dropped first, so they neither stop Delete
    // from clearing nor get into the new combination.
    const ModifierFlags modifiers{held.rawValue & ModifierFlags::shortcutMask};
    if (keyCode == keyCode::escape) {
        setIsRecording(false);
        return true;
    }
    std::optional<KeyCombo> combo;
    if (keyCode == keyCode::delete_ && modifiers.rawValue == 0) {
        combo = std::nullopt;
    } else {
        const std::optional<Key> key = keyFromStoredCode(keyCode);
        // A code with no key is still consumed, and recording goes on until a key the table knows
        // comes.
        if (!key)
            return true;
        combo = KeyCombo(*key, modifiers);
    }
    if (m_hooks.setKeyCombo)
        m_hooks.setKeyCombo(combo);
    if (m_hooks.feedback)
        m_hooks.feedback();
    setIsRecording(false);
    return true;
}

} // namespace quillsay
