/*
 * Keeps a text log of the program in one folder and records crashes so that a later launch can
 * report them. The constructor rotates an oversized log once and marks the session start; log()
 * and writeEntry() append timestamped UTF-8 entries under a mutex. forwardProgramMessages() routes
 * the program's own warnings, errors and selected info lines into that file through a chained Qt
 * message handler. logStderrDuring() catches what a piece of work writes to fd 2 in an in-memory
 * file, then replays it to the real stderr and to the log. installCrashHandlers() must run before
 * crashes are recorded: the terminate handler writes a JSON pending-crash record through this
 * instance, and sendPendingCrashReport() on a later start hands that record to the sender, or sets
 * it aside when it cannot be read.
 */
#include "crashlog/CrashLogger.h"

#include "crashlog/CrashSignalHandlers.h"
#include "platform/CrashReporting.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCrashLogger, "com.morvane.clipboard.CrashLogger")


namespace {

const QString logFileName = QStringLiteral("morvane.log");
const QString oldLogFileName = QStringLiteral("morvane.old.log");
const QString pendingCrashFileName = QStringLiteral("pending_crash.json");
const QString sessionStartMessage = QStringLiteral("--- Morvane session started ---");
const QString unknownValue = QStringLiteral("unknown");

// The instance whose folder the terminate handler writes to.
std::atomic<CrashLogger *> g_handlerOwner{nullptr};

// The first `count` user-perceived characters (grapheme clusters) of `text`.
QString leftGraphemes(const QString &text, int count)
{
    // Each boundary passed counts one cluster. With "e" plus a combining accent, then "x", and
    // count 1, the first boundary is at 2, so "é" (two units) is returned. Text with fewer
    // clusters than `count` runs out (-1) and is returned whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    while (seen < count && finder.toNextBoundary() != -1)
        ++seen;
    return seen < count ? text : text.left(finder.position());
}

QString demangle(const char *mangled)
{
    int status = 0;
    // The demangler returns a malloc'd buffer, which is freed here; on any failure (status not 0)
    // the mangled name is returned as it is.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     &std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : mangled);
}

QString currentFrames(int maxFrames)
{
    // The array is sized by the class maximum, and the min below keeps backtrace within it
    // whatever `maxFrames` asks for.
    void *frames[CrashLogger::maxStackFrames];
    const int count = backtrace(frames, std::min(maxFrames, CrashLogger::maxStackFrames));
    // backtrace_symbols returns one malloc'd block holding both the pointers and the strings, so a
    // single free releases all of it; when it returns null the loop adds nothing and the result is
    // empty.
    std::unique_ptr<char *, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    QStringList lines;
    for (int i = 0; symbols && i < count; ++i)
        lines << QString::fromUtf8(symbols.get()[i]);
    return lines.join(QLatin1Char('\n'));
}

// The instance that program messages are forwarded to, and the handler before ours.
std::atomic<CrashLogger *> g_forwardTarget{nullptr};
// Set only by the first forwardProgramMessages() and put back by the destructor of the instance
// that is then the target.
QtMessageHandler g_previousHandler = nullptr;
// The real stderr while logStderrDuring catches fd 2; -1 otherwise.
std::atomic<int> g_realStderr{-1};

void writeAll(int fd, const QByteArray &bytes)
{
    // Advances past partial writes and retries on EINTR; any other error, or a zero write,
    // silently drops the rest.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

// Where a message goes to stderr: past the catching of logStderrDuring, whose work did not
// write it, or it would be logged twice.
void printToStderr(const QByteArray &line)
{
    if (const int fd = g_realStderr.load(); fd >= 0)
        writeAll(fd, line);
    else
        std::fputs(line.constData(), stderr);
}

// Besides warnings and errors: info lines of these categories each tell of one copy, so they
// come no faster than the copies do.
bool forwardsInfo(const QByteArray &category)
{
    return category == QByteArrayLiteral("com.morvane.clipboard.ClipboardMonitor");
}

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "error";
    case QtFatalMsg:
        return "fatal";
    default:
        return "info";
    }
}

void forwardMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    static const QByteArray programPrefix = QByteArrayLiteral("com.morvane.clipboard.");
    // A null category becomes empty, which fails the prefix test below, so such messages are only
    // passed on.
    const QByteArray category(context.category ? context.category : "");
    // log() copies each entry to our own category: that one is already in the file.
    if (type != QtDebugMsg && (type != QtInfoMsg || forwardsInfo(category)) && category.startsWith(programPrefix) &&
        category != QByteArrayLiteral("com.morvane.clipboard.CrashLogger")) {
        if (CrashLogger *logger = g_forwardTarget.load()) {
            logger->log(QString::fromLatin1(category.mid(programPrefix.size())) + QLatin1Char(' ') +
                        QLatin1String(levelName(type)) + QStringLiteral(": ") + text);
        }
    }
    // Every message still reaches the previous handler, or stderr in Qt's format, whether or not
    // it was copied to the file.
    if (g_previousHandler)
        g_previousHandler(type, context, text);
    else
        printToStderr((qFormatLogMessage(type, context, text) + QLatin1Char('\n')).toLocal8Bit());
}

} // namespace

void CrashLogger::forwardProgramMessages()
{
    // Only the first call installs the handler; a later call just retargets, so the saved previous
    // handler stays the one from before ours.
    if (g_forwardTarget.exchange(this) == nullptr)
        g_previousHandler = qInstallMessageHandler(forwardMessage);
}

CrashLogger::CrashLogger(const QString &logFolder, const QString &appVersion)
    : m_logFolder(logFolder)
    , m_logFilePath(QDir(logFolder).filePath(logFileName))
    , m_appVersion(appVersion.isEmpty() ? unknownValue : appVersion)
{
    QDir().mkpath(m_logFolder);
    // The size is only tested here; during a run the log grows without limit.
    const QFileInfo info(m_logFilePath);
    // The old log is removed first because QFile::rename does not overwrite an existing file.
    if (info.exists() && info.size() > maxLogSizeAtStart) {
        QFile::remove(oldLogFilePath());
        QFile::rename(m_logFilePath, oldLogFilePath());
    }
    log(sessionStartMessage);
}

CrashLogger::~CrashLogger()
{
    // Each exchange clears a global only while it still points at this instance. A failed exchange
    // writes the current value into `self`, so it is reset before the second one.
    CrashLogger *self = this;
    g_handlerOwner.compare_exchange_strong(self, nullptr);
    self = this;
    if (g_forwardTarget.compare_exchange_strong(self, nullptr))
        qInstallMessageHandler(g_previousHandler);
}

QString CrashLogger::oldLogFilePath() const
{
    return QDir(m_logFolder).filePath(oldLogFileName);
}

QString CrashLogger::pendingCrashPath() const
{
    return QDir(m_logFolder).filePath(pendingCrashFileName);
}

QString CrashLogger::timestamp()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Each stamp refreshes the offset kept for the crash-safe code, whose signal handler stamps
    // with it without computing it.
    crashsafe::setUtcOffset(now.offsetFromUtc());
    return now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void CrashLogger::log(const QString &message, const std::optional<QString> &details)
{
    // While stderr is caught, qCCritical output would land in the caught fd and be written to the
    // file a second time on replay, so it goes past the catch instead.
    if (g_realStderr.load() >= 0)
        printToStderr((QString::fromLatin1(lcCrashLogger().categoryName()) + QStringLiteral(": ") + message +
                       QLatin1Char('\n'))
                          .toLocal8Bit());
    else
        qCCritical(lcCrashLogger, "%s", qUtf8Printable(message));
    writeEntry(message, details);
}

void CrashLogger::writeEntry(const QString &message, const std::optional<QString> &details)
{
    // Details follow on their own lines, each indented by two spaces: "a\nb" becomes "\n  a\n  b".
    QString entry = QLatin1Char('[') + timestamp() + QStringLiteral("] ") + message;
    if (details) {
        QString indented = *details;
        indented.replace(QLatin1Char('\n'), QStringLiteral("\n  "));
        entry += QStringLiteral("\n  ") + indented;
    }
    entry += QLatin1Char('\n');

    const QByteArray bytes = entry.toUtf8();
    // The file is opened per entry under the lock, so entries from several threads are appended
    // whole and no handle is held between calls.
    std::lock_guard lock(m_fileMutex);
    QFile file(m_logFilePath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(bytes);
}

void CrashLogger::logStderrDuring(const std::function<void()> &work)
{
    std::fflush(stderr);
    // An anonymous in-memory file takes fd 2's output; CLOEXEC keeps it and the duplicate below
    // from leaking into child processes.
    const int caught = ::memfd_create("morvane-stderr", MFD_CLOEXEC);
    const int real = caught < 0 ? -1 : ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int expected = -1;
    // Only one catch may be active: the exchange fails for a nested or concurrent call, which then
    // runs its work uncaught.
    if (real < 0 || !g_realStderr.compare_exchange_strong(expected, real)) {
        // Nothing to catch with, or caught already by an outer call: the work runs as it is.
        if (caught >= 0)
            ::close(caught);
        if (real >= 0)
            ::close(real);
        work();
        return;
    }
    if (::dup2(caught, STDERR_FILENO) < 0) {
        g_realStderr.store(-1);
        ::close(caught);
        work();
        return;
    }
    work();
    // Flushed before fd 2 is restored so stdio's buffered output still lands in the caught file.
    std::fflush(stderr);
    ::dup2(real, STDERR_FILENO);
    g_realStderr.store(-1);
    // `real` stays open: another thread may have read it a moment ago and still write to it.

    QByteArray lines;
    char buffer[4096];
    // Reads from offset 0 with pread, since the fd's own offset sits at the end after the writes;
    // interrupted reads are retried.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(caught, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        lines.append(buffer, n);
        at += n;
    }
    ::close(caught);
    // The caught bytes go on to the real stderr, and each non-empty line becomes its own entry
    // stamped at replay time.
    writeAll(STDERR_FILENO, lines);
    for (const QString &line : QString::fromLocal8Bit(lines).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        writeEntry(line, std::nullopt);
}

void CrashLogger::writePendingCrash(const QString &type, const QString &message, const QString &stack)
{
    // Message and stack are cut at cluster boundaries, so no user-perceived character is split in
    // the record.
    const QJsonObject record{
        {QStringLiteral("type"), type},
        {QStringLiteral("message"), leftGraphemes(message, maxMessageChars)},
        {QStringLiteral("stack"), leftGraphemes(stack, maxStackChars)},
        {QStringLiteral("timestamp"), timestamp()},
    };
    const QByteArray bytes = QJsonDocument(record).toJson(QJsonDocument::Compact);
    // QSaveFile writes to a temporary file and replaces the target only at commit, so a failure
    // midway leaves the earlier record.
    QSaveFile file(pendingCrashPath());
    // Unbuffered: a buffered write that the disk cut short would still be committed whole.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return;
    }
    file.commit(); // a failed commit leaves the earlier record, or none, in place
}

void CrashLogger::setCrashReportSender(Sender sender)
{
    std::lock_guard lock(m_senderMutex);
    m_sender = std::move(sender);
}

void CrashLogger::sendPendingCrashReport()
{
    const QString path = pendingCrashPath();
    if (!QFileInfo::exists(path))
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setAsideCrashRecord(file.errorString());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError) {
        setAsideCrashRecord(error.errorString());
        return;
    }
    if (!document.isObject()) {
        setAsideCrashRecord(QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject record = document.object();
    // Every value must be a string, as writePendingCrash() writes them; any other makes the whole
    // record unreadable.
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        if (!it.value().isString()) {
            setAsideCrashRecord(QStringLiteral("the value of \"%1\" is not a string").arg(it.key()));
            return;
        }
    }

    // The sender is copied under the lock and called without it, so a slow send does not block
    // setCrashReportSender().
    Sender sender;
    {
        std::lock_guard lock(m_senderMutex);
        sender = m_sender;
    }
    if (!sender) {
        // Deleting it now would drop the report for good; a later launch with analytics sends it.
        qCInfo(lcCrashLogger) << "No analytics sender; the pending crash report is kept";
        return;
    }

    // Missing keys read as "unknown" rather than failing.
    const QString message = record.value(QStringLiteral("message")).toString(unknownValue);
    sender(QStringLiteral("app.crash"),
           {{QStringLiteral("type"), record.value(QStringLiteral("type")).toString(unknownValue)},
            {QStringLiteral("message"), message},
            {QStringLiteral("version"), m_appVersion}});
    log(QStringLiteral("Sent pending crash report to Tavlin: ") + message);
    // The record is removed only after the sender call returns.
    QFile::remove(path);
}

void CrashLogger::setAsideCrashRecord(const QString &why)
{
    // Left in place it would be met, and passed over, at every start.
    const QString path = pendingCrashPath();
    // Names are unique by second, and clashes get a counter: stamp, then stamp-2, stamp-3 and so
    // on.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".broken-") + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".broken-%1-%2").arg(stamp).arg(n);
    if (QFile::rename(path, aside))
        log(QStringLiteral("Crash record %1 could not be read (%2); set aside as %3").arg(path, why, aside));
    else
        log(QStringLiteral("Crash record %1 could not be read (%2) and could not be set aside").arg(path, why));
}

QString CrashLogger::signalName(int signalNumber)
{
    // Unnamed numbers fall back to a numeric form: 99 becomes "SIG99".
    if (const char *name = crashsafe::signalNameRaw(signalNumber))
        return QString::fromLatin1(name);
    return QStringLiteral("SIG") + QString::number(signalNumber);
}

void CrashLogger::installCrashHandlers()
{
    // The paths are handed over first, so the handlers installed below already know where to
    // write.
    crashsafe::prepare(m_logFilePath, pendingCrashPath());
    timestamp(); // primes the UTC offset the signal handler stamps with
    g_handlerOwner.store(this);
    std::set_terminate(&CrashLogger::handleUncaughtException);
    crashsafe::installSignalHandlers(&CrashLogger::handleSignal);
}

void CrashLogger::handleSignal(int signalNumber)
{
    crashsafe::onFatalSignal(signalNumber);
}

void CrashLogger::recordException(const QString &name, const QString &reason, const QString &frames)
{
    log(QStringLiteral("UNCAUGHT EXCEPTION: ") + name,
        QStringLiteral("Reason: ") + reason + QStringLiteral("\nStack:\n") + frames);
    writePendingCrash(QStringLiteral("exception"), name + QStringLiteral(": ") + reason, frames);
    // Trailing line ends are trimmed so the entry's indented block does not end with empty lines.
    QString breadcrumbs = QString::fromUtf8(platform::CrashReporting::breadcrumbText());
    while (breadcrumbs.endsWith(QLatin1Char('\n')))
        breadcrumbs.chop(1);
    if (!breadcrumbs.isEmpty())
        log(QStringLiteral("Breadcrumbs:"), breadcrumbs);
}

void CrashLogger::handleUncaughtException()
{
    // A second entry, such as a terminate raised while recording, aborts at once without recording
    // again.
    static std::atomic<bool> entered{false};
    if (entered.exchange(true))
        crashsafe::dieBySignal(SIGABRT);

    CrashLogger *logger = g_handlerOwner.load();
    // Recording builds strings and may itself throw; then only a fixed raw record is written.
    try {
        QString name = QStringLiteral("std::terminate");
        QString reason;
        // Rethrowing the current exception is the way to learn its type and, for std::exception,
        // its what() text.
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception &e) {
                name = demangle(typeid(e).name());
                reason = QString::fromUtf8(e.what());
            } catch (...) {
                // For exceptions not derived from std::exception only the type name is known, and
                // the reason stays "unknown".
                const std::type_info *type = abi::__cxa_current_exception_type();
                name = type ? demangle(type->name()) : unknownValue;
            }
        }
        if (reason.isEmpty())
            reason = unknownValue;
        // With no owning instance (none installed, or destroyed), only the raw record is written
        // and nothing is logged.
        if (logger)
            logger->recordException(name, reason, currentFrames(maxStackFrames));
        else
            crashsafe::writeExceptionRecordRaw(qUtf8Printable(name + QStringLiteral(": ") + reason));
    } catch (...) {
        crashsafe::writeExceptionRecordRaw("unknown: unknown");
    }
    // The abort that follows must not replace the exception's record with a SIGABRT one.
    crashsafe::markRecorded();
    crashsafe::dieBySignal(SIGABRT);
}
