// The project's bundle signing tool: seals every file of a bundle with its SHA-256 and mode, signs the
// listing with Ed25519 and checks bundles against the fingerprint of their signer's key.
#include "seal.h"
#include "signingkey.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Process exit statuses; RequirementFailed is returned only when the signature and the sealed
// files check out but the signer's fingerprint differs from the one asked for.
enum ExitCode
{
    Ok = 0,
    Failure = 1,
    Usage = 2,
    RequirementFailed = 3
};

// First line of every listing; the next line must be "key " and the signer's public key in hex.
const char* const kMagic = "brindlemoor-codesign 1\n";
const char* const kResources = "CodeResources";
const char* const kSignature = "CodeSignature";
const char* const kRequirementPrefix = "sha256:";
// Upper bound on any file read back from the signature folder: 64 << 20 is 67108864 bytes, 64 MiB.
const size_t kMaxResources = 64u << 20;

int usage()
{
    std::cerr << "usage: codesign genkey <key file>\n"
                 "       codesign sign <key file> <bundle>\n"
                 "       codesign -d -r- <bundle>\n"
                 "       codesign --verify [--deep] [--strict] [-R <requirement>] <bundle>\n";
    return Usage;
}

// lstat does not follow symbolic links, so a link that points to a folder counts as not a folder.
bool isRealFolder(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads a whole file into content; fails with "cannot read" if the path is a symbolic link, is not
// a regular file, or is larger than kMaxResources.
bool readRegularFile(const std::string& path, std::string& content, std::string& error)
{
    // O_NOFOLLOW makes open fail on a symbolic link in the last path part, so a link planted in
    // place of a signature file is rejected.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<unsigned long long>(info.st_size) > kMaxResources) {
        if (fd >= 0)
            ::close(fd);
        error = "cannot read " + path;
        return false;
    }
    content.clear();
    char buffer[65536];
    ssize_t n = 0;
    // Reads until end of file; a read interrupted by a signal is retried rather than treated as an
    // error.
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        // The size is checked again while reading because the file can grow after fstat; breaking
        // here leaves n positive, so the call fails.
        if (n < 0 || content.size() + static_cast<size_t>(n) > kMaxResources)
            break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // n is zero only when the loop reached end of file; a read error or the size cap leaves it
    // nonzero.
    if (n != 0)
        error = "cannot read " + path;
    return n == 0;
}

bool writeFile(const std::string& path, const std::string& content, std::string& error)
{
    // Truncates any existing file; O_NOFOLLOW refuses to write through a symbolic link at the
    // target path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop continues from the offset done until the
    // whole content is out.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // An error reported by close is treated as a failed write.
    if (::close(fd) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Names in the signature folder; false when it cannot be listed.
bool signatureFolderNames(const std::string& folder, std::set<std::string>& names)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name(item->d_name);
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return true;
}

// A signature as read from disk; publicKey holds 32 raw bytes and signature 64 raw bytes, both
// decoded from hex.
struct Signature
{
    std::string resources; // the signed listing, header included
    std::string publicKey;
    std::string signature;
};

// Unsigned means the signature folder is absent; Invalid covers every other failure.
enum class ReadResult
{
    Valid,
    Unsigned,
    Invalid
};

// Reads and checks the signature of a bundle: the signature folder holds exactly the listing and its
// signature, the listing names its key, and the signature over the listing is valid for that key.
ReadResult readSignature(const std::string& bundle, Signature& out, std::string& error)
{
    // lstat is used so that a link standing in for the signature folder is neither followed nor
    // taken for a folder.
    const std::string folder = bundle + "/" + Seal::signatureFolder();
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0) {
        error = "code object is not signed at all";
        return ReadResult::Unsigned;
    }
    std::set<std::string> names;
    // The folder must hold exactly the two expected names; any extra entry, or a missing one,
    // makes the signature invalid.
    if (!S_ISDIR(info.st_mode) || !signatureFolderNames(folder, names) ||
        names != std::set<std::string>{kResources, kSignature}) {
        error = "the signature folder holds unexpected content";
        return ReadResult::Invalid;
    }
    std::string signatureHex;
    if (!readRegularFile(folder + "/" + kResources, out.resources, error) ||
        !readRegularFile(folder + "/" + kSignature, signatureHex, error))
        return ReadResult::Invalid;
    // The signature file is written with a trailing newline, which is dropped before hex decoding.
    if (!signatureHex.empty() && signatureHex.back() == '\n')
        signatureHex.pop_back();
    out.signature = SigningKey::fromHex(signatureHex);

    const std::string magic(kMagic);
    // The key line ends at the first newline after the magic line; "key " plus 64 hex digits gives
    // a 32-byte key.
    const size_t keyEnd = out.resources.find('\n', magic.size());
    if (out.resources.compare(0, magic.size(), magic) != 0 || keyEnd == std::string::npos ||
        out.resources.compare(magic.size(), 4, "key ") != 0) {
        error = "the signature is malformed";
        return ReadResult::Invalid;
    }
    out.publicKey = SigningKey::fromHex(out.resources.substr(magic.size() + 4, keyEnd - magic.size() - 4));
    // The sizes are those of an Ed25519 public key and signature; a bad hex string that decodes to
    // another length ends up here.
    if (out.publicKey.size() != 32 || out.signature.size() != 64) {
        error = "the signature is malformed";
        return ReadResult::Invalid;
    }
    if (!SigningKey::verify(out.publicKey, out.resources, out.signature)) {
        error = "invalid signature (code or signature have been modified)";
        return ReadResult::Invalid;
    }
    return ReadResult::Valid;
}

// Header line plus key line; verifyBundle rebuilds the same header from the stored key, so only
// the file listing can differ.
std::string header(const std::string& publicKey)
{
    return std::string(kMagic) + "key " + SigningKey::toHex(publicKey) + "\n";
}

// Splits on newlines; a final newline does not produce an empty last element.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

int generateKey(const std::string& path)
{
    std::string error;
    if (!SigningKey::generate(path, error)) {
        std::cerr << "codesign: " << error << "\n";
        return Failure;
    }
    return Ok;
}

// Replaces any earlier signature, lists and seals the bundle, then writes the listing and its hex
// signature into the signature folder.
int signBundle(const std::string& keyPath, const std::string& bundle)
{
    const std::string contents = bundle + "/Contents";
    const std::string folder = bundle + "/" + Seal::signatureFolder();
    if (!isRealFolder(bundle) || !isRealFolder(contents)) {
        std::cerr << bundle << ": bundle format unrecognized\n";
        return Failure;
    }
    struct stat info;
    // An existing folder may hold only the two signature files, which are removed; the first other
    // name stops signing.
    if (::lstat(folder.c_str(), &info) == 0) {
        std::set<std::string> names;
        if (!S_ISDIR(info.st_mode) || !signatureFolderNames(folder, names)) {
            std::cerr << bundle << ": the signature folder is not a folder\n";
            return Failure;
        }
        for (const std::string& name : names) {
            if ((name != kResources && name != kSignature) || ::unlink((folder + "/" + name).c_str()) != 0) {
                std::cerr << bundle << ": cannot replace the signature folder's " << name << "\n";
                return Failure;
            }
        }
    } else if (::mkdir(folder.c_str(), 0755) != 0) {
        std::cerr << bundle << ": cannot create " << folder << ": " << std::strerror(errno) << "\n";
        return Failure;
    }

    std::string listing;
    std::string error;
    // The listing is taken after the old signature files are gone and before new ones are written.
    if (!Seal::listBundle(bundle, listing, error)) {
        std::cerr << bundle << ": " << error << "\n";
        return Failure;
    }
    std::string publicKey;
    std::string signature;
    if (!SigningKey::publicKey(keyPath, publicKey, error)) {
        std::cerr << "codesign: " << error << "\n";
        return Failure;
    }
    // The signature covers the header as well, so the key named in the listing is bound to it.
    const std::string resources = header(publicKey) + listing;
    if (!SigningKey::sign(keyPath, resources, signature, error) ||
        !writeFile(folder + "/" + kResources, resources, error) ||
        !writeFile(folder + "/" + kSignature, SigningKey::toHex(signature) + "\n", error)) {
        std::cerr << "codesign: " << error << "\n";
        return Failure;
    }
    return Ok;
}

// Prints the requirement a verifier can pass with -R, "sha256:" followed by the key's fingerprint.
int displayRequirement(const std::string& bundle)
{
    Signature signature;
    std::string error;
    if (readSignature(bundle, signature, error) != ReadResult::Valid) {
        std::cerr << bundle << ": " << error << "\n";
        return Failure;
    }
    std::cout << "designated => " << kRequirementPrefix << SigningKey::fingerprint(signature.publicKey)
              << "\n";
    // Output that cannot be flushed, for example to a closed pipe, turns into a failure status.
    return std::cout.flush() ? Ok : Failure;
}

// Checks the signature, compares a fresh listing with the sealed one, and then, if asked, the
// signer's fingerprint.
int verifyBundle(const std::string& bundle, const std::string& requirement)
{
    std::string wanted;
    if (!requirement.empty()) {
        const std::string prefix(kRequirementPrefix);
        // A requirement without the "sha256:" prefix is given an empty hex string, which decodes
        // to the wrong length and is rejected.
        const std::string hex = requirement.compare(0, prefix.size(), prefix) == 0
                                    ? requirement.substr(prefix.size())
                                    : std::string();
        if (SigningKey::fromHex(hex).size() != 32) {
            std::cerr << "codesign: invalid requirement: " << requirement << "\n";
            return Usage;
        }
        // The hex is re-encoded with toHex before it is compared with the fingerprint string.
        wanted = SigningKey::toHex(SigningKey::fromHex(hex));
    }

    Signature signature;
    std::string error;
    if (readSignature(bundle, signature, error) != ReadResult::Valid) {
        std::cerr << bundle << ": " << error << "\n";
        return Failure;
    }
    std::string listing;
    if (!Seal::listBundle(bundle, listing, error)) {
        std::cerr << bundle << ": " << error << "\n";
        return Failure;
    }
    // Any added, removed or changed file, or a changed mode, makes this differ from the signed
    // text.
    const std::string actual = header(signature.publicKey) + listing;
    if (actual != signature.resources) {
        // Set differences between the two listings: lines only in the signed text are reported as
        // missing or modified, and lines only on disk as not sealed.
        const std::vector<std::string> sealed = lines(signature.resources);
        const std::vector<std::string> found = lines(actual);
        const std::set<std::string> sealedSet(sealed.begin(), sealed.end());
        const std::set<std::string> foundSet(found.begin(), found.end());
        std::cerr << bundle << ": a sealed resource is missing or invalid\n";
        for (const std::string& line : sealed)
            if (!foundSet.count(line))
                std::cerr << "missing or modified: " << line << "\n";
        for (const std::string& line : found)
            if (!sealedSet.count(line))
                std::cerr << "not sealed: " << line << "\n";
        return Failure;
    }
    // The fingerprint is compared only after the listing matches, so a bundle that fails both
    // checks exits with Failure, not RequirementFailed.
    if (!wanted.empty() && SigningKey::fingerprint(signature.publicKey) != wanted) {
        std::cerr << bundle << ": valid on disk\n"
                  << bundle
                  << ": does not satisfy the requirement: code failed to satisfy specified code "
                     "requirement(s)\n";
        return RequirementFailed;
    }
    std::cerr << bundle << ": valid on disk\n";
    if (!wanted.empty())
        std::cerr << bundle << ": satisfies the requirement\n";
    return Ok;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // genkey, sign and -d -r- are recognized only with exactly their argument count; anything else
    // falls through to verify parsing.
    if (args.size() == 2 && args[0] == "genkey")
        return generateKey(args[1]);
    if (args.size() == 3 && args[0] == "sign")
        return signBundle(args[1], args[2]);
    if (args.size() == 3 && args[0] == "-d" && args[1] == "-r-")
        return displayRequirement(args[2]);

    bool verify = false;
    bool requirementGiven = false;
    std::string requirement;
    std::vector<std::string> paths;
    // Options and the bundle path may come in any order; "-R" takes the next argument as its
    // value.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--verify" || arg == "-v") {
            verify = true;
        } else if (arg == "--deep" || arg == "--strict") {
            // Nested code is sealed like every other file, and the checks are always strict.
        } else if (arg == "-R" || arg == "--test-requirement") {
            if (i + 1 >= args.size())
                return usage();
            requirement = args[++i];
            requirementGiven = true;
        } else if (arg.compare(0, 3, "-R=") == 0) {
            requirement = arg.substr(3);
            requirementGiven = true;
        } else if (arg.compare(0, 19, "--test-requirement=") == 0) {
            requirement = arg.substr(19);
            requirementGiven = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            paths.push_back(arg);
        }
    }
    // Exactly one path is accepted, and an explicitly empty requirement such as "-R=" is a usage
    // error rather than no requirement.
    if (!verify || paths.size() != 1 || (requirementGiven && requirement.empty()))
        return usage();
    return verifyBundle(paths[0], requirement);
}
