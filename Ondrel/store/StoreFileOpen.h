#pragma once

#include <QSqlError>
#include <QString>
#include <QStringList>

#include <optional>

class QSqlDatabase;

// The history file looked at before the store opens it: what it holds, read without changing
// it, and the step that gives schema 1's clips their ids. Any thread, on connections the caller
// names; nothing is kept between calls.
namespace storeopen
{

// A read-only connection that has read the file once; the failing read's error otherwise.
std::optional<QSqlError> openReadOnly(QSqlDatabase &db, const QString &path);

// What a file holds, read without changing it: a read-only connection, no journal mode set.
struct Probe {
    enum Kind { Usable, Broken, Newer, MissingColumns, Unreadable } kind = Usable;
    int version = 0;
    QString detail;
};
Probe probeFile(const QString &path, const QString &connectionName, int schemaVersion);

// Inside the upgrade from schema 1: each clip gets an id of its own, and the one thumbnail they
// all shared goes to the newest clip naming it when its size fits that clip's picture; its
// shared name is added to `sharedMoved`, to be removed once the upgrade is committed. False with
// a description when a statement fails.
bool assignMissingIds(QSqlDatabase &db, const QString &thumbnailFolder, QStringList *sharedMoved, QString *error);

} // namespace storeopen
