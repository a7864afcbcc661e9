#pragma once

#include "platform/ScreenLockObserver.h"
#include "platform/UserDefaults.h"

#include <QObject>

class CrashLogger;
class DataStore;

// Removes every clip that is not a favourite when the screen locks or when the program quits,
// as the preferences "purgeEnabled" and "purgeTrigger" ("lock", the default, or "restart")
// ask at that moment. Main thread only.
//
// A session that ends without its purge at quit (killed, crashed, its display gone) leaves a
// marker file beside the history; the next start purges before any clip can be shown.
class PurgeManager : public QObject
{
    Q_OBJECT
public:
    // Each purge is named in the log, when there is one.
    PurgeManager(DataStore &dataStore, platform::UserDefaults &defaults, platform::ScreenLockObserver &screenLock,
                 CrashLogger *log = nullptr, QObject *parent = nullptr);
    ~PurgeManager() override;

    // Listens for screen locks and for the program's quit. Once; later calls do nothing.
    // A process that ends by exit() without an orderly quit (the X connection lost) still
    // purges on its way out.
    void startObserving();
    // At start, before any clip is shown: the purge a session that ended without its purge at
    // quit owes, when the trigger is still "restart"; a history that opens late is purged once
    // it opens. Then notes whether this session owes one.
    void purgeIfOwed();
    QString owedMarkerPath() const;

    void screenDidLock() { purgeOnScreenLock(); }
    void appWillTerminate() { purgeOnTerminate(); }
    void purgeOnScreenLock();
    void purgeOnTerminate();

    static inline const QString lockTrigger = QStringLiteral("lock");
    static inline const QString restartTrigger = QStringLiteral("restart");

private:
    bool purgeFor(const QString &trigger);
    bool wants(const QString &trigger) const;
    void purgeOwed();
    // The marker follows the preferences: present while "restart" purging is on.
    void noteOwed();
    static void purgeAtExit();
    void logLine(const QString &line) const;

    DataStore &m_dataStore;
    platform::UserDefaults &m_defaults;
    platform::ScreenLockObserver &m_screenLock;
    CrashLogger *m_log;
    bool m_observing = false;
    bool m_quitHandled = false;
    bool m_markerWritten = false;
};
