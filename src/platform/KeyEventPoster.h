#pragma once

#include <chrono>

namespace quillsay {

// Synthetic key presses for the paste and copy chords, as if typed on the keyboard.
class KeyEventPoster {
public:
    // The keys the chords use; backends map each to the key that produces it in the live layout.
    enum class Key { shortcutModifier, shift, v, c };

    virtual ~KeyEventPoster() = default;
    // Releases modifiers the user still holds (the Alt of Alt+Space would turn a paste chord into
    // another one); returns whether any was held.
    virtual bool releaseHeldModifiers() = 0;
    // Waits until no key other than a modifier is held down; false when one still is at the
    // time-out. While the shortcut's own key is down, the desktop gives every key press to the
    // program that grabbed the shortcut (Quillsay itself): a chord posted then never reaches the
    // target.
    virtual bool waitUntilKeysReleased(std::chrono::milliseconds timeout) = 0;
    // Posts one key event; false when the event could not be made (the key is not on the keyboard).
    virtual bool post(Key key, bool down) = 0;
    // Waits until every event posted so far has reached the desktop.
    virtual void flush() = 0;
};

} // namespace quillsay
