#pragma once

#include <QByteArray>
#include <QString>

// The file operations of the store: the history file set aside, picture files written and
// removed. One small interface, so a test can make one of them fail.
// Threads: any; an implementation keeps no state between calls.
// Failure: false, with what the system said in `error`; nothing is retried.
class StoreFiles
{
public:
    StoreFiles() = default;
    virtual ~StoreFiles() = default;
    StoreFiles(const StoreFiles &) = delete;
    StoreFiles &operator=(const StoreFiles &) = delete;

    // Removes the file; a file that is not there is a failure with an empty `error`.
    virtual bool remove(const QString &path, QString *error) = 0;
    // Renames `from` to `to`, which must not exist.
    virtual bool rename(const QString &from, const QString &to, QString *error) = 0;
    // Writes `bytes` as the whole of the file, replacing one of that name only once all is written.
    virtual bool save(const QString &path, const QByteArray &bytes, QString *error) = 0;
};

// The files of the system, through Qt. Each method may be overridden, so that a test's wrapper
// makes one operation fail and leaves the others real.
class SystemStoreFiles : public StoreFiles
{
public:
    bool remove(const QString &path, QString *error) override;
    bool rename(const QString &from, const QString &to, QString *error) override;
    bool save(const QString &path, const QByteArray &bytes, QString *error) override;
};
