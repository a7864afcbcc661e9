#pragma once

#include <QMap>
#include <QString>

#include <functional>

// What the application needs to report its usage signals: the analytics application
// identifier, its version, and `track`. Main thread only.
class AnalyticsService {
public:
    using Parameters = QMap<QString, QString>;
    using Sender = std::function<void(const QString &name, const Parameters &parameters)>;

    explicit AnalyticsService(QString appID);

    const QString &appID() const { return m_appID; }
    static QString appVersion();

    // The analytics client's signal call; until one is set, signals go nowhere.
    void setSender(Sender sender) { m_sender = std::move(sender); }
    void track(const QString &name, const Parameters &parameters = {});
    // The client's signal call itself, for the callers that send directly.
    void send(const QString &name, const Parameters &parameters);

private:
    QString m_appID;
    Sender m_sender;
};
