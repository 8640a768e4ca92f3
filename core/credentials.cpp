/*
 * Keeps the user-to-password map encrypted on disk with AES-256-GCM through OpenSSL. Credentials
 * loads its Settings root from the credentials path, builds the key, then decrypts the base64
 * "credentials", "tag" and "iv" members into the in-memory entries. Every store, and every removal
 * that removes something, re-serialises the whole map and encrypts it under a fresh random nonce.
 * It then writes the three members back into the root and saves.
 */
#include "credentials.h"

#include "storageutil.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSysInfo>
#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

// These are a 32-byte key for AES-256, the 16-byte GCM tag, and the 12-byte nonce that each new
// save uses.
const int keyLength = 32;
const int tagLength = 16;
const int nonceLength = 12;

// Bound into every tag; boxes of earlier saves were made under the same bytes.
const unsigned char associatedData[16] = {'B', 'r', 'i', 'n', 'd', 'l', 'e', 'm',
                                          'o', 'o', 'r', 'V', 'a', 'u', 'l', 't'};
// The vector of saves that did not store their own.
const unsigned char legacyIv[8] = {0x9c, 0x4e, 0x17, 0xb2, 0xd0, 0x5a, 0x6f, 0x38};

// Drains the whole OpenSSL error queue, so each error is logged once and the next call starts with
// an empty queue.
void logOpenSSLErrors()
{
    char text[256];
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof text);
        qDebug() << "OpenSSL error:" << text;
    }
}

void overwrite(QByteArray& bytes)
{
    std::fill(bytes.begin(), bytes.end(), 'z');
}

unsigned char* bytesOf(QByteArray& bytes)
{
    return reinterpret_cast<unsigned char*>(bytes.data());
}

} // namespace

// Returns the ciphertext length, or -1 on failure. GCM adds no padding, so ciphertext needs
// plaintext_len bytes and tag needs tagLength bytes.
int gcm_encrypt(unsigned char* plaintext, int plaintext_len, unsigned char* aad, int aad_len,
                unsigned char* key, unsigned char* iv, int iv_len, unsigned char* ciphertext,
                unsigned char* tag)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        logOpenSSLErrors();
        return -1;
    }
    auto fail = [ctx] {
        logOpenSSLErrors();
        EVP_CIPHER_CTX_free(ctx);
        return -1;
    };
    int len = 0;
    // The cipher is picked first with no key or IV, so the IV length can be set before the IV
    // itself is loaded. That is what lets both the 12-byte nonce and the 8-byte legacy IV work.
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        return fail();
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, iv_len, nullptr) != 1)
        return fail();
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) != 1)
        return fail();
    // A null output buffer feeds aad as associated data only: it is bound into the tag but not
    // encrypted.
    if (EVP_EncryptUpdate(ctx, nullptr, &len, aad, aad_len) != 1)
        return fail();
    if (EVP_EncryptUpdate(ctx, ciphertext, &len, plaintext, plaintext_len) != 1)
        return fail();
    int ciphertext_len = len;
    if (EVP_EncryptFinal_ex(ctx, ciphertext + ciphertext_len, &len) != 1)
        return fail();
    ciphertext_len += len;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagLength, tag) != 1)
        return fail();
    EVP_CIPHER_CTX_free(ctx);
    return ciphertext_len;
}

// Returns the plaintext length, or -1 for any failure, including a tag mismatch. The plaintext
// buffer needs room for ciphertext_len bytes.
int gcm_decrypt(unsigned char* ciphertext, int ciphertext_len, unsigned char* aad, int aad_len,
                unsigned char* tag, unsigned char* key, unsigned char* iv, int iv_len,
                unsigned char* plaintext)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        logOpenSSLErrors();
        return -1;
    }
    auto fail = [ctx] {
        logOpenSSLErrors();
        EVP_CIPHER_CTX_free(ctx);
        return -1;
    };
    int len = 0;
    if (!EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr))
        return fail();
    if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, iv_len, nullptr))
        return fail();
    if (!EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv))
        return fail();
    if (!EVP_DecryptUpdate(ctx, nullptr, &len, aad, aad_len))
        return fail();
    if (!EVP_DecryptUpdate(ctx, plaintext, &len, ciphertext, ciphertext_len))
        return fail();
    const int plaintext_len = len;
    // The expected tag is set only once the whole ciphertext has gone through.
    if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tagLength, tag))
        return fail();
    // Bytes already written to plaintext stay there even when this check fails, so callers must go
    // by the -1 and not by the buffer.
    const int result = EVP_DecryptFinal_ex(ctx, plaintext + plaintext_len, &len);
    EVP_CIPHER_CTX_free(ctx);
    // A tag that does not match is how a foreign or changed box fails; it is not an OpenSSL fault.
    if (result <= 0)
        return -1;
    return plaintext_len + len;
}

// The key and the aad must be set before the box is loaded, which is why init_key runs first.
Credentials::Credentials(QObject* parent)
    : Settings(parent, StorageUtil::getCredentialsPath())
{
    // The key comes from the machine's id, which every local account can read: only the owner may read
    // the box.
    ownerOnly = true;
    if (file.exists())
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    init_key();
    loadCredentialBox();
}

Credentials::~Credentials()
{
    OPENSSL_cleanse(key, keyLength);
    delete[] key;
}

void Credentials::store(const QString& user, const QString& password)
{
    // An existing user's password is replaced, and each call rewrites the whole box.
    entries.insert(user, password);
    saveCredentialBox();
}

void Credentials::fill(const QString& user, QString& password)
{
    password = entries.value(user).toString();
}

QStringList Credentials::users()
{
    return entries.keys();
}

void Credentials::removeUsers(QStringList& names)
{
    // Names not in the map are ignored, and the file is rewritten only if at least one name was
    // removed.
    bool removed = false;
    for (const QString& name : names) {
        if (entries.contains(name)) {
            entries.remove(name);
            removed = true;
        }
    }
    // Forgotten for good: a name left in the file would come back, password and all, at the next start.
    if (removed)
        saveCredentialBox();
}

bool Credentials::contains(const QString& user)
{
    return entries.contains(user);
}

void Credentials::init_key()
{
    key = new unsigned char[keyLength];
    std::memset(key, 0, keyLength);
    QByteArray id = QSysInfo::machineUniqueId();
    // The key is the machine id, zero-padded or cut to 32 bytes: a 16-byte id fills the first 16
    // bytes.
    std::memcpy(key, id.constData(), size_t(std::min(int(id.size()), keyLength)));
    OPENSSL_cleanse(id.data(), size_t(id.size()));
    std::memcpy(aad, associatedData, sizeof aad);
    std::memcpy(fixedIv, legacyIv, sizeof fixedIv);
}

void Credentials::loadCredentialBox()
{
    const QJsonValue boxValue = root.value(QLatin1String("credentials"));
    const QJsonValue tagValue = root.value(QLatin1String("tag"));
    // Without both strings the entries stay as they are, which is empty at construction.
    if (!boxValue.isString() || !tagValue.isString())
        return;
    QByteArray box = QByteArray::fromBase64(boxValue.toString().toUtf8());
    QByteArray tag = QByteArray::fromBase64(tagValue.toString().toUtf8());

    const QJsonValue ivValue = root.value(QLatin1String("iv"));
    // A box with no stored "iv" is read with the 8-byte legacy IV. After the next save, the stored
    // nonce is used instead.
    QByteArray iv = ivValue.isString() ? QByteArray::fromBase64(ivValue.toString().toUtf8())
                                       : QByteArray(reinterpret_cast<const char*>(fixedIv), sizeof fixedIv);

    if (tag.size() != tagLength) {
        qDebug() << "decryption failed\n";
        return;
    }

    // GCM output is as long as its input, so box.size() bytes suffice. The extra byte keeps the
    // buffer at least one byte long.
    QByteArray plaintext(box.size() + 1, '\0');
    const int length = gcm_decrypt(bytesOf(box), box.size(), aad, sizeof aad, bytesOf(tag), key, bytesOf(iv),
                                   iv.size(), bytesOf(plaintext));
    if (length == -1) {
        qDebug() << "decryption failed\n";
    } else {
        // Only the first length bytes are parsed, and the buffer is read without copying. Text
        // that is not a JSON object gives an empty map.
        entries = QJsonDocument::fromJson(QByteArray::fromRawData(plaintext.constData(), length)).object();
    }
    OPENSSL_cleanse(plaintext.data(), size_t(plaintext.size()));
}

void Credentials::saveCredentialBox()
{
    QByteArray plaintext = QJsonDocument(entries).toJson(QJsonDocument::Compact);

    unsigned char nonce[nonceLength];
    // A fresh random nonce on each save keeps one key from encrypting two boxes under the same
    // nonce. If no nonce can be drawn, nothing is written.
    if (RAND_bytes(nonce, nonceLength) != 1) {
        logOpenSSLErrors();
        qDebug() << "encryption failed\n";
        overwrite(plaintext);
        return;
    }

    QByteArray box(plaintext.size(), '\0');
    unsigned char tag[tagLength] = {};
    const int length = gcm_encrypt(bytesOf(plaintext), plaintext.size(), aad, sizeof aad, key, nonce,
                                   nonceLength, bytesOf(box), tag);
    overwrite(plaintext);
    if (length == -1) {
        qDebug() << "encryption failed\n";
        return;
    }
    box.truncate(length);

    // The root changes only after encryption has succeeded, so a failure leaves the previous box
    // both in the root and on disk.
    root.insert(QLatin1String("credentials"), QString::fromLatin1(box.toBase64()));
    root.insert(QLatin1String("tag"),
                QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(tag), tagLength).toBase64()));
    root.insert(
        QLatin1String("iv"),
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(nonce), nonceLength).toBase64()));
    save();
}
