/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either fed piece by piece or read from
 * a file in 1 MiB chunks. A failure at any step yields an empty result instead of a digest.
 */
#include "sha256.h"

#include <QFile>
#include <memory>
#include <openssl/evp.h>

Sha256::Sha256()
    : ctx(EVP_MD_CTX_new())
    , ok(false)
{
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(ctx);
}

void Sha256::reset()
{
    ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
}

void Sha256::addData(const char* data, qint64 length)
{
    if (ok && length > 0)
        ok = EVP_DigestUpdate(ctx, data, size_t(length)) == 1;
}

QByteArray Sha256::result()
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    const bool done =
        ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(digest.data()), &length) == 1;
    // Reset comes before either return, so the object can hash again even after a failure.
    reset();
    if (!done)
        return QByteArray();
    // The buffer is sized for any EVP digest, and SHA-256 fills 32 bytes of it.
    digest.truncate(int(length));
    return digest;
}

QByteArray Sha256::ofFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    constexpr qint64 chunk = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[chunk]);
    Sha256 hash;
    for (;;) {
        const qint64 n = file.read(buffer.get(), chunk);
        // A read error returns empty rather than the digest of the bytes read so far.
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        hash.addData(buffer.get(), n);
    }
    return hash.result();
}
