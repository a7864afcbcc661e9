#pragma once

#include "platform/ScreenLockObserver.h"
#include "platform/UserDefaults.h"

#include <QObject>

class CrashLogger;
class PasteEngine;
class DataStore;

// Removes every clip that is not a favourite when the screen locks or when the program quits,
// as the preferences "purgeEnabled" and "purgeTrigger" ("lock", the default, or "restart")
// ask at that moment. Main thread only.
//
// A session that ends without its purge at quit (killed, crashed, or its purge cut short at the
// quit's bound) leaves a marker file beside the history; the next start purges before any clip
// can be shown. A lock purge also gives up PRIMARY where a paste into a terminal left a clip it
// removed.
class PurgeManager : public QObject
{
    Q_OBJECT
public:
    // Each purge is named in the log, when there is one.
    PurgeManager(DataStore &dataStore, platform::UserDefaults &defaults, platform::ScreenLockObserver &screenLock,
                 CrashLogger *log = nullptr, QObject *parent = nullptr);
    ~PurgeManager() override;

    // Listens for screen locks and for the program's quit. Once; later calls do nothing.
    // The entry also calls appWillTerminate when the process ends without an orderly quit (its
    // display gone).
    void startObserving();
    // The engine whose paste into a terminal left a clip on PRIMARY; a purge lets go of it.
    void setPasteEngine(PasteEngine *engine) { m_pasteEngine = engine; }
    // At start, before any clip is shown: the purge a session that ended without its purge at
    // quit owes, when the trigger is still "restart"; a history that opens late is purged once
    // it opens. Then notes whether this session owes one.
    void purgeIfOwed();
    QString owedMarkerPath() const;
    // The marker follows the preferences: present while "restart" purging is on. The
    // preferences call it the moment either changes; a session killed right after still owes.
    void followPreferences();

    void screenDidLock() { purgeOnScreenLock(); }
    void appWillTerminate() { purgeOnTerminate(); }
    void purgeOnScreenLock();
    // At quit the rows are out of the file when this returns, or, past DataStore::quitBound, the
    // purge is logged as owed to the next start and its marker stays.
    void purgeOnTerminate();

    static inline const QString lockTrigger = QStringLiteral("lock");
    static inline const QString restartTrigger = QStringLiteral("restart");

private:
    bool purgeFor(const QString &trigger);
    bool wants(const QString &trigger) const;
    void purgeOwed();
    void writeOwedMarker();
    void logLine(const QString &line) const;

    DataStore &m_dataStore;
    platform::UserDefaults &m_defaults;
    platform::ScreenLockObserver &m_screenLock;
    CrashLogger *m_log;
    PasteEngine *m_pasteEngine = nullptr;
    bool m_observing = false;
    bool m_quitHandled = false;
    bool m_markerWritten = false;
};
