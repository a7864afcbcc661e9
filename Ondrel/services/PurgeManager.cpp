#include "services/PurgeManager.h"

#include "crashlog/CrashLogger.h"
#include "preferences/Preferences.h"
#include "store/DataStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <cstdlib>

namespace
{
// The manager that purges if the process ends by exit(): the last one to start observing.
PurgeManager *s_observing = nullptr;
} // namespace

PurgeManager::PurgeManager(DataStore &dataStore, platform::UserDefaults &defaults,
                           platform::ScreenLockObserver &screenLock, CrashLogger *log, QObject *parent)
    : QObject(parent), m_dataStore(dataStore), m_defaults(defaults), m_screenLock(screenLock), m_log(log)
{
}

void PurgeManager::logLine(const QString &line) const
{
    if (m_log)
        m_log->log(line);
}

PurgeManager::~PurgeManager()
{
    m_screenLock.setLockHandler({});
    if (s_observing == this)
        s_observing = nullptr;
}

void PurgeManager::startObserving()
{
    if (m_observing)
        return;
    m_observing = true;
    s_observing = this;
    QPointer<PurgeManager> self(this);
    m_screenLock.setLockHandler([self] {
        if (self)
            self->screenDidLock();
    });
    m_screenLock.start();
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &PurgeManager::appWillTerminate);
    // Qt ends the process with exit() when the X connection breaks: no aboutToQuit then.
    static const bool atExitRegistered = std::atexit(&PurgeManager::purgeAtExit) == 0;
    Q_UNUSED(atExitRegistered);
}

void PurgeManager::purgeAtExit()
{
    PurgeManager *manager = s_observing;
    if (!manager || !manager->m_observing || manager->m_quitHandled)
        return;
    if (manager->wants(restartTrigger))
        manager->logLine(QStringLiteral("Morvane is ending without an orderly quit (its display may be gone); "
                               "the purge at quit runs now"));
    manager->purgeOnTerminate();
}

QString PurgeManager::owedMarkerPath() const
{
    return QFileInfo(m_dataStore.storeFilePath()).dir().filePath(QStringLiteral("purge-owed"));
}

void PurgeManager::purgeIfOwed()
{
    if (wants(restartTrigger) && QFileInfo::exists(owedMarkerPath())) {
        if (m_dataStore.isLoaded())
            purgeOwed();
        else // before the clips that waited for it are written: those are this session's
            connect(&m_dataStore, &DataStore::openedLate, this, &PurgeManager::purgeOwed,
                    Qt::SingleShotConnection);
    }
    m_markerWritten = QFileInfo::exists(owedMarkerPath());
    noteOwed();
    // Preferences change without a signal; the history changing is when the marker matters.
    connect(&m_dataStore, &DataStore::objectWillChange, this, &PurgeManager::noteOwed, Qt::UniqueConnection);
}

void PurgeManager::purgeOwed()
{
    logLine(QStringLiteral("Auto-purge removed every clip that is not a favourite at start: the last session "
                           "ended before its purge at quit (trigger: restart)"));
    m_dataStore.deleteStoredUnpinned();
}

void PurgeManager::noteOwed()
{
    const bool owed = wants(restartTrigger) && !m_quitHandled;
    if (owed == m_markerWritten)
        return;
    m_markerWritten = owed;
    if (!owed) {
        QFile::remove(owedMarkerPath());
        return;
    }
    QFile marker(owedMarkerPath());
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        marker.write("The history is purged at the next start unless the purge at quit removes this file.\n") < 0 ||
        !marker.flush())
        logLine(QStringLiteral("Could not note that the history is to be purged at the next start (") +
                marker.errorString() + QStringLiteral("): a session that ends without its purge at quit keeps "
                                                      "its clips"));
}

void PurgeManager::purgeOnScreenLock()
{
    purgeFor(lockTrigger);
}

void PurgeManager::purgeOnTerminate()
{
    if (m_quitHandled)
        return;
    m_quitHandled = true;
    const bool purged = purgeFor(restartTrigger);
    // Owed no more once the rows are out of the file; otherwise the next start purges.
    if (purged || !wants(restartTrigger)) {
        QFile::remove(owedMarkerPath());
        m_markerWritten = false;
    }
}

bool PurgeManager::wants(const QString &trigger) const
{
    return m_defaults.boolForKey(Preferences::purgeEnabled) &&
           m_defaults.stringForKey(Preferences::purgeTrigger).value_or(lockTrigger) == trigger;
}

bool PurgeManager::purgeFor(const QString &trigger)
{
    if (!wants(trigger))
        return false;
    // The history loses every clip that is not a favourite: the log says when and why.
    logLine(QStringLiteral("Auto-purge removed every clip that is not a favourite (trigger: ") + trigger +
            QLatin1Char(')'));
    return m_dataStore.deleteAllUnpinned();
}
