/*
 * Turns termination signals into event-loop work. The signal handler only writes the signal number
 * as one byte into one end of a socket pair, and a notifier on the other end runs drain() in the
 * event loop, where quitting is allowed. The first signal emits quitRequested, or quits directly
 * when nothing is connected; any later signal quits at once.
 */
#include "UnixSignalQuitter.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaMethod>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSignals, "com.morvane.clipboard.App")

namespace {
// Kept at file scope because the static handler cannot reach an instance.
int s_fds[2] = {-1, -1};
}

UnixSignalQuitter::UnixSignalQuitter(QObject *parent) : QObject(parent)
{
    // If the pair cannot be created, no handler is installed and the signals keep their default
    // action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_fds) != 0) {
        qCWarning(lcSignals, "Cannot watch SIGTERM, SIGINT and SIGHUP: no socket pair");
        return;
    }
    ::fcntl(s_fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(s_fds[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(s_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignalQuitter::drain);

    struct sigaction action = {};
    action.sa_handler = &UnixSignalQuitter::onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupted instead of failing them.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

UnixSignalQuitter::~UnixSignalQuitter()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

void UnixSignalQuitter::onSignal(int signalNumber)
{
    const char byte = char(signalNumber);
    // The write is non-blocking; if the buffer is full the byte is dropped, and the bytes already
    // waiting still wake drain().
    [[maybe_unused]] ssize_t n = ::write(s_fds[0], &byte, 1);
}

void UnixSignalQuitter::drain()
{
    char buffer[16];
    // Reads until empty so the notifier does not fire again; several quick signals count as one
    // request.
    while (::read(s_fds[1], buffer, sizeof buffer) > 0) {
    }
    if (m_requested) {
        QCoreApplication::quit();
        return;
    }
    m_requested = true;
    qCInfo(lcSignals, "Quit requested by a signal");
    if (isSignalConnected(QMetaMethod::fromSignal(&UnixSignalQuitter::quitRequested)))
        Q_EMIT quitRequested();
    else
        QCoreApplication::quit();
}
