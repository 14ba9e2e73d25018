/*
 * Queues sound names from any thread and plays them one at a time on the player's own thread: run
 * takes a name off the queue, drops the lock while the sound is made and played under the call
 * limit, then clears the busy flag and wakes waitUntilIdle. The destructor bounds the wait for a
 * sound still playing, empties the queue and joins the thread.
 */
#include "platform/audio/PulseSoundPlayer.h"

#include "platform/audio/SynthesizedSounds.h"

#include <pulse/simple.h>

namespace quillsay::audio {

namespace {

// Longer than any shipped sound takes to play, with room for a busy sound server.
constexpr std::chrono::milliseconds soundLimit{5000};
constexpr std::chrono::milliseconds quitLimit{500};

bool playThroughSoundServer(const std::vector<std::int16_t>& samples)
{
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, soundSampleRate, 1};
    pa_simple* stream = pa_simple_new(nullptr, "Quillsay", PA_STREAM_PLAYBACK, nullptr, "Sound effect", &sampleFormat,
                                      nullptr, nullptr, nullptr);
    if (!stream)
        return false;
    // The drain waits until the server has played every sample, so a sound counts as played only
    // once it has finished.
    const bool played = pa_simple_write(stream, samples.data(), samples.size() * sizeof(std::int16_t), nullptr) == 0
                        && pa_simple_drain(stream, nullptr) == 0;
    pa_simple_free(stream);
    return played;
}

} // namespace

PulseSoundPlayer::PulseSoundPlayer() : m_calls(soundLimit), m_thread([this] { run(); }) {}

PulseSoundPlayer::~PulseSoundPlayer()
{
    m_calls.giveUpBy(CallLimit::Clock::now() + quitLimit);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void PulseSoundPlayer::play(const QString& name)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(name);
    }
    m_wake.notify_one();
}

void PulseSoundPlayer::waitUntilIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

void PulseSoundPlayer::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            break;
        const QString name = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        // The lock is released while playing, so play() can still queue names and the destructor
        // can set stopping meanwhile; queued sounds wait their turn.
        lock.unlock();

        std::vector<std::int16_t> samples = synthesizedSound(name);
        if (!samples.empty())
            m_calls.run<bool>([samples = std::move(samples)] { return playThroughSoundServer(samples); });

        lock.lock();
        m_busy = false;
        m_idle.notify_all();
    }
    // On stopping the queue was emptied, so this also releases anyone blocked in waitUntilIdle.
    m_busy = false;
    m_idle.notify_all();
}

} // namespace quillsay::audio
