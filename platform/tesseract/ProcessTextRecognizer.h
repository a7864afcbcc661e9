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
// The recognised text of a dense 4K screenshot is tens of kilobytes: a longer answer is a
// helper gone wrong, ended before its answer takes the memory it claims.
constexpr quint32 maxAnswerBytes = 1024 * 1024;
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
    void setDeadlines(std::chrono::milliseconds work, std::chrono::milliseconds wallClock) override
    {
        m_workDeadline = work;
        m_wallClockDeadline = wallClock;
    }
    Overrun overrun() const override { return m_overrun; }

    // The helper's process id while one runs, else 0 (for tests).
    pid_t helperPid() const;

private:
    // How one picture's turn with the helper ended.
    enum class Exchange { answered, helperEnded, cancelled, workDeadline, wallClockDeadline, oversized, outOfTurn };
    struct Answer {
        quint32 status = recognitionHelper::answerFailed;
        quint32 length = 0; // as announced
        QByteArray text;
    };

    bool startHelper();
    void endHelper();
    // Sends the picture and reads the answer (status, then the text), never blocking past a
    // deadline or a cancel: a helper that is stopped or reads nothing fills the socket.
    Exchange exchange(const QImage &gray, Answer *answer);

    const QString m_helperPath;
    std::chrono::milliseconds m_workDeadline{std::chrono::seconds(20)};
    std::chrono::milliseconds m_wallClockDeadline{std::chrono::seconds(120)};
    Overrun m_overrun = Overrun::none;
    std::atomic<bool> m_cancelled{false};
    mutable std::mutex m_mutex; // guards m_pid against cancel() from another thread
    pid_t m_pid = 0;
    int m_socket = -1;
};

} // namespace platform
