/*
 * Turns a message's duration into milliseconds and queues the logging and presenting of it onto
 * the application object's thread. Callers on any thread therefore return at once.
 */
#include "services/HUDNotification.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <cmath>

Q_LOGGING_CATEGORY(lcHud, "com.morvane.clipboard.HUDNotification")

namespace HUDNotification
{

void showHUDMessage(const Presenter &presenter, const QString &message, double durationSeconds)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Durations that are non-finite, zero or negative become 0, and long ones are capped at an
    // hour: 1.5 gives 1500 ms, 7200 gives 3600000.
    const int durationMs =
        std::isfinite(durationSeconds) && durationSeconds > 0 ? int(std::min(durationSeconds, 3600.0) * 1000) : 0;
    // Queued also on the main thread, so the caller's turn finishes first.
    QMetaObject::invokeMethod(
        app,
        [presenter, message, durationMs] {
            qCInfo(lcHud).noquote() << message;
            if (presenter)
                presenter(message, durationMs);
        },
        Qt::QueuedConnection);
}

} // namespace HUDNotification
