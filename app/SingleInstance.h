#pragma once

#include <QLockFile>
#include <QString>

// One running Morvane per user session: a second one would race the first for the history
// and store every copy twice. The lock lives in $XDG_RUNTIME_DIR (else in `fallbackFolder`)
// and goes with the process, also when it is killed.
class SingleInstance
{
public:
    explicit SingleInstance(const QString &fallbackFolder);
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // True when this process now holds the lock; false when another live instance does.
    bool acquire();
    // The process id of the instance holding the lock, or 0 when unknown.
    qint64 holderPid() const;
    QString lockPath() const { return m_path; }

private:
    QString m_path;
    QLockFile m_lock;
};
