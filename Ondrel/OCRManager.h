#pragma once

#include "platform/TextRecognizer.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Recognises the text shown in a picture, so a screenshot can be found by its words.
//
// The work runs on a small pool of low-priority threads; each thread makes its own engine
// on its first picture and keeps it until it has been idle for two seconds, then ends with it.
// The caller's thread (the main thread) only reads the picture's header.
class OCRManager : public QObject {
    Q_OBJECT
public:
    // The recognised lines joined by one space; none when the picture shows no text, does not
    // decode, is too large, or the recognition failed.
    using Completion = std::function<void(const std::optional<QString> &text)>;

    explicit OCRManager(platform::TextRecognizerFactory factory, int workerCount = defaultWorkerCount(),
                        QObject *parent = nullptr);
    // Drops the pictures still waiting, stops the running recognitions and waits for the threads.
    ~OCRManager() override;

    static OCRManager *shared();
    static void setShared(OCRManager *manager);
    static int defaultWorkerCount();

    // Call on this object's thread. The completion runs exactly once, later, on this thread,
    // unless `context` is gone by then. Bytes that are no picture are answered without any
    // work leaving the thread.
    void performOCR(const QByteArray &imageBytes, QObject *context, Completion completion);

    int workerThreadCount() const;
    int engineCount() const;

private:
    struct Job {
        QByteArray bytes;
        QPointer<QObject> context;
        Completion completion;
    };

    void deliver(QPointer<QObject> context, const Completion &completion, const std::optional<QString> &text);
    void workerLoop();
    void reaperLoop();
    std::optional<QString> recognize(platform::TextRecognizer *engine, const QByteArray &bytes);

    platform::TextRecognizerFactory m_factory;
    const int m_maxWorkers;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::vector<std::thread> m_workers;
    // Threads that ended with their engine, joined by the reaper, which then hands the memory
    // they left back to the system.
    std::vector<std::thread> m_retired;
    std::thread m_reaper;
    std::condition_variable m_retiredWake;
    bool m_reaperStopping = false;
    std::vector<platform::TextRecognizer *> m_engines; // for cancel() at shutdown
    int m_idleWorkers = 0;
    bool m_stopping = false;
};
