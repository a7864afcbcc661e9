/*
 * Runs posted tasks one at a time on a single worker thread in posting order. post() queues under
 * the mutex and wakes the worker, which counts each finished task; waitForIdle() compares that
 * count with the number posted when it was called.
 */
#include "SerialExecutor.h"

namespace tavlin {

SerialExecutor::SerialExecutor()
    : m_thread([this] { run(); })
{
}

// The worker returns only once the queue is empty, so queued tasks still run before the join.
SerialExecutor::~SerialExecutor()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SerialExecutor::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        ++m_posted;
    }
    m_wake.notify_one();
}

bool SerialExecutor::waitForIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_posted;
    // Tasks finish in order, so m_done reaching the snapshot means every earlier task has run,
    // even while later posts arrive.
    return m_progress.wait_for(lock, timeout, [&] { return m_done >= target; });
}

void SerialExecutor::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Run without the lock, so a task may post more work.
        task();
        {
            std::lock_guard lock(m_mutex);
            ++m_done;
        }
        m_progress.notify_all();
    }
}

SerialExecutor &persistenceExecutor()
{
    // Built on first call; its destructor drains pending writes at static destruction.
    static SerialExecutor executor;
    return executor;
}

} // namespace tavlin
