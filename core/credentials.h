/*
 * Declares the credential store on top of Settings. store and removeUsers change the in-memory map
 * and save at once, while fill, users and contains only read it. The two GCM helpers are declared
 * here as free functions.
 */
#pragma once

#include "settings.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The password vault on "cred.json": the user-to-password map as one AES-256-GCM box.
class Credentials : public Settings
{
public:
    explicit Credentials(QObject* parent);
    ~Credentials() override;

    void store(const QString& user, const QString& password);
    void fill(const QString& user, QString& password);
    QStringList users();
    void removeUsers(QStringList& names);
    bool contains(const QString& user);

private:
    void init_key();
    void loadCredentialBox();
    void saveCredentialBox();

    QJsonObject entries;
    unsigned char aad[16];
    unsigned char fixedIv[8];
    // A 32-byte heap block that init_key makes and the destructor wipes and frees.
    unsigned char* key = nullptr;
};

int gcm_encrypt(unsigned char* plaintext, int plaintext_len, unsigned char* aad, int aad_len,
                unsigned char* key, unsigned char* iv, int iv_len, unsigned char* ciphertext,
                unsigned char* tag);
int gcm_decrypt(unsigned char* ciphertext, int ciphertext_len, unsigned char* aad, int aad_len,
                unsigned char* tag, unsigned char* key, unsigned char* iv, int iv_len,
                unsigned char* plaintext);
