#pragma once

#include <QString>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// Certificates for the local HTTPS service, made with OpenSSL once per process: a CA, a certificate for
// 127.0.0.1 issued by it, and a second CA that issued nothing.
namespace TestCa {

struct Material
{
    X509* caCert = nullptr;
    EVP_PKEY* caKey = nullptr;
    X509* serverCert = nullptr;
    EVP_PKEY* serverKey = nullptr;
    X509* otherCaCert = nullptr;
    QString caPemPath;
    QString otherCaPemPath;
};

// Made on first use; lives until the process ends. The PEM files go to the folder set here, else to the
// test environment's temporary home.
const Material& material();
void setPemFolder(const QString& folder);
// As setPemFolder, and the CA is kept there across processes: its key and certificate are read from the
// folder when a process before left them, else made and left there (the key readable by its owner only).
// A launcher that trusts the CA so reaches the service again after a restart.
void keepCaIn(const QString& folder);

} // namespace TestCa
