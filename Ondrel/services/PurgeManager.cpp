#include "services/PurgeManager.h"

#include "crashlog/CrashLogger.h"
#include "paste/PasteEngine.h"
#include "preferences/Preferences.h"
#include "store/DataStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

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
    followPreferences();
    // Preferences written elsewhere than the preferences window are caught up with here.
    connect(&m_dataStore, &DataStore::objectWillChange, this, &PurgeManager::followPreferences, Qt::UniqueConnection);
}

void PurgeManager::purgeOwed()
{
    logLine(QStringLiteral("Auto-purge removed every clip that is not a favourite at start: the last session "
                           "ended before its purge at quit (trigger: restart)"));
    m_dataStore.deleteStoredUnpinned();
}

void PurgeManager::followPreferences()
{
    if (m_quitHandled)
        return; // the purge at quit settles the marker itself
    const bool owed = wants(restartTrigger);
    if (owed == m_markerWritten)
        return;
    m_markerWritten = owed;
    if (!owed) {
        QFile::remove(owedMarkerPath());
        return;
    }
    writeOwedMarker();
}

void PurgeManager::writeOwedMarker()
{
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
    if (!wants(restartTrigger)) {
        QFile::remove(owedMarkerPath());
        m_markerWritten = false;
        return;
    }
    if (!QFileInfo::exists(owedMarkerPath()))
        writeOwedMarker(); // a purge cut short below is still owed
    // The process ends after this: what the writer has in hand, the removal included, is
    // finished here, within the bound, so the rows are out of the file before it ends.
    const QDeadlineTimer deadline(DataStore::quitBound);
    m_dataStore.deleteAllUnpinned();
    if (m_dataStore.finishWrites(deadline) && !m_dataStore.storesUnpinnedClips()) {
        logLine(QStringLiteral("Auto-purge removed every clip that is not a favourite (trigger: restart)"));
        QFile::remove(owedMarkerPath());
        m_markerWritten = false;
        return;
    }
    logLine(QStringLiteral("Auto-purge at quit could not remove every clip that is not a favourite in time; the "
                           "purge is owed to the next start (trigger: restart)"));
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
    const bool removed = m_dataStore.deleteAllUnpinned();
    // A clip pasted into a terminal stays readable on PRIMARY; the clipboard is not the history's.
    if (m_pasteEngine)
        m_pasteEngine->releasePrimaryOfRemovedClip([this](const QUuid &id) { return m_dataStore.itemWithID(id) != nullptr; });
    return removed;
}
