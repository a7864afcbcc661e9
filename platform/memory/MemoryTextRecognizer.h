#pragma once

#include "platform/TextRecognizer.h"

#include <QSemaphore>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// Scripted recognition for tests: every engine made by the factory answers with the script's
// lines. The script can hold recognitions until the test releases them.
class MemoryTextRecognizer final : public TextRecognizer {
public:
    struct Script {
        std::mutex mutex;
        std::function<std::optional<QStringList>(const QImage &)> answer = [](const QImage &) {
            return std::optional<QStringList>(QStringList{});
        };
        std::atomic<int> enginesMade{0};
        std::atomic<int> recognitions{0};
        std::atomic<int> running{0};     // recognitions under way, held ones included
        std::atomic<int> mostRunning{0}; // the most that were under way at once
        std::atomic<bool> holding{false};
        QSemaphore released;

        void answerWith(std::function<std::optional<QStringList>(const QImage &)> a)
        {
            std::lock_guard lock(mutex);
            answer = std::move(a);
        }
        void hold() { holding = true; }
        void release(int n = 1) { released.release(n); }
    };

    explicit MemoryTextRecognizer(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    static TextRecognizerFactory factory(const std::shared_ptr<Script> &script)
    {
        return [script]() -> std::unique_ptr<TextRecognizer> {
            ++script->enginesMade;
            return std::make_unique<MemoryTextRecognizer>(script);
        };
    }

    // A held recognition that is not released within the work deadline runs out of time.
    std::optional<QStringList> recognize(const QImage &image) override
    {
        m_overrun = Overrun::none;
        const int running = ++m_script->running;
        for (int most = m_script->mostRunning; running > most && !m_script->mostRunning.compare_exchange_weak(most, running);) {
        }
        struct Done {
            Script &script;
            ~Done() { --script.running; }
        } done{*m_script};
        if (m_script->holding) {
            if (!m_script->released.tryAcquire(1, int(m_deadline.count()))) {
                m_overrun = Overrun::work;
                return std::nullopt;
            }
            if (m_cancelled)
                return std::nullopt;
        }
        ++m_script->recognitions;
        std::function<std::optional<QStringList>(const QImage &)> answer;
        {
            std::lock_guard lock(m_script->mutex);
            answer = m_script->answer;
        }
        return answer(image);
    }

    void cancel() override
    {
        m_cancelled = true;
        m_script->release(1);
    }
    void setDeadlines(std::chrono::milliseconds work, std::chrono::milliseconds) override { m_deadline = work; }
    Overrun overrun() const override { return m_overrun; }

private:
    std::chrono::milliseconds m_deadline{std::chrono::hours(1)};
    Overrun m_overrun = Overrun::none;
    std::shared_ptr<Script> m_script;
    std::atomic<bool> m_cancelled{false};
};

} // namespace platform
