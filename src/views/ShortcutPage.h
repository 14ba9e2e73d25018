#pragma once

#include "hotkey/KeyCombo.h"
#include "hotkey/ShortcutRecorder.h"

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

class QKeyEvent;

namespace quillsay {

class DictationSession;
class ToneLabel;

// The key a key press names, by its Qt key (shifted punctuation of a US layout counts as its
// unshifted key; a keypad key as the keypad's); absent for keys Quillsay has no code for.
std::optional<Key> keyForQtKey(int qtKey, Qt::KeyboardModifiers modifiers);
// Shift, Control, Alt (option) and Super (command), as shortcut modifier flags.
ModifierFlags modifierFlagsForQt(Qt::KeyboardModifiers modifiers);

// The shortcut recorder: shows the combination, or "Click to record"; a click starts recording
// ("Type new shortcut..."), the next key press becomes the combination (Escape keeps it, Delete
// alone clears it), and a second click cancels. While recording every key goes to the recorder.
class KeyboardShortcutView : public QPushButton {
    Q_OBJECT

public:
    KeyboardShortcutView(DictationSession& session, std::function<std::optional<KeyCombo>()> keyCombo,
                         std::function<void(const std::optional<KeyCombo>&)> setKeyCombo, QWidget* parent = nullptr);
    ~KeyboardShortcutView() override;

    bool isRecording() const { return m_recorder.isRecording(); }
    // Shows the bound combination again after it changed elsewhere.
    void refresh();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ShortcutRecorder m_recorder;
};

// The recording shortcut: the recorder, and Save (or Ctrl+Return) for a new combination. Says so
// when the current shortcut could not be registered because another program holds it.
class ShortcutPage : public QWidget {
    Q_OBJECT

public:
    // unavailableHint: shown as a banner where the desktop gives Quillsay no global shortcut.
    explicit ShortcutPage(DictationSession& session, const QString& unavailableHint = {}, QWidget* parent = nullptr);

    bool hasUnsavedChanges() const { return m_hasUnsavedChanges; }
    const std::optional<KeyCombo>& pendingKeyCombo() const { return m_pendingKeyCombo; }
    KeyboardShortcutView* recorder() const { return m_recorder; }
    void save();

private:
    std::optional<KeyCombo> currentKeyCombo() const;
    void showRegistration();

    DictationSession& m_session;
    std::optional<KeyCombo> m_pendingKeyCombo;
    bool m_hasUnsavedChanges = false;
    KeyboardShortcutView* m_recorder;
    QWidget* m_saveRow;
    ToneLabel* m_taken;
    ToneLabel* m_bound;
};

} // namespace quillsay
