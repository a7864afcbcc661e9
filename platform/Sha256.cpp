#include "platform/Sha256.h"

// The digest functions alone, without the providers: through the EVP interface the first hash
// would load and keep about 2 MB more of the library for the same instructions.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

namespace platform {

QByteArray sha256(QByteArrayView bytes)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, bytes.data(), size_t(bytes.size()));
    SHA256_Final(reinterpret_cast<unsigned char *>(digest.data()), &context);
    return digest;
}

} // namespace platform
