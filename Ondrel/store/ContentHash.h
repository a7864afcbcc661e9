#pragma once

#include <QByteArray>
#include <QString>

// Lower-case hexadecimal SHA-256 of the bytes: the identity of a clip's content.
QString contentHash(const QByteArray &bytes);
