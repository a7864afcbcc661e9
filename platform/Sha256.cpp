#include "platform/Sha256.h"

#include <QCryptographicHash>
#include <QLoggingCategory>

#include <openssl/evp.h>

#include <atomic>

Q_LOGGING_CATEGORY(lcSha256, "com.morvane.clipboard.Sha256")

namespace {

// Fetched once: an implicit fetch on every call would cost more than hashing a short text.
const EVP_MD *sha256Method()
{
    static const EVP_MD *const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

} // namespace

namespace platform {

QByteArray sha256(QByteArrayView bytes)
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (const EVP_MD *method = sha256Method();
        method
        && EVP_Digest(bytes.data(), size_t(bytes.size()), reinterpret_cast<unsigned char *>(digest.data()), &length,
                      method, nullptr)
        && length == 32) {
        digest.truncate(length);
        return digest;
    }
    // The same digest, only slower: a hash that differs would split a clip from its copies.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        qCWarning(lcSha256) << "The crypto library gave no SHA-256; hashing falls back to Qt's own";
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace platform
