#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillsay {

// The thread a desktop clipboard's backend keeps its connection on, so that other programs'
// requests are answered while a caller waits. Work handed over from other threads runs there in
// turn, between the backend's own waits for events; a wake-up descriptor ends such a wait early.
class ClipboardThread {
public:
    ClipboardThread();
    // Stops the thread if it runs.
    ~ClipboardThread();
    ClipboardThread(const ClipboardThread&) = delete;
    ClipboardThread& operator=(const ClipboardThread&) = delete;

    // Starts the thread. It runs the work handed over, then serve(), again and again until
    // stop(); serve() waits (with wakeFd() among what it polls) and handles what came. A serve()
    // that returns false ends the thread: the connection is gone, and work handed over from then
    // on is not run.
    void start(std::function<bool()> serve);
    // Asks the thread to end after what it is doing and waits for it.
    void stop();
    bool isRunning() const { return m_thread.joinable(); }

    // Runs work on the thread and waits for it; does nothing when the thread does not run or has
    // ended.
    void run(const std::function<void()>& work);

    // For serve()'s poll: readable once work is handed over or stop() is asked for.
    int wakeFd() const { return m_wake; }
    // Called on the thread after the poll saw wakeFd() readable.
    void clearWake();
    // Work waits or stop() was asked for: a serve() that waits long checks this between polls.
    bool hasWork();

private:
    void wake();
    void loop(const std::function<bool()>& serve);

    int m_wake = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    // The connection went away and the thread with it.
    bool m_ended = false;
};

} // namespace quillsay
