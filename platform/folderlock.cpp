#include "folderlock.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace Platform {

FolderLock::FolderLock(const QString& folder)
    : m_folder(folder)
{}

FolderLock::Result FolderLock::tryLock()
{
    if (m_fd.isValid())
        return Result::Taken;
    // Close-on-exec: the tools and the relaunched launcher must not inherit the lock.
    UniqueFd fd(::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid())
        return Result::Failed;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Result::Busy : Result::Failed;
    m_fd = std::move(fd);
    return Result::Taken;
}

} // namespace Platform
