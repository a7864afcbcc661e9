/*
 * Holds the analytics app id and hands each tracked signal to an injected sender; with no sender
 * set, signals are dropped.
 */
#include "services/AnalyticsService.h"

#include <QCoreApplication>

AnalyticsService::AnalyticsService(QString appID) : m_appID(std::move(appID)) {}

QString AnalyticsService::appVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("unknown") : version;
}

void AnalyticsService::track(const QString &name, const Parameters &parameters)
{
    // track adds nothing of its own, so both entry points reach the same sender.
    send(name, parameters);
}

void AnalyticsService::send(const QString &name, const Parameters &parameters)
{
    if (m_sender)
        m_sender(name, parameters);
}
