#pragma once

#include "platform/ScreenLockObserver.h"
#include "platform/UserDefaults.h"

#include <QObject>

class DataStore;

// Removes every clip that is not a favourite when the screen locks or when the program quits,
// as the preferences "purgeEnabled" and "purgeTrigger" ("lock", the default, or "restart")
// ask at that moment. Main thread only.
class PurgeManager : public QObject
{
    Q_OBJECT
public:
    PurgeManager(DataStore &dataStore, platform::UserDefaults &defaults, platform::ScreenLockObserver &screenLock,
                 QObject *parent = nullptr);
    ~PurgeManager() override;

    static PurgeManager *shared();
    static void setShared(PurgeManager *manager);

    // Listens for screen locks and for the program's quit. Once; later calls do nothing.
    void startObserving();

    void screenDidLock() { purgeOnScreenLock(); }
    void appWillTerminate() { purgeOnTerminate(); }
    void purgeOnScreenLock();
    void purgeOnTerminate();

    static inline const QString lockTrigger = QStringLiteral("lock");
    static inline const QString restartTrigger = QStringLiteral("restart");

private:
    void purgeFor(const QString &trigger);

    DataStore &m_dataStore;
    platform::UserDefaults &m_defaults;
    platform::ScreenLockObserver &m_screenLock;
    bool m_observing = false;
};
