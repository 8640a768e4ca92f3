/*
 * Wraps OpenSSL for Ed25519 signing keys. Private keys live in PEM files: loadPrivateKey reads one
 * and rejects any other key type, and publicKey and sign load the key anew on each call. verify
 * works from the 32 raw public key bytes alone. fingerprint and the hex helpers turn bytes into
 * text and back. OpenSSL objects are held in unique_ptr with their free functions, so every return
 * path releases them.
 */
#include "signingkey.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Takes the oldest entry from OpenSSL's error queue, removing it, and formats it;
// ERR_error_string_n truncates the text to the 256-byte buffer.
std::string opensslError()
{
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

PKey loadPrivateKey(const std::string& path, std::string& error)
{
    // The "e" mode flag asks glibc for close-on-exec, matching O_CLOEXEC on the other opens.
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        error = "cannot open key " + path + ": " + std::strerror(errno);
        return PKey(nullptr, EVP_PKEY_free);
    }
    PKey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(file);
    // A read failure and a key of another type give the same message.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        error = "no Ed25519 private key in " + path;
        return PKey(nullptr, EVP_PKEY_free);
    }
    return key;
}

} // namespace

namespace SigningKey {

bool generate(const std::string& path, std::string& error)
{
    // The key is made before the file is created, so a failed generation leaves no file behind.
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) {
        error = "cannot generate a key: " + opensslError();
        return false;
    }
    // O_EXCL fails if anything already exists at path; mode 0600 is applied at creation, and the
    // umask can only narrow it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // Once fdopen succeeds, the FILE owns fd and fclose closes it; fd is closed by hand only when
    // fdopen fails.
    FILE* file = ::fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        error = "cannot write " + path;
        return false;
    }
    // No cipher is given, so the key is written as unencrypted PEM.
    const bool written = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        ::unlink(path.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool publicKey(const std::string& keyPath, std::string& publicKey, std::string& error)
{
    const PKey key = loadPrivateKey(keyPath, error);
    unsigned char raw[32];
    size_t rawLength = sizeof raw;
    if (!key)
        return false;
    // An Ed25519 public key is 32 bytes; any other reported length is rejected.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLength) != 1 || rawLength != sizeof raw) {
        error = "cannot read the public key: " + opensslError();
        return false;
    }
    publicKey.assign(reinterpret_cast<const char*>(raw), rawLength);
    return true;
}

bool sign(const std::string& keyPath, const std::string& message, std::string& signature, std::string& error)
{
    const PKey key = loadPrivateKey(keyPath, error);
    if (!key)
        return false;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t sigLength = sizeof sig;
    // Ed25519 signs the whole message in one pass, so no digest is named and the one-shot
    // EVP_DigestSign is used instead of update and final calls.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sigLength, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        error = "cannot sign: " + opensslError();
        return false;
    }
    signature.assign(reinterpret_cast<const char*>(sig), sigLength);
    return true;
}

bool verify(const std::string& publicKey, const std::string& message, const std::string& signature)
{
    // Wrong sizes are rejected before any OpenSSL work and leave nothing on the error queue.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(publicKey.data()),
                                         publicKey.size()),
             EVP_PKEY_free);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok = key && ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    // A failed verification leaves entries on OpenSSL's error queue; clearing them keeps a later
    // opensslError from reporting this stale one.
    ERR_clear_error();
    return ok;
}

std::string fingerprint(const std::string& publicKey)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Empty string if hashing fails; otherwise 32 bytes become 64 hex characters.
    if (EVP_Digest(publicKey.data(), publicKey.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    return toHex(std::string(reinterpret_cast<const char*>(digest), length));
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

std::string fromHex(const std::string& text)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Odd lengths and any non-hex character give an empty string, and so does empty input. "0aFf"
    // gives the bytes 0x0a and 0xff.
    if (text.size() % 2 != 0)
        return std::string();
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::string();
        // The high digit fills the top four bits: "ff" gives 15 << 4 | 15 = 255.
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

} // namespace SigningKey
