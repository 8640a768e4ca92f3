#include "testca.h"

#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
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

QString g_pemFolder;

} // namespace

namespace TestCa {

void setPemFolder(const QString& folder)
{
    g_pemFolder = folder;
}

const Material& material()
{
    static Material m;
    static std::once_flag once;
    std::call_once(once, [] {
        m.caKey = newKey();
        m.caCert = newCertificate("Brindlemoor Test CA", m.caKey, nullptr, nullptr, 1, true);
        m.serverKey = newKey();
        m.serverCert = newCertificate("127.0.0.1", m.serverKey, m.caCert, m.caKey, 2, false);
        EVP_PKEY* otherKey = newKey();
        m.otherCaCert = newCertificate("Brindlemoor Other CA", otherKey, nullptr, nullptr, 3, true);
        EVP_PKEY_free(otherKey);

        QString folder = g_pemFolder.isEmpty() ? TestEnv::home() : g_pemFolder;
        if (folder.isEmpty())
            folder = TestEnv::prepare();
        m.caPemPath = writePem(m.caCert, folder + QStringLiteral("/test-ca.pem"));
        m.otherCaPemPath = writePem(m.otherCaCert, folder + QStringLiteral("/other-ca.pem"));
    });
    return m;
}

} // namespace TestCa
