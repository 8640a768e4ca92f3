/*
 * Makes the test certificates with OpenSSL. newKey() makes P-256 keys, and newCertificate() builds
 * and signs an X.509 v3 certificate: self-signed when no issuer is given, with either CA or server
 * extensions. material() runs once per process under std::call_once: it picks the folder, reuses a
 * kept CA when readKeptCa() accepts it, and always issues a fresh server certificate and a second
 * CA that issues nothing. setPemFolder() and keepCaIn() only set globals that material() reads, so
 * they matter only before its first call.
 */
#include "testca.h"

#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtGlobal>
#include <fcntl.h>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace {

EVP_PKEY* newKey()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        qFatal("test CA: cannot generate a key");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Giving both the issuer and the subject lets "hash" and "keyid:always" be computed.
    // X509_add_ext adds a copy, so the local extension is freed afterwards.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        qFatal("test CA: cannot add extension %d", nid);
    X509_EXTENSION_free(ext);
}

X509* newCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
                     bool ca)
{
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which the extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Backdated by a day, so a small clock difference never makes the certificate not yet valid;
    // it stays valid for 3650 days.
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Brindlemoor Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* issuerCert = issuer ? issuer : cert;
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (ca) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(cert, issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    if (!X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()))
        qFatal("test CA: cannot sign a certificate");
    return cert;
}

QString writePem(X509* cert, const QString& path)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data, size) != size)
        qFatal("test CA: cannot write %s", qPrintable(path));
    BIO_free(bio);
    return path;
}

// The CA a process before left in the folder, when its key and certificate still belong together and the
// certificate has time left.
bool readKeptCa(const QString& folder, X509** cert, EVP_PKEY** key)
{
    const QByteArray certPath = QFile::encodeName(folder + QStringLiteral("/test-ca.pem"));
    const QByteArray keyPath = QFile::encodeName(folder + QStringLiteral("/test-ca-key.pem"));
    BIO* certFile = BIO_new_file(certPath.constData(), "r");
    BIO* keyFile = BIO_new_file(keyPath.constData(), "r");
    *cert = certFile ? PEM_read_bio_X509(certFile, nullptr, nullptr, nullptr) : nullptr;
    *key = keyFile ? PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certFile);
    BIO_free(keyFile);
    // Valid now and for a year at least, so a demo is never cut off while it runs.
    time_t inAYear = time(nullptr) + 365L * 24 * 3600;
    if (*cert && *key && X509_check_private_key(*cert, *key) == 1 &&
        X509_cmp_current_time(X509_get0_notBefore(*cert)) < 0 &&
        X509_cmp_time(X509_get0_notAfter(*cert), &inAYear) > 0)
        return true;
    X509_free(*cert);
    EVP_PKEY_free(*key);
    *cert = nullptr;
    *key = nullptr;
    return false;
}

void writeKey(EVP_PKEY* key, const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    // Created readable by its owner only: no moment in which another account could read it.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // BIO_CLOSE makes BIO_free close the descriptor.
    BIO* bio = fd >= 0 ? BIO_new_fd(fd, BIO_CLOSE) : nullptr;
    if (!bio || !PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr))
        qFatal("test CA: cannot write %s", qPrintable(path));
    BIO_free(bio);
}

QString g_pemFolder;
bool g_keepCa = false;

} // namespace

namespace TestCa {

void setPemFolder(const QString& folder)
{
    g_pemFolder = folder;
}

void keepCaIn(const QString& folder)
{
    g_pemFolder = folder;
    g_keepCa = true;
}

const Material& material()
{
    static Material m;
    static std::once_flag once;
    std::call_once(once, [] {
        // The chosen folder, else the test home, else a home created by prepare() on the spot.
        QString folder = g_pemFolder.isEmpty() ? TestEnv::home() : g_pemFolder;
        if (folder.isEmpty())
            folder = TestEnv::prepare();
        const bool kept = g_keepCa && readKeptCa(folder, &m.caCert, &m.caKey);
        if (!kept) {
            m.caKey = newKey();
            m.caCert = newCertificate("Brindlemoor Test CA", m.caKey, nullptr, nullptr, 1, true);
        }
        m.serverKey = newKey();
        // A kept CA issues a new certificate at every start, each with a number of its own.
        const long serial = kept ? long(QDateTime::currentSecsSinceEpoch()) : 2;
        m.serverCert = newCertificate("127.0.0.1", m.serverKey, m.caCert, m.caKey, serial, false);
        EVP_PKEY* otherKey = newKey();
        m.otherCaCert = newCertificate("Brindlemoor Other CA", otherKey, nullptr, nullptr, 3, true);
        // The second CA signs nothing after this, so only its certificate is kept.
        EVP_PKEY_free(otherKey);

        m.caPemPath = folder + QStringLiteral("/test-ca.pem");
        // The files of a kept CA are left as they are; the key is written only when the CA is to
        // be kept.
        if (!kept) {
            if (g_keepCa)
                writeKey(m.caKey, folder + QStringLiteral("/test-ca-key.pem"));
            writePem(m.caCert, m.caPemPath);
        }
        m.otherCaPemPath = writePem(m.otherCaCert, folder + QStringLiteral("/other-ca.pem"));
    });
    return m;
}

} // namespace TestCa
