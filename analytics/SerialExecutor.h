#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavlin {

// One worker thread running tasks in the order they were posted.
class SerialExecutor {
public:
    SerialExecutor();
    ~SerialExecutor(); // runs what is queued, then joins
    SerialExecutor(const SerialExecutor &) = delete;
    SerialExecutor &operator=(const SerialExecutor &) = delete;

    void post(std::function<void()> task);
    // Waits until every task posted before this call has run; false on timeout.
    // Must not be called from a task of this executor.
    bool waitForIdle(std::chrono::milliseconds timeout);
    bool isCurrentThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_progress;
    std::deque<std::function<void()>> m_tasks;
    std::uint64_t m_posted = 0;
    std::uint64_t m_done = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

// Writes of the per-application suite (session statistics, trial tracker), in order.
SerialExecutor &persistenceExecutor();

} // namespace tavlin
