/*
 * Names, recognizes, locks and removes the writer's hidden new files. The writer calls lockAsOwn
 * right after creating a file with freshName; the sweep calls removeIfUnheld on each regular file
 * that isNewFileName accepts. Both compare the open descriptor's identity with that of the name,
 * so a file removed or replaced between steps is never taken as the caller's.
 */
#include "newfile.h"

#include "fileid.h"
#include "uniquefd.h"

#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

constexpr char kNewFilePrefix[] = ".bmpatch-";
constexpr char kNewFileSuffix[] = ".part";
// The prefix has 9 characters and the suffix 5, so 14; a name of 15 characters carries one digit.
constexpr int kNewFileFixedLength = int(sizeof kNewFilePrefix - 1 + sizeof kNewFileSuffix - 1);
// A 64-bit number in base 36 has at most 13 digits.
constexpr int kNewFileMaxDigits = 13;

bool lockUnsupported(int error)
{
    // Errors that mean the file system has no flock: the caller then goes on unlocked.
    return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP;
}

} // namespace

namespace NewFile {

QByteArray freshName()
{
    return QByteArray(kNewFilePrefix) + QByteArray::number(QRandomGenerator::global()->generate64(), 36) +
           kNewFileSuffix;
}

bool isNewFileName(const QByteArray& name)
{
    if (!name.startsWith(kNewFilePrefix) || !name.endsWith(kNewFileSuffix))
        return false;
    const QByteArray digits = name.mid(int(sizeof kNewFilePrefix - 1), name.size() - kNewFileFixedLength);
    if (digits.isEmpty() || digits.size() > kNewFileMaxDigits)
        return false;
    for (const char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

bool lockAsOwn(int fd, int folder, const QByteArray& name)
{
    // Only a lock held elsewhere, or a real error, fails here.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && !lockUnsupported(errno))
        return false;
    struct stat held;
    // A link count of zero means a sweep unlinked the file; a different identity at the name means
    // another file took it.
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 &&
           Platform::fileIdOf(held) == Platform::fileIdAt(folder, name.constData());
}

bool removeIfUnheld(int folder, const QByteArray& name)
{
    struct stat info;
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return false;
    // The space of a large file is given back at the close, after the removal.
    const Platform::UniqueFd fd(
        ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.isValid())
        return false;
    const Platform::FileId listed = Platform::fileIdOf(info);
    // Same file as listed, lock taken so no writer holds it, and the name still that file just
    // before the unlink.
    return Platform::fileIdOf(fd.get()) == listed && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
           Platform::fileIdAt(folder, name.constData()) == listed &&
           ::unlinkat(folder, name.constData(), 0) == 0;
}

} // namespace NewFile
