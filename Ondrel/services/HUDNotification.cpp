#include "services/HUDNotification.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcHud, "com.morvane.clipboard.HUDNotification")

namespace HUDNotification
{

namespace
{

std::mutex s_mutex;
Presenter s_presenter;

Presenter presenter()
{
    std::lock_guard lock(s_mutex);
    return s_presenter;
}

} // namespace

void setPresenter(Presenter p)
{
    std::lock_guard lock(s_mutex);
    s_presenter = std::move(p);
}

void showHUDMessage(const QString &message, double durationSeconds)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    const int durationMs =
        std::isfinite(durationSeconds) && durationSeconds > 0 ? int(std::min(durationSeconds, 3600.0) * 1000) : 0;
    // Queued also on the main thread, so the caller's turn finishes first.
    QMetaObject::invokeMethod(
        app,
        [message, durationMs] {
            qCInfo(lcHud).noquote() << message;
            if (const Presenter show = presenter())
                show(message, durationMs);
        },
        Qt::QueuedConnection);
}

} // namespace HUDNotification
