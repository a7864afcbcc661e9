#pragma once

#include "platform/TextRecognizer.h"

#include <QString>

#include <sys/types.h>

#include <atomic>
#include <mutex>

namespace platform {

// Between the recognizer and its helper, over one socket, in the host's byte order: a picture
// is its width and height (two uint32) and its 8-bit grey rows without padding; the answer is
// a status (uint32), a length (uint32) and the recognised lines in UTF-8, one per line.
namespace recognitionHelper {
constexpr quint32 answerLines = 0;
constexpr quint32 answerFailed = 1;
constexpr qint64 maxPixels = 100'000'000;
} // namespace recognitionHelper

// Text recognition in a helper process (morvane-ocr) of its own, one per engine. The engine's
// layout analysis cannot be interrupted, and on dense pictures it runs for minutes: a process
// can be ended at once, at quit or when its work passes the deadline, and its memory goes
// with it.
class ProcessTextRecognizer final : public TextRecognizer {
public:
    explicit ProcessTextRecognizer(QString helperPath);
    ~ProcessTextRecognizer() override;

    // The helper installed beside the running program.
    static QString installedHelperPath();
    static TextRecognizerFactory factory(const QString &helperPath = installedHelperPath());

    std::optional<QStringList> recognize(const QImage &image) override;
    void cancel() override;
    void setDeadline(std::chrono::milliseconds deadline) override { m_deadline = deadline; }
    bool ranOutOfTime() const override { return m_ranOutOfTime; }

    // The helper's process id while one runs, else 0 (for tests).
    pid_t helperPid() const;

private:
    bool startHelper();
    void endHelper();
    std::optional<QByteArray> awaitAnswer();

    const QString m_helperPath;
    std::chrono::milliseconds m_deadline{std::chrono::seconds(20)};
    bool m_ranOutOfTime = false;
    std::atomic<bool> m_cancelled{false};
    mutable std::mutex m_mutex; // guards m_pid against cancel() from another thread
    pid_t m_pid = 0;
    int m_socket = -1;
};

} // namespace platform
