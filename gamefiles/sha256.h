#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// Incremental SHA-256 through OpenSSL's EVP interface, several times faster here than QCryptographicHash.
class Sha256
{
public:
    Sha256();
    ~Sha256();

    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const char* data, qint64 length);
    // The 32-byte digest of everything added since construction or the last reset; empty if OpenSSL failed.
    QByteArray result();
    void reset();

    // Digest of a whole regular file, or an empty array when it cannot be opened or read. Anything else (a
    // FIFO, a device, a folder), also behind a link, is never opened for reading: it could block or never
    // end.
    static QByteArray ofFile(const QString& path);
    // ofFile of each path, in their order, several at once (at most one per core). Returns when all are done.
    static QVector<QByteArray> ofFiles(const QStringList& paths);

private:
    EVP_MD_CTX* ctx;
    bool ok;
};
