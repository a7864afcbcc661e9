#pragma once

#include "platform/ScreenLockObserver.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>

class QDBusMessage;
class QDBusServiceWatcher;

namespace platform
{

// Screen locks from the session bus: ActiveChanged(true) of org.freedesktop.ScreenSaver and
// org.gnome.ScreenSaver. Any client may emit a signal with that name, so a signal counts only
// when its sender is the unique name that currently owns the screen saver's well-known name;
// owners are followed through NameOwnerChanged and never asked for in a blocking call.
class DBusScreenLockObserver final : public QObject, public ScreenLockObserver
{
    Q_OBJECT
public:
    explicit DBusScreenLockObserver(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~DBusScreenLockObserver() override;

    void start() override;

    static const QStringList &screenSaverNames();

private Q_SLOTS:
    void activeChanged(bool active, const QDBusMessage &message);

private:
    void setOwner(const QString &name, const QString &owner);
    void askOwner(const QString &name);

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    QHash<QString, QString> m_owners; // well-known name -> unique name of its owner
    bool m_started = false;
};

} // namespace platform
