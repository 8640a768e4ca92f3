#include "filelock.h"

#include "fileid.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Platform {

namespace {

// Each retry means another holder removed the file between this open and this lock, so it ends.
const int kMaxOpens = 16;

} // namespace

FileLock::FileLock(const QString& path)
    : m_path(path)
{}

FileLock::~FileLock()
{
    release();
}

FileLock::Result FileLock::tryLock()
{
    if (m_fd >= 0)
        return Result::Taken;
    const QByteArray native = QFile::encodeName(m_path);
    for (int attempt = 0; attempt < kMaxOpens; ++attempt) {
        // Close-on-exec: the tools and the relaunched launcher must not inherit the lock.
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return Result::Failed;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Result::Busy : Result::Failed;
        }
        // The holder before may have removed the file after this open: a lock on the removed file locks
        // nothing another launcher would open, so the lock is taken on the file at the path only.
        const FileId held = fileIdOf(fd);
        if (!held.isNull() && fileId(m_path) == held) {
            m_fd = fd;
            return Result::Taken;
        }
        ::close(fd);
    }
    return Result::Failed;
}

void FileLock::release()
{
    if (m_fd < 0)
        return;
    // Removed while still held: whoever opened the file meanwhile finds it gone once it gets the lock.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

} // namespace Platform
