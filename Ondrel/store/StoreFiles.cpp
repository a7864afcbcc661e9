/*
 * Carries out the store's three file operations through Qt, putting Qt's error text in `error` on
 * failure; save writes through QSaveFile, so a file of that name is replaced only on commit.
 */
#include "store/StoreFiles.h"

#include <QFile>
#include <QSaveFile>

bool SystemStoreFiles::remove(const QString &path, QString *error)
{
    QFile file(path);
    if (file.remove())
        return true;
    *error = file.exists() ? file.errorString() : QString();
    return false;
}

bool SystemStoreFiles::rename(const QString &from, const QString &to, QString *error)
{
    QFile file(from);
    if (file.rename(to))
        return true;
    *error = file.errorString();
    return false;
}

bool SystemStoreFiles::save(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    // A short write fails before commit, which leaves any existing file as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    *error = file.errorString();
    return false;
}
