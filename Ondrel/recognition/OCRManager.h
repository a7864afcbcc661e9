#pragma once

#include "platform/TextRecognizer.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class CrashLogger;

// Recognises the text shown in a picture, so a screenshot can be found by its words.
//
// The work runs on a small pool of low-priority threads; each thread makes its own engine
// on its first picture and keeps it until it has been idle for two seconds, then ends with it.
// The caller's thread (the main thread) only reads the picture's header. A large picture is
// read at a smaller size, one at a time, and every recognition has a deadline.
class OCRManager : public QObject {
    Q_OBJECT
public:
    // The recognised lines joined by one space; none when the picture shows no text, does not
    // decode, is too large, or the recognition failed, reached its deadline or was stopped at quit.
    using Completion = std::function<void(const std::optional<QString> &text)>;

    explicit OCRManager(platform::TextRecognizerFactory factory, int workerCount = defaultWorkerCount(),
                        QObject *parent = nullptr);
    // Drops the pictures still waiting, stops the running recognitions and waits for the threads.
    ~OCRManager() override;

    // Pictures larger than this are scaled down to it before recognition. A 4K screenshot is
    // read at its own size; text in larger pictures stays readable at this many pixels, and
    // the engine's memory grows with the pixels it reads.
    static constexpr qint64 largePicturePixels = 3840 * 2160;
    static constexpr std::chrono::milliseconds defaultDeadline{20'000};
    // Time on the clock, for a helper that stalls without working (stopped, or blocked on
    // its input): far above the work deadline, as a busy machine slows real work down.
    static constexpr std::chrono::milliseconds defaultWallClockDeadline{120'000};

    static int defaultWorkerCount();

    // Where failed, refused and stopped recognitions are named (else the logging category only).
    // Any thread.
    void setLog(CrashLogger *log) { m_log.store(log); }

    // Call on this object's thread. The completion runs exactly once, later, on this thread,
    // unless `context` is gone by then. Bytes that are no picture are answered without any
    // work leaving the thread.
    void performOCR(const QByteArray &imageBytes, QObject *context, Completion completion);

    // The work one recognition may take; for engines made from now on.
    void setDeadline(std::chrono::milliseconds deadline);
    // The time on the clock one recognition may take; for engines made from now on.
    void setWallClockDeadline(std::chrono::milliseconds deadline);

    int workerThreadCount() const;
    int engineCount() const;

private:
    struct Job {
        QByteArray bytes;
        QSize size; // from the header; invalid when the format tells it only by decoding
        QPointer<QObject> context;
        Completion completion;
    };

    void deliver(QPointer<QObject> context, const Completion &completion, const std::optional<QString> &text);
    void workerLoop();
    void reaperLoop();
    std::optional<QString> recognize(platform::TextRecognizer *engine, const Job &job);
    bool isStopping() const;
    void logLine(const QString &message) const;

    platform::TextRecognizerFactory m_factory;
    const int m_maxWorkers;
    std::chrono::milliseconds m_deadline = defaultDeadline;
    std::chrono::milliseconds m_wallClockDeadline = defaultWallClockDeadline;
    std::atomic<CrashLogger *> m_log{nullptr};
    std::mutex m_largePicture; // held while a large picture is decoded and recognised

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
    std::atomic<bool> m_stopping{false}; // written under m_mutex; read without it by a decode
};
