#pragma once

#include <string>

// Ed25519 keys of the signing tool: private keys in PEM files, public keys as their 32 raw bytes.
namespace SigningKey {

// Writes a new private key to a file that must not exist yet, readable by its owner only.
bool generate(const std::string& path, std::string& error);

// The raw public key of the private key in the PEM file.
bool publicKey(const std::string& keyPath, std::string& publicKey, std::string& error);

// Signs message with the private key in the PEM file; gives the 64-byte signature.
bool sign(const std::string& keyPath, const std::string& message, std::string& signature, std::string& error);

bool verify(const std::string& publicKey, const std::string& message, const std::string& signature);

// Lower-case hex of the SHA-256 of the raw public key.
std::string fingerprint(const std::string& publicKey);

std::string toHex(const std::string& bytes);
// Empty when text is not lower- or upper-case hex of an even length.
std::string fromHex(const std::string& text);

} // namespace SigningKey
