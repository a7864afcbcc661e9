#include "ProcessTextRecognizer.h"

#include "TesseractTextRecognizer.h"

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcRecognitionProcess, "com.morvane.clipboard.TextRecognizer")

namespace platform {

namespace {

// How often a recognition looks at its helper's work and at a cancel.
constexpr int kPollMs = 50;

// The helper's own memory (heap and private mappings): the language model and a dense 4K
// screenshot take about 130 MB resident; a picture that needs more (noise) fails instead of
// taking hundreds of megabytes.
#ifdef MORVANE_SANITIZE
// The sanitizers' shadow memory counts as data and far exceeds any sensible limit: a sanitized
// helper would not even start under one.
constexpr rlim_t kHelperDataLimit = RLIM_INFINITY;
#else
constexpr rlim_t kHelperDataLimit = 160 * 1024 * 1024;
#endif

// The processor time a live (not yet reaped) child has used.
std::chrono::milliseconds cpuTimeOf(pid_t pid)
{
    clockid_t clock;
    timespec used{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0)
        return {};
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(used.tv_sec) +
                                                                 std::chrono::nanoseconds(used.tv_nsec));
}

} // namespace

ProcessTextRecognizer::ProcessTextRecognizer(QString helperPath) : m_helperPath(std::move(helperPath)) {}

ProcessTextRecognizer::~ProcessTextRecognizer()
{
    endHelper();
}

QString ProcessTextRecognizer::installedHelperPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("morvane-ocr"));
}

TextRecognizerFactory ProcessTextRecognizer::factory(const QString &helperPath)
{
    return [helperPath]() -> std::unique_ptr<TextRecognizer> {
        return std::make_unique<ProcessTextRecognizer>(helperPath);
    };
}

pid_t ProcessTextRecognizer::helperPid() const
{
    std::lock_guard lock(m_mutex);
    return m_pid;
}

void ProcessTextRecognizer::cancel()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    // Not reaped yet while m_pid is set, so the id is still this helper's.
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

bool ProcessTextRecognizer::startHelper()
{
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return false;
    const QByteArray path = QFile::encodeName(m_helperPath);
    char *const argv[] = {const_cast<char *>(path.constData()), nullptr};
    const rlimit dataLimit{kHelperDataLimit, kHelperDataLimit};
    std::lock_guard lock(m_mutex);
    if (m_cancelled) {
        ::close(sockets[0]);
        ::close(sockets[1]);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the parent has other threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setrlimit(RLIMIT_DATA, &dataLimit);
        ::dup2(sockets[1], STDIN_FILENO);
        ::dup2(sockets[1], STDOUT_FILENO);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(sockets[1]);
    if (pid < 0) {
        ::close(sockets[0]);
        return false;
    }
    m_pid = pid;
    m_socket = sockets[0];
    return true;
}

void ProcessTextRecognizer::endHelper()
{
    pid_t pid;
    {
        std::lock_guard lock(m_mutex);
        pid = m_pid;
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
    if (pid > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(m_mutex);
        m_pid = 0;
    }
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

std::optional<QStringList> ProcessTextRecognizer::recognize(const QImage &image)
{
    m_overrun = Overrun::none;
    if (image.isNull() || m_cancelled || qint64(image.width()) * image.height() > recognitionHelper::maxPixels)
        return std::nullopt;
    const QImage gray = TesseractTextRecognizer::grayOnWhite(image);
    for (bool retried = false;; retried = true) {
        // A helper kept from an earlier picture may have died since, while idle.
        const bool kept = m_socket >= 0;
        if (!kept && !startHelper())
            return std::nullopt;
        Answer answer;
        const Exchange outcome = exchange(gray, &answer);
        if (outcome == Exchange::answered) {
            if (answer.status != recognitionHelper::answerLines)
                return std::nullopt;
            const QString lines = QString::fromUtf8(answer.text);
            return lines.isEmpty() ? QStringList() : lines.split(QLatin1Char('\n'));
        }
        // Ended, stuck, out of time or out of turn: the next picture gets a new helper.
        endHelper();
        switch (outcome) {
        case Exchange::helperEnded:
            if (kept && !retried && !m_cancelled) {
                qCInfo(lcRecognitionProcess,
                       "The text recognition helper had ended while idle; a new one reads the picture");
                continue;
            }
            qCWarning(lcRecognitionProcess, "The text recognition helper %s ended without an answer",
                      qPrintable(m_helperPath));
            break;
        case Exchange::workDeadline:
            m_overrun = Overrun::work;
            break;
        case Exchange::wallClockDeadline:
            m_overrun = Overrun::wallClock;
            break;
        case Exchange::oversized:
            qCWarning(lcRecognitionProcess,
                      "The text recognition helper %s announced an answer of %u bytes, over the limit of %u; it was "
                      "ended",
                      qPrintable(m_helperPath), answer.length, recognitionHelper::maxAnswerBytes);
            break;
        case Exchange::outOfTurn:
            qCWarning(lcRecognitionProcess,
                      "The text recognition helper %s answered before it had read the picture; it was ended",
                      qPrintable(m_helperPath));
            break;
        case Exchange::answered:
        case Exchange::cancelled:
            break;
        }
        return std::nullopt;
    }
}

ProcessTextRecognizer::Exchange ProcessTextRecognizer::exchange(const QImage &gray, Answer *answer)
{
    pid_t pid;
    {
        std::lock_guard lock(m_mutex);
        pid = m_pid;
    }
    const std::chrono::milliseconds workAtStart = cpuTimeOf(pid);
    const auto startedAt = std::chrono::steady_clock::now();

    // What is left to send: the header, then each row (a QImage row may be padded).
    const quint32 size[2] = {quint32(gray.width()), quint32(gray.height())};
    int row = -1;
    size_t sentOfPiece = 0;
    const auto piece = [&]() -> std::pair<const char *, size_t> {
        if (row < 0)
            return {reinterpret_cast<const char *>(size), sizeof size};
        return {reinterpret_cast<const char *>(gray.constScanLine(row)), size_t(gray.width())};
    };

    constexpr size_t headerSize = 2 * sizeof(quint32);
    char header[headerSize];
    size_t headerRead = 0;
    char chunk[16384];
    for (;;) {
        if (m_cancelled)
            return Exchange::cancelled;
        const bool sending = row < gray.height();
        pollfd wait{m_socket, short(POLLIN | (sending ? POLLOUT : 0)), 0};
        const int ready = ::poll(&wait, 1, kPollMs);
        if (ready < 0 && errno != EINTR)
            return Exchange::helperEnded;
        if (ready > 0 && (wait.revents & POLLIN)) {
            // Never more than the answer still owes: what follows it would be out of turn.
            const bool inHeader = headerRead < headerSize;
            char *into = inHeader ? header + headerRead : chunk;
            const size_t want = inHeader ? headerSize - headerRead
                                         : std::min(sizeof chunk, size_t(answer->length) - size_t(answer->text.size()));
            const ssize_t got = ::recv(m_socket, into, want, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                return Exchange::helperEnded;
            if (got > 0) {
                if (inHeader) {
                    headerRead += size_t(got);
                    if (headerRead == headerSize) {
                        memcpy(&answer->status, header, sizeof(quint32));
                        memcpy(&answer->length, header + sizeof(quint32), sizeof(quint32));
                        // Checked before any of it is read: the length is the helper's word.
                        if (answer->length > recognitionHelper::maxAnswerBytes)
                            return Exchange::oversized;
                    }
                } else {
                    answer->text.append(chunk, got);
                }
                if (headerRead == headerSize && size_t(answer->text.size()) == answer->length)
                    return sending ? Exchange::outOfTurn : Exchange::answered;
            }
        } else if (ready > 0 && (wait.revents & (POLLHUP | POLLERR))) {
            return Exchange::helperEnded;
        }
        if (ready > 0 && sending && (wait.revents & POLLOUT)) {
            const auto [data, length] = piece();
            const ssize_t sent =
                ::send(m_socket, data + sentOfPiece, length - sentOfPiece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EINTR && errno != EAGAIN)
                return Exchange::helperEnded;
            if (sent > 0 && (sentOfPiece += size_t(sent)) == length) {
                ++row;
                sentOfPiece = 0;
            }
        }
        // The helper's own processor time: a busy machine does not shorten its turn.
        if (cpuTimeOf(pid) - workAtStart > m_workDeadline)
            return Exchange::workDeadline;
        // A stopped helper, or one that reads nothing, does no work at all.
        if (std::chrono::steady_clock::now() - startedAt > m_wallClockDeadline)
            return Exchange::wallClockDeadline;
    }
}

} // namespace platform
