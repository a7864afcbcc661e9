#include "SingleInstance.h"

#include <QDir>

namespace
{

QString lockFolder(const QString &fallbackFolder)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists() ? runtime : fallbackFolder;
}

} // namespace

SingleInstance::SingleInstance(const QString &fallbackFolder)
    : m_path(QDir(lockFolder(fallbackFolder)).filePath(QStringLiteral("morvane.lock"))), m_lock(m_path)
{
    // Never stale by age: only a lock whose process is gone is taken over.
    m_lock.setStaleLockTime(0);
}

bool SingleInstance::acquire()
{
    return m_lock.tryLock(0);
}

qint64 SingleInstance::holderPid() const
{
    qint64 pid = 0;
    QString host;
    QString app;
    return m_lock.getLockInfo(&pid, &host, &app) ? pid : 0;
}
