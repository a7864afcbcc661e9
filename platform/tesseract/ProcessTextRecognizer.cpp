#include "ProcessTextRecognizer.h"

#include "TesseractTextRecognizer.h"

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QLoggingCategory>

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
constexpr rlim_t kHelperDataLimit = 160 * 1024 * 1024;

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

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
    m_ranOutOfTime = false;
    if (image.isNull() || m_cancelled || qint64(image.width()) * image.height() > recognitionHelper::maxPixels)
        return std::nullopt;
    if (m_socket < 0 && !startHelper())
        return std::nullopt;
    const QImage gray = TesseractTextRecognizer::grayOnWhite(image);
    const quint32 size[2] = {quint32(gray.width()), quint32(gray.height())};
    bool sent = sendAll(m_socket, reinterpret_cast<const char *>(size), sizeof size);
    for (int y = 0; sent && y < gray.height(); ++y)
        sent = sendAll(m_socket, reinterpret_cast<const char *>(gray.constScanLine(y)), size_t(gray.width()));
    const std::optional<QByteArray> answer = sent ? awaitAnswer() : std::nullopt;
    if (!answer) {
        // Ended, crashed, or out of time: the next picture gets a new helper.
        endHelper();
        if (!m_ranOutOfTime && !m_cancelled)
            qCWarning(lcRecognitionProcess, "The text recognition helper %s ended without an answer",
                      qPrintable(m_helperPath));
        return std::nullopt;
    }
    quint32 status;
    memcpy(&status, answer->constData(), sizeof status);
    if (status != recognitionHelper::answerLines)
        return std::nullopt;
    const QString text = QString::fromUtf8(answer->mid(2 * sizeof(quint32)));
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// The whole answer, header included; none when the helper ends or passes the deadline first.
std::optional<QByteArray> ProcessTextRecognizer::awaitAnswer()
{
    pid_t pid;
    {
        std::lock_guard lock(m_mutex);
        pid = m_pid;
    }
    const std::chrono::milliseconds startedAt = cpuTimeOf(pid);
    QByteArray answer;
    char chunk[16384];
    for (;;) {
        if (m_cancelled)
            return std::nullopt;
        pollfd wait{m_socket, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kPollMs);
        if (ready < 0 && errno != EINTR)
            return std::nullopt;
        if (ready > 0) {
            const ssize_t got = ::recv(m_socket, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            answer.append(chunk, got);
            if (answer.size() >= qsizetype(2 * sizeof(quint32))) {
                quint32 length;
                memcpy(&length, answer.constData() + sizeof(quint32), sizeof length);
                if (answer.size() >= qsizetype(2 * sizeof(quint32) + length))
                    return answer;
            }
            continue;
        }
        // The helper's own processor time: a busy machine does not shorten its turn.
        if (cpuTimeOf(pid) - startedAt > m_deadline) {
            m_ranOutOfTime = true;
            return std::nullopt;
        }
    }
}

} // namespace platform
