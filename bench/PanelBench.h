#pragma once
// What the offscreen panel benchmarks share: a clock that moves on by a millisecond at each
// reading, and a quiet offscreen start.

#include "platform/Clock.h"

#include <QTimeZone>

#include <cstdio>

class BenchClock final : public platform::Clock
{
public:
    QDateTime now() const override { return m_now = m_now.addMSecs(1); }

private:
    mutable QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'767'225'600, QTimeZone::utc());
};

// Before the application is made: offscreen unless told otherwise, and only real trouble is
// printed (the offscreen platform warns about masks and raising on every show).
inline void quietOffscreen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.info=false;*.debug=false");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type >= QtCriticalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
}
