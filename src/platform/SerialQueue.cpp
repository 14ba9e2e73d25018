/*
 * Runs jobs one at a time, in the order given, on a single worker thread started at construction.
 * async enqueues a job and wakes the worker, and waitUntilIdle blocks until the queue is empty and
 * no job runs.
 */
#include "platform/SerialQueue.h"

namespace quillsay {

SerialQueue::SerialQueue() : m_thread([this] { run(); }) {}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SerialQueue::async(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialQueue::waitUntilIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

void SerialQueue::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        // Jobs still queued when stopping is asked for run first: the worker returns only once the
        // queue is empty.
        if (m_jobs.empty() && m_stopping)
            return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        // The lock is released while the job runs, so async and waitUntilIdle are never blocked by
        // it; m_busy keeps waitUntilIdle from returning mid-job.
        lock.unlock();
        job();
        lock.lock();
        m_busy = false;
        if (m_jobs.empty())
            m_idle.notify_all();
    }
}

} // namespace quillsay
