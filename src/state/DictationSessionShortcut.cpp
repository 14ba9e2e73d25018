// The stored global shortcut and the hot key that carries it.

#include "state/DictationSession.h"

#include "platform/SettingsStore.h"
#include "state/QueueOnMain.h"
#include "state/SettingsKeys.h"

#include <QMetaObject>
#include <QPointer>

#include <limits>
#include <utility>

namespace quillsay {

void DictationSession::attachHotKeyAction()
{
    if (!m_hotKey)
        return;
    QPointer<DictationSession> weak(this);
    m_hotKey->keyDownHandler = [weak] {
        if (weak)
            weak->shortcutPressed();
    };
    m_hotKey->keyUpHandler = [weak] {
        if (weak)
            weak->shortcutReleased();
    };
}

void DictationSession::setHotKey(std::unique_ptr<HotKey> hotKey)
{
    std::unique_ptr<HotKey> previous = std::move(m_hotKey);
    if (previous) {
        previous->keyDownHandler = {};
        previous->keyUpHandler = {};
    }
    m_hotKey = std::move(hotKey);
    attachHotKeyAction();
    if (m_hotKey) {
        // Where the desktop chooses the key, the user may rebind it in the desktop's settings.
        connect(m_hotKey.get(), &HotKey::boundTriggerChanged, this, [this] {
            if (m_analytics && m_hotKey)
                m_analytics->track(QStringLiteral("App Shortcut Changed"),
                                   {{QStringLiteral("holdToTalk"), m_holdToTalk},
                                    {QStringLiteral("trigger"), m_hotKey->boundTrigger()}});
            emit hotKeyChanged();
        });
    }
    saveShortcut();
    emit hotKeyChanged();
    // The previous hot key unregisters itself as it goes, after the new one has registered.
}

// The settings file keeps the key as its stored key code and the modifiers as their flags: they
// are translated here, where they are read and written, and nowhere else.
KeyCombo DictationSession::storedShortcut(const SettingsStore& defaults)
{
    const std::optional<std::int64_t> code = defaults.integer(settingsKey::shortcutKeyCode);
    const std::optional<std::int64_t> modifiers = defaults.integer(settingsKey::shortcutModifiers);
    std::optional<Key> key;
    if (code && *code >= 0 && *code <= std::numeric_limits<std::uint16_t>::max())
        key = keyFromStoredCode(static_cast<std::uint32_t>(*code));
    const bool modifiersValid =
        modifiers && *modifiers >= 0 && *modifiers <= std::numeric_limits<std::uint32_t>::max();
    if (key && modifiersValid)
        return KeyCombo(*key, ModifierFlags{static_cast<std::uint32_t>(*modifiers)});
    return KeyCombo(Key::space, ModifierFlags{ModifierFlags::option});
}

void DictationSession::loadShortcut() { setHotKey(std::make_unique<HotKey>(m_hotKeys, storedShortcut(*m_defaults))); }

void DictationSession::saveShortcut()
{
    if (m_hotKey) {
        m_defaults->setInteger(settingsKey::shortcutKeyCode, storedKeyCode(m_hotKey->keyCombo().key()));
        m_defaults->setInteger(settingsKey::shortcutModifiers, m_hotKey->keyCombo().modifiers().rawValue);
    } else {
        m_defaults->remove(settingsKey::shortcutKeyCode);
        m_defaults->remove(settingsKey::shortcutModifiers);
    }
}

void DictationSession::updateShortcut(const std::optional<KeyCombo>& keyCombo)
{
    setHotKey(keyCombo ? std::make_unique<HotKey>(m_hotKeys, *keyCombo) : nullptr);
    if (m_analytics)
        m_analytics->track(QStringLiteral("App Shortcut Changed"), {{QStringLiteral("holdToTalk"), m_holdToTalk}});
}

bool DictationSession::isShortcutTaken() const { return m_hotKey && m_hotKey->isTakenByAnotherApplication(); }

void DictationSession::setHoldToTalk(bool value)
{
    if (m_holdToTalk == value)
        return;
    m_holdToTalk = value;
    m_defaults->setBoolean(settingsKey::shortcutHoldToTalk, value);
    m_pressStartedRecording = false;
    if (m_analytics)
        m_analytics->track(QStringLiteral("App Shortcut Changed"), {{QStringLiteral("holdToTalk"), value}});
    emit holdToTalkChanged();
}

void DictationSession::shortcutPressed()
{
    m_shortcutPressedAt = std::chrono::steady_clock::now();
    m_pressStartedRecording = m_holdToTalk && !m_isRecording && !m_startingRecording;
    toggleRecording();
}

void DictationSession::shortcutReleased()
{
    if (!std::exchange(m_pressStartedRecording, false))
        return;
    // A tap: the recording goes on until the next press, as without hold-to-talk.
    if (std::chrono::steady_clock::now() - m_shortcutPressedAt < holdToTalkTapLimit)
        return;
    // Queued behind the start's own queued part, so a recording that has just begun is seen.
    queueOnMain(this, [](DictationSession& self) {
        if (self.m_isRecording)
            self.stopRecording();
        else if (self.m_startingRecording)
            // Let go before the microphone opened: nothing was heard, nothing is sent.
            self.cancelRecording();
    });
}

} // namespace quillsay
