#include "PurgeManager.h"

#include "CrashLogger.h"
#include "DataStore.h"
#include "Preferences.h"

#include <QCoreApplication>
#include <QPointer>

namespace
{
PurgeManager *s_shared = nullptr;
}

PurgeManager::PurgeManager(DataStore &dataStore, platform::UserDefaults &defaults,
                           platform::ScreenLockObserver &screenLock, QObject *parent)
    : QObject(parent), m_dataStore(dataStore), m_defaults(defaults), m_screenLock(screenLock)
{
}

PurgeManager::~PurgeManager()
{
    m_screenLock.setLockHandler({});
    if (s_shared == this)
        s_shared = nullptr;
}

PurgeManager *PurgeManager::shared()
{
    return s_shared;
}

void PurgeManager::setShared(PurgeManager *manager)
{
    s_shared = manager;
}

void PurgeManager::startObserving()
{
    if (m_observing)
        return;
    m_observing = true;
    QPointer<PurgeManager> self(this);
    m_screenLock.setLockHandler([self] {
        if (self)
            self->screenDidLock();
    });
    m_screenLock.start();
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &PurgeManager::appWillTerminate);
}

void PurgeManager::purgeOnScreenLock()
{
    purgeFor(lockTrigger);
}

void PurgeManager::purgeOnTerminate()
{
    purgeFor(restartTrigger);
}

void PurgeManager::purgeFor(const QString &trigger)
{
    if (!m_defaults.boolForKey(Preferences::purgeEnabled))
        return;
    const QString wanted = m_defaults.stringForKey(Preferences::purgeTrigger).value_or(lockTrigger);
    if (wanted != trigger)
        return;
    // The history loses every clip that is not a favourite: the log says when and why.
    if (CrashLogger *logger = CrashLogger::shared())
        logger->log(QStringLiteral("Auto-purge removed every clip that is not a favourite (trigger: ") + trigger +
                    QLatin1Char(')'));
    m_dataStore.deleteAllUnpinned();
}
