#include "folderlock.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// How often a lock file that was removed or replaced between its open and its lock is opened again.
constexpr int kAttempts = 4;

// Read and write for the owner, and for the group and others exactly where the folder lets them write.
mode_t lockFileMode(const struct stat& folder)
{
    mode_t mode = S_IRUSR | S_IWUSR;
    if (folder.st_mode & S_IWGRP)
        mode |= S_IRGRP | S_IWGRP;
    if (folder.st_mode & S_IWOTH)
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

// Gives a lock file of this account's the rights and group that let every account that may write the folder
// open it for writing: the umask may have taken bits, and a folder without the setgid bit gives a new file
// the creator's group.
void shareLikeFolder(int file, const struct stat& fileInfo, const struct stat& folder)
{
    if (fileInfo.st_uid != ::geteuid())
        return;
    if ((folder.st_mode & S_IWGRP) && fileInfo.st_gid != folder.st_gid)
        (void)::fchown(file, uid_t(-1), folder.st_gid); // not permitted unless a member of that group
    const mode_t mode = lockFileMode(folder);
    if ((fileInfo.st_mode & 07777) != mode)
        (void)::fchmod(file, mode);
}

} // namespace

FolderLock::FolderLock(const QString& folder, const QByteArray& lockName)
    : m_folder(folder)
    , m_lockName(lockName)
{}

FolderLock::Result FolderLock::fail(int error)
{
    release();
    m_error = error;
    return Result::Failed;
}

FolderLock::Result FolderLock::tryLock()
{
    if (isHeld())
        return Result::Taken;
    m_error = 0;
    m_folderFd.reset(::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderInfo;
    if (!m_folderFd.isValid() || ::fstat(m_folderFd.get(), &folderInfo) != 0)
        return fail(errno);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Close-on-exec: the tools and the relaunched launcher must not inherit the lock. Non-blocking: a
        // FIFO put at the name does not hold the open.
        UniqueFd file(::openat(m_folderFd.get(), m_lockName.constData(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               lockFileMode(folderInfo)));
        struct stat fileInfo;
        if (!file.isValid() || ::fstat(file.get(), &fileInfo) != 0)
            return fail(errno);
        if (!S_ISREG(fileInfo.st_mode))
            return fail(EINVAL);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        whole.l_start = 0;
        whole.l_len = 0; // to the end, however long the file grows
        if (::fcntl(file.get(), F_OFD_SETLK, &whole) != 0) {
            if (errno == EAGAIN || errno == EACCES) {
                release();
                return Result::Busy;
            }
            return fail(errno);
        }
        // Removed or replaced between the open and the lock: the lock held must be on the file at the name.
        if (fileIdOf(fileInfo) != fileIdAt(m_folderFd.get(), m_lockName.constData()))
            continue;
        shareLikeFolder(file.get(), fileInfo, folderInfo);
        m_file = std::move(file);
        return Result::Taken;
    }
    return fail(ESTALE);
}

void FolderLock::release()
{
    m_file.reset();
    m_folderFd.reset();
}

bool FolderLock::stillHeld() const
{
    if (!isHeld())
        return false;
    const FileId locked = fileIdOf(m_file.get());
    return !locked.isNull() && locked == fileIdAt(m_folderFd.get(), m_lockName.constData());
}

} // namespace Platform
