#pragma once

#include <QString>

namespace quillsay {

// Plays a short named sound ("Blow" when a recording starts, "Bottle" after an insertion).
// Without a sound server it stays silent; it never fails the caller.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual void play(const QString& name) = 0;
};

} // namespace quillsay
