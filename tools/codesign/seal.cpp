/*
 * Builds the text listing that a bundle seal covers by walking the bundle folder recursively
 * without following links. walk reads each folder, skips the signature folder and turns each entry
 * into one line. Folders give a "D" line. Files give an "F" line with their permission bits and a
 * SHA-256 from hashFile. Links give an "L" line with their target, once linkStaysInside accepts
 * it. listBundle first requires the root to be a real folder and resolves it once for the link
 * checks. It then sorts all lines by path and joins them, so the listing does not depend on
 * readdir order. Any failure stops everything and leaves a reason in error.
 */
#include "seal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One listing line together with the bundle-relative path that the listing is sorted by.
struct Entry
{
    std::string path;
    // The finished line, names already encoded, including its trailing newline.
    std::string line;
};

// Reads errno, so it must be called right after the failing system call, before anything else can
// change errno.
std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

bool hashFile(const std::string& path, std::string& hex, std::string& error)
{
    // O_NOFOLLOW makes open fail when the last part of path is a symbolic link, instead of reading
    // the link's target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot open", path);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // If the context or the init fails, ok is false, the loop never runs and the final check
    // reports "cannot hash".
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than treated as an error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = systemError("cannot read", path);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // A digest update failure ends the loop through ok.
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The !ok test comes first, so DigestFinal is never called on a null context; error is already
    // set only when a read failed.
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        if (error.empty())
            error = "cannot hash " + path;
        return false;
    }
    // Lower-case hex, high nibble first: the 32 bytes of a SHA-256 become 64 characters.
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xf];
    }
    return true;
}

// A link's target must stay inside the bundle both as written and as the system resolves it: a target such
// as "b/../../x" can leave through another link "b" although it looks inside.
bool linkStaysInside(const std::string& realRoot, const std::string& relativePath,
                     const std::string& linkPath, const std::string& target, std::string& error)
{
    if (target.empty() || target[0] == '/') {
        error = "symbolic link " + relativePath + " points outside the bundle";
        return false;
    }
    // depth starts at the number of folders above the link inside the bundle: "a/b/link" contains
    // two '/', so depth is 2.
    long depth = static_cast<long>(std::count(relativePath.begin(), relativePath.end(), '/'));
    size_t start = 0;
    // Using <= lets the last part after the final '/' be handled; start then moves past the end.
    // For link "a/link" (depth 1), target "../../x" goes 0, then -1 and is refused, while "../x"
    // goes 0, then 1 and passes.
    while (start <= target.size()) {
        // find gives npos when no '/' is left; min clamps that to the end of target.
        const size_t end = std::min(target.find('/', start), target.size());
        const std::string part = target.substr(start, end - start);
        if (part == "..")
            --depth;
        else if (!part.empty() && part != ".")
            ++depth;
        // Checked after every part, so a target that dips below the bundle and climbs back is
        // refused too.
        if (depth < 0) {
            error = "symbolic link " + relativePath + " points outside the bundle";
            return false;
        }
        start = end + 1;
    }
    // realpath resolves every link along the way and fails when the final target does not exist,
    // which is reported as having no target.
    char* resolved = ::realpath(linkPath.c_str(), nullptr);
    if (!resolved) {
        error = "symbolic link " + relativePath + " has no target in the bundle";
        return false;
    }
    const std::string real(resolved);
    std::free(resolved);
    // The appended '/' keeps a sibling such as "/x/appX" from matching the root "/x/app".
    if (real != realRoot && real.compare(0, realRoot.size() + 1, realRoot + "/") != 0) {
        error = "symbolic link " + relativePath + " points outside the bundle";
        return false;
    }
    return true;
}

// Appends one entry for each item below root/relative and recurses into folders; relative is empty
// for the bundle folder itself. Returns false at the first failure.
bool walk(const std::string& root, const std::string& realRoot, const std::string& relative,
          std::vector<Entry>& entries, std::string& error)
{
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        error = systemError("cannot list", folder);
        return false;
    }
    // All names are read and the handle is closed before recursing, so at most one directory
    // handle is open at a time.
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; clearing errno first is how the two are
    // told apart.
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name(item->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    if (!listed) {
        error = systemError("cannot list", folder);
        return false;
    }
    for (const std::string& name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        // Only the exact bundle-relative path is skipped; a folder of that name at another depth
        // is listed.
        if (rel == Seal::signatureFolder())
            continue;
        const std::string path = root + "/" + rel;
        struct stat info;
        // lstat rather than stat, so a link is seen as a link and not as what it points to.
        if (::lstat(path.c_str(), &info) != 0) {
            error = systemError("cannot inspect", path);
            return false;
        }
        const std::string encoded = Seal::encode(rel);
        if (S_ISDIR(info.st_mode)) {
            entries.push_back({rel, "D " + encoded + "\n"});
            if (!walk(root, realRoot, rel, entries, error))
                return false;
        } else if (S_ISREG(info.st_mode)) {
            std::string hex;
            if (!hashFile(path, hex, error))
                return false;
            char mode[16];
            // Keeps the permission bits, including setuid, setgid and sticky, as four octal digits
            // (e.g. "0755"), with the type bits masked off.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            entries.push_back({rel, std::string("F ") + mode + " " + hex + " " + encoded + "\n"});
        } else if (S_ISLNK(info.st_mode)) {
            // A link's st_size is its target length, and 255 is used when it reports 0. The extra
            // byte lets a result that fills the whole buffer reveal truncation.
            std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                error = systemError("cannot read link", path);
                return false;
            }
            // readlink adds no terminating NUL, so the length comes from n.
            const std::string to(target.data(), static_cast<size_t>(n));
            if (!linkStaysInside(realRoot, rel, path, to, error))
                return false;
            entries.push_back({rel, "L " + Seal::encode(to) + " " + encoded + "\n"});
        } else {
            error = "unsupported file type at " + rel;
            return false;
        }
    }
    return true;
}

} // namespace

namespace Seal {

// Keeps letters, digits and "-._~/+,@="; every other byte, including a space, '%' and bytes from
// 0x80 up, becomes '%' plus two upper-case hex digits. "a b" gives "a%20b" and "100%" gives
// "100%25".
std::string encode(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::strchr("-._~/+,@=", c) != nullptr;
        // strchr also matches the set's terminating NUL when c is 0, so zero bytes are excluded
        // here explicitly.
        if (plain && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

bool listBundle(const std::string& root, std::string& listing, std::string& error)
{
    struct stat info;
    // lstat, so a root that is itself a link fails the folder test below.
    if (::lstat(root.c_str(), &info) != 0) {
        error = systemError("cannot inspect", root);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = root + " is not a bundle folder";
        return false;
    }
    // Resolved once; every link check compares against this absolute path.
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (!resolved) {
        error = systemError("cannot resolve", root);
        return false;
    }
    const std::string realRoot(resolved);
    std::free(resolved);

    std::vector<Entry> entries;
    if (!walk(root, realRoot, std::string(), entries, error))
        return false;
    // Compares raw paths byte by byte, not the encoded lines: "a-b" sorts before "a/b" because '-'
    // precedes '/'.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    // listing is touched only after the walk succeeds, so on failure it keeps its old content.
    listing.clear();
    for (const Entry& entry : entries)
        listing += entry.line;
    return true;
}

} // namespace Seal
