#include "services/AnalyticsService.h"

#include <QCoreApplication>

namespace {
AnalyticsService *s_shared = nullptr;
}

AnalyticsService::AnalyticsService(QString appID) : m_appID(std::move(appID)) {}

AnalyticsService *AnalyticsService::shared()
{
    return s_shared;
}

void AnalyticsService::setShared(AnalyticsService *service)
{
    s_shared = service;
}

QString AnalyticsService::appVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("unknown") : version;
}

void AnalyticsService::track(const QString &name, const Parameters &parameters)
{
    send(name, parameters);
}

void AnalyticsService::send(const QString &name, const Parameters &parameters)
{
    if (m_sender)
        m_sender(name, parameters);
}
