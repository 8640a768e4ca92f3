#pragma once

#include <string>

// The sealed listing of a bundle: every folder, file and symbolic link below the bundle folder except the
// signature folder itself, one line each, sorted by path.
namespace Seal {

// Folder of the signature, relative to the bundle.
inline const char* signatureFolder()
{
    return "Contents/_CodeSignature";
}

// Builds the listing of the bundle at root. False with a reason when the bundle cannot be sealed: its folder
// is a link or no folder, it holds something other than folders, files and links, or a link leaves the
// bundle or leads nowhere.
bool listBundle(const std::string& root, std::string& listing, std::string& error);

// Bytes outside a small safe set as %XX, so that every listed name is one blank-free token on one line.
std::string encode(const std::string& bytes);

} // namespace Seal
