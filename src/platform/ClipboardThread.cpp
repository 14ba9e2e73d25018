/*
 * Keeps a backend's serve loop on one thread and lets other threads hand it work. run queues a
 * task, wakes the poll through the eventfd and blocks until the task has finished or the thread
 * has ended. The loop drains the queue, then calls serve, until stop sets m_stopping or serve
 * fails and sets m_ended. m_mutex guards the queue and both flags.
 */
#include "platform/ClipboardThread.h"

#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillsay {

ClipboardThread::ClipboardThread() : m_wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ClipboardThread::~ClipboardThread()
{
    stop();
    if (m_wake >= 0)
        close(m_wake);
}

void ClipboardThread::start(std::function<bool()> serve)
{
    m_thread = std::thread([this, serve = std::move(serve)] { loop(serve); });
}

void ClipboardThread::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    wake();
    m_thread.join();
}

void ClipboardThread::run(const std::function<void()>& work)
{
    if (!m_thread.joinable())
        return;
    bool finished = false;
    std::unique_lock lock(m_mutex);
    if (m_ended)
        return;
    // The task sets finished under m_mutex and notifies, which is what ends the wait below.
    m_tasks.push_back([&] {
        work();
        std::lock_guard inner(m_mutex);
        finished = true;
        m_done.notify_all();
    });
    lock.unlock();
    wake();
    lock.lock();
    // Work the ended thread never took stays in the queue, never to run: its caller goes on.
    m_done.wait(lock, [&] { return finished || m_ended; });
}

void ClipboardThread::clearWake()
{
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(m_wake, &count, sizeof count);
}

bool ClipboardThread::hasWork()
{
    std::lock_guard lock(m_mutex);
    return m_stopping || !m_tasks.empty();
}

void ClipboardThread::wake()
{
    const std::uint64_t one = 1;
    // The eventfd adds up every write, so several wakes before one clearWake are reset by a single
    // read.
    [[maybe_unused]] auto written = ::write(m_wake, &one, sizeof one);
}

void ClipboardThread::loop(const std::function<bool()>& serve)
{
    // A reader that closes its end early must not kill the process: the write then fails instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            // Swapping the queue out lets the tasks run without the lock, which they need because
            // each one locks m_mutex to report that it finished.
            tasks.swap(m_tasks);
        }
        for (auto& task : tasks)
            task();
        if (!serve()) {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            m_done.notify_all();
            return;
        }
    }
}

} // namespace quillsay
