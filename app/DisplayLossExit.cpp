#include "DisplayLossExit.h"

#include "crashlog/CrashLogger.h"

#include <QCoreApplication>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace
{

std::function<void()> g_finish;
CrashLogger *g_log = nullptr;
QtMessageHandler g_previous = nullptr;
std::atomic<bool> g_armed{false};
std::atomic<bool> g_ending{false};

void logLine(const QString &line)
{
    if (g_log)
        g_log->log(line);
}

bool onMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void endNow()
{
    if (g_ending.exchange(true)) {
        if (onMainThread())
            return; // reported again while the work at quit runs; it ends the process itself
        // Another thread is ending the process already; this one waits for its end.
        for (;;)
            ::pause();
    }
    if (onMainThread()) {
        logLine(QStringLiteral("Morvane is ending without an orderly quit (its display is gone); the work at "
                               "quit runs now"));
        // Usually inside Qt's message handler, where Qt sends this thread's messages to stderr alone.
        if (g_log)
            g_log->logStderrDuring(g_finish);
        else
            g_finish();
    } else {
        // The store and the purge belong to the main thread; what they owe stays owed.
        logLine(QStringLiteral("Morvane is ending without an orderly quit, off the main thread; the work at quit "
                               "does not run, and a purge at quit is owed to the next start"));
    }
    std::fflush(stderr);
    ::_exit(1);
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (g_previous)
        g_previous(type, context, text);
    else
        std::fputs(qPrintable(qFormatLogMessage(type, context, text) + QLatin1Char('\n')), stderr);
    // WORKAROUND: Qt's X11 plugin calls exit(1) right after this warning when its display
    // connection breaks (from the event loop, or from Xlib's I/O error handler); it offers no
    // other hook, and this is the last moment before the teardown starts.
    if (type == QtWarningMsg && g_armed.load() && text.startsWith(QLatin1String("The X11 connection broke")))
        endNow();
}

void atExit()
{
    // Any other exit() without an orderly quit takes the same way out.
    if (g_armed.load())
        endNow();
}

} // namespace

namespace DisplayLossExit
{

void install(CrashLogger &log, std::function<void()> finish)
{
    if (g_armed.exchange(true))
        return;
    g_log = &log;
    g_finish = std::move(finish);
    g_previous = qInstallMessageHandler(&handleMessage);
    std::atexit(&atExit);
}

void disarm()
{
    g_armed = false;
}

} // namespace DisplayLossExit
