#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QThreadPool;

namespace quillsay {

class TextContextSource;

// The screen context of one recording, read while the user speaks: it describes the screen, not
// the words, so nothing needs to wait for the stop. At the stop it is told to end, and the upload
// takes what was read by then.
class ScreenContextGathering {
public:
    // Starts reading on one of pool's threads; source must outlive the reading.
    static std::shared_ptr<ScreenContextGathering> start(TextContextSource& source, QThreadPool& pool);

    // Asks the reading to end with what it has. Any thread; more than once is harmless.
    void stop();
    // Waits until the reading has ended (soon after stop(): the element being read is finished)
    // and gives what it read.
    std::optional<QString> result();
    // What result() gives, once the reading has ended by itself or after stop(); nothing before.
    // Never waits.
    std::optional<std::optional<QString>> resultIfFinished();

private:
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::optional<QString> m_text;
};

} // namespace quillsay
