#pragma once

#include "platform/CallLimit.h"
#include "platform/SoundPlayer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillsay::audio {

// Plays the shipped sounds through the sound server on a thread of its own, so the caller never
// waits. Without a sound server nothing is heard and nothing fails. A sound server that stops
// answering (frozen, or gone with the session) holds a sound for at most a few seconds and the
// quit for at most a short bound: libpulse's simple calls have no time limit of their own.
class PulseSoundPlayer final : public SoundPlayer {
public:
    PulseSoundPlayer();
    ~PulseSoundPlayer() override;

    void play(const QString& name) override;
    // Blocks until everything queued so far has been played or dropped (tests, shutdown).
    void waitUntilIdle();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    CallLimit m_calls;
    std::deque<QString> m_queue;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quillsay::audio
