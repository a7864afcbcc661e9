#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace platform {

// SHA-256 of the bytes: the 32-byte digest, the same as QCryptographicHash gives, through the
// system's crypto library (which uses the processor's SHA instructions where it has them).
// Any thread.
QByteArray sha256(QByteArrayView bytes);

} // namespace platform
