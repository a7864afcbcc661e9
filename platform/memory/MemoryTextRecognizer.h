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

    std::optional<QStringList> recognize(const QImage &image) override
    {
        if (m_script->holding) {
            m_script->released.acquire();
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

private:
    std::shared_ptr<Script> m_script;
    std::atomic<bool> m_cancelled{false};
};

} // namespace platform
