/*
 * Runs posted jobs on a fixed set of threads that share one mutex-guarded queue. post appends a
 * job and wakes one thread, run takes jobs from the front, and stop wakes every thread and joins
 * them. A thread exits only once the queue is empty, so jobs posted before stop still run.
 */
#include "http/WorkerPool.h"

#include <algorithm>

namespace quillsay::server {

WorkerPool::WorkerPool(std::size_t threads)
{
    // Asking for zero threads still starts one.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
        m_threads.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool()
{
    stop();
}

void WorkerPool::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void WorkerPool::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        if (thread.joinable())
            thread.join();
    m_threads.clear();
}

void WorkerPool::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

} // namespace quillsay::server
