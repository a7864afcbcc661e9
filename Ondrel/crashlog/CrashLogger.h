#pragma once

#include <QMap>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

// The program's own text log and its crash recorder.
//
// Every entry goes to "morvane.log" in the log folder and, as the bare message, to the logging
// category "com.morvane.clipboard.CrashLogger" at error level. `log` may be called from any
// thread. After `installCrashHandlers`, a fatal signal or an uncaught C++ exception is logged
// and left in "pending_crash.json"; the next launch sends it with `sendPendingCrashReport`.
class CrashLogger {
public:
    // Sends one analytics signal (name, string parameters); the entry wires it to the client.
    using Sender = std::function<void(const QString &name, const QMap<QString, QString> &params)>;

    static constexpr qint64 maxLogSizeAtStart = 1000000; // bytes; larger logs are moved aside
    static constexpr int maxMessageChars = 200;          // user-perceived characters
    static constexpr int maxStackChars = 500;
    static constexpr int maxStackFrames = 10;

    // Creates the folder, rotates an oversized log and writes the session line.
    // `appVersion` is reported with a crash; empty means "unknown".
    explicit CrashLogger(const QString &logFolder, const QString &appVersion = QString());
    ~CrashLogger();
    CrashLogger(const CrashLogger &) = delete;
    CrashLogger &operator=(const CrashLogger &) = delete;

    QString logFolder() const { return m_logFolder; }
    QString logFilePath() const { return m_logFilePath; }
    QString oldLogFilePath() const;
    QString pendingCrashPath() const;

    // Never fails visibly; a failed write loses the entry.
    void log(const QString &message, const std::optional<QString> &details = std::nullopt);

    // Replaces any earlier record, atomically (a crash mid-write never leaves half a record);
    // a record that cannot be written whole leaves the earlier one, or none, in place.
    void writePendingCrash(const QString &type, const QString &message, const QString &stack);

    // Sends "app.crash" for the record the previous run left and removes it. A record that is
    // unreadable or not an object of strings is set aside as "pending_crash.json.broken-<stamp>",
    // and the log says so. Without a sender a readable record is kept for a later launch, so no
    // crash report is dropped.
    void sendPendingCrashReport();
    void setCrashReportSender(Sender sender);

    // From now on every warning, error and fatal message of the program's own logging
    // categories ("com.morvane.clipboard.*": the store, the monitor, the X11 layer, ...) is also
    // written to this log, and so are the monitor's info lines (each tells of one copy, such as
    // one replaced before it could be read); the messages still reach the handler installed
    // before. Undone when this instance goes away.
    void forwardProgramMessages();

    // Runs `work` with every line it writes to stderr also written to this log. Qt never calls
    // a message handler from within itself: work run inside one (the work at quit when the
    // display goes) has its messages passed to stderr alone. Lines of other threads and this
    // log's own entries are not caught twice.
    void logStderrDuring(const std::function<void()> &work);

    // Installs the handlers of SIGABRT, SIGSEGV, SIGBUS, SIGILL and SIGFPE (on an alternate
    // signal stack, so a stack overflow is recorded too) and the terminate handler for uncaught
    // C++ exceptions. Replaces whatever was installed before and calls none of it. Call once,
    // on the main thread, after CrashReporting::start. The handlers use this instance's folder.
    void installCrashHandlers();

    // The terminate handler: records the active exception's type and what(), then aborts.
    [[noreturn]] static void handleUncaughtException();
    // The fatal-signal handler: async-signal-safe; ends the process by the same signal.
    static void handleSignal(int signalNumber);

    static QString signalName(int signalNumber);

private:
    static QString timestamp();
    void writeEntry(const QString &message, const std::optional<QString> &details);
    void recordException(const QString &name, const QString &reason, const QString &frames);
    void setAsideCrashRecord(const QString &why);

    QString m_logFolder;
    QString m_logFilePath;
    QString m_appVersion;
    std::recursive_mutex m_fileMutex; // recursive: the terminate handler may run inside log()
    std::mutex m_senderMutex;
    Sender m_sender;
};
