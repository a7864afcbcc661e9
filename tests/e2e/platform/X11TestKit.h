// What the tests of the X11 backends share: the programs they start, and the snapshot of each
// clipboard change, asked for as the capture asks for it.
#pragma once

#include "platform/x11/X11Pasteboard.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QImageWriter>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <optional>

namespace x11test {

// Waits scale for a busy machine; only a failing test waits this long.
inline int scaled(int ms)
{
    return int(ms * qEnvironmentVariable("MORVANE_TEST_TIMEOUT_SCALE", QStringLiteral("1")).toDouble());
}
inline const int kProcessTimeoutMs = scaled(30000);
// Reads that wait on a slow owner or move many megabytes.
inline const int kSlowReadTimeoutMs = 4 * kProcessTimeoutMs;

inline QByteArray noisePng(int side, int compression)
{
    QImage image(side, side, QImage::Format_RGB32);
    auto *rng = QRandomGenerator::global();
    for (int y = 0; y < side; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = rng->generate() | 0xff000000u;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(compression);
    writer.write(image);
    return bytes;
}

// Programs a test starts that stay running (clipboard owners, windows); ended by endAll().
class Programs {
public:
    Programs() = default;
    Programs(const Programs &) = delete;
    Programs &operator=(const Programs &) = delete;
    ~Programs() { endAll(); }

    // Null when it did not start; input, when given, is written and the channel closed.
    QProcess *start(const QString &program, const QStringList &args, const QByteArray &input = {})
    {
        auto *process = new QProcess;
        m_processes.append(process);
        process->start(program, args);
        if (!process->waitForStarted(kProcessTimeoutMs))
            return nullptr;
        if (!input.isNull()) {
            process->write(input);
            process->closeWriteChannel();
        }
        return process;
    }

    // Starts an owner and waits for its "ready"; null when it did not start or say so.
    QProcess *startOwner(const QString &program, const QStringList &args)
    {
        QProcess *owner = start(program, args);
        if (!owner || !owner->waitForReadyRead(kProcessTimeoutMs) || owner->readLine().trimmed() != "ready")
            return nullptr;
        return owner;
    }

    void endAll()
    {
        for (QProcess *process : std::as_const(m_processes)) {
            process->kill();
            process->waitForFinished(kProcessTimeoutMs);
            delete process;
        }
        m_processes.clear();
    }

private:
    QList<QProcess *> m_processes;
};

// Until a line that holds `word` comes from the program; false when it ended or fell silent.
inline bool waitForLine(QProcess *program, const QByteArray &word)
{
    for (;;) {
        while (program->canReadLine()) {
            if (program->readLine().contains(word))
                return true;
        }
        if (!program->waitForReadyRead(kProcessTimeoutMs))
            return false;
    }
}

// Each change's snapshot, asked for as soon as the main thread hears of the change, as the
// capture asks: the copy the reader read ahead is the one answered, not read again.
class Changes : public QObject {
public:
    explicit Changes(platform::X11Pasteboard &pasteboard) : m_pasteboard(pasteboard)
    {
        connect(&pasteboard, &platform::Pasteboard::changed, this, [this] {
            const quint64 ticket = ++s_ticket;
            m_tickets.insert(ticket, m_pasteboard.changeCount());
            m_pasteboard.requestSnapshot(ticket);
        });
        connect(&pasteboard, &platform::Pasteboard::snapshotReady, this,
                [this](quint64 ticket, const platform::PasteboardSnapshot &snapshot) {
                    if (m_tickets.contains(ticket))
                        m_answers.insert(m_tickets.value(ticket), snapshot);
                });
    }

    // The answer for the latest change heard of; absent while it is being read.
    std::optional<platform::PasteboardSnapshot> latest() const
    {
        if (m_tickets.isEmpty() || !m_answers.contains(m_tickets.last()))
            return std::nullopt;
        return m_answers.value(m_tickets.last());
    }
    // The answer for that change count; absent while it is being read.
    std::optional<platform::PasteboardSnapshot> answerFor(qint64 change) const
    {
        return m_answers.contains(change) ? std::optional(m_answers.value(change)) : std::nullopt;
    }
    // Every answer that came, in the order of the changes.
    QList<platform::PasteboardSnapshot> answers() const { return m_answers.values(); }

    // Until the latest change's answer satisfies `accept`. Any other answer ends the wait at
    // once, and so does `owner` (when given) ending: the answer awaited can no longer come.
    // The answer, or absent.
    template<typename Accept>
    std::optional<platform::PasteboardSnapshot> waitFor(Accept accept, const QProcess *owner = nullptr,
                                                        int timeoutMs = kSlowReadTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            std::optional<platform::PasteboardSnapshot> answer = latest();
            if (answer && accept(*answer))
                return answer;
            if (answer) {
                qWarning("another answer came: status %d, types %s, text %s", int(answer->status()),
                         qPrintable(answer->types().join(QLatin1Char(' '))),
                         qPrintable(answer->string().value_or(QStringLiteral("(none)")).left(80)));
                return std::nullopt;
            }
            if (owner && owner->state() == QProcess::NotRunning) {
                qWarning("the owner ended before its copy was read");
                return std::nullopt;
            }
            if (deadline.hasExpired()) {
                qWarning("no answer in time");
                return std::nullopt;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    // Lets the changes so far be: what comes next is all a test looks at.
    void forget()
    {
        m_tickets.clear();
        m_answers.clear();
    }

    // Tickets are unique in the process: another helper's never answers one of ours.
    static inline quint64 s_ticket = 1000000;

private:
    platform::X11Pasteboard &m_pasteboard;
    QMap<quint64, qint64> m_tickets; // ticket: the change count asked for
    QMap<qint64, platform::PasteboardSnapshot> m_answers;
};

} // namespace x11test
