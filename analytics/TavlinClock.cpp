/*
 * Holds the client's replaceable clock and posts work to the thread that owns the
 * QCoreApplication.
 */
#include "TavlinClock.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <mutex>

namespace tavlin {
namespace {
std::mutex s_clockMutex;
std::function<QDateTime()> s_provider;
} // namespace

QDateTime now()
{
    {
        // The provider runs while the lock is held, so it must not call now() or set a provider
        // itself.
        std::lock_guard lock(s_clockMutex);
        if (s_provider)
            return s_provider();
    }
    return QDateTime::currentDateTime();
}

void setNowProviderForTesting(std::function<QDateTime()> provider)
{
    std::lock_guard lock(s_clockMutex);
    s_provider = std::move(provider);
}

bool isMainThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void runOnMainThread(std::function<void()> fn, int delayMs)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    if (delayMs <= 0) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
        return;
    }
    // The timer is created on the main thread inside the queued call, so the delay starts once
    // that thread reaches it.
    QMetaObject::invokeMethod(
        app, [fn = std::move(fn), delayMs]() mutable { QTimer::singleShot(delayMs, QCoreApplication::instance(), std::move(fn)); },
        Qt::QueuedConnection);
}

} // namespace tavlin
