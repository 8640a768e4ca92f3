/*
 * Builds FileIds, each a device and inode pair, from stat data. The data comes from an open
 * descriptor, from a name in an open folder, or from a path with or without following links. Any
 * failed stat gives the null id.
 */
#include "fileid.h"

#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>

namespace Platform {

FileId fileIdOf(const struct stat& info)
{
    return {quint64(info.st_dev), quint64(info.st_ino)};
}

FileId fileIdOf(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? fileIdOf(info) : FileId();
}

FileId fileIdAt(int folder, const char* name)
{
    struct stat info;
    return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? fileIdOf(info) : FileId();
}

FileId fileId(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? fileIdOf(info) : FileId();
}

FileId fileIdThroughLinks(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? fileIdOf(info) : FileId();
}

} // namespace Platform
