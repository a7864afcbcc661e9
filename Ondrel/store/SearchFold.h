#pragma once

#include <QByteArray>
#include <QString>

class QThreadPool;

// The form the search compares: lower-cased (case-folded), diacritics removed, compatibility
// forms decomposed. Pure functions: any thread.
namespace SearchFold
{

QString fold(const QString &text);
// The same in UTF-8, as the file holds it.
QByteArray foldUtf8(const QString &text);
// The same, a long text cut at ASCII characters into up to `pieces` that the calling thread and
// `pool`'s free threads fold. Waits for them.
QByteArray foldUtf8(const QString &text, QThreadPool &pool, int pieces);

} // namespace SearchFold
