#include "folderswap.h"

#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

bool renameWith(const QString& from, const QString& to, unsigned int flags)
{
    return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                       QFile::encodeName(to).constData(), flags) == 0;
}

} // namespace

bool exchangePaths(const QString& a, const QString& b)
{
    return renameWith(a, b, RENAME_EXCHANGE);
}

bool renameNoReplace(const QString& from, const QString& to)
{
    return renameWith(from, to, RENAME_NOREPLACE);
}

bool syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace Platform
