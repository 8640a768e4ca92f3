#pragma once

#include <QString>
#include <QtGlobal>

struct stat;

namespace Platform {

// A file or folder as the file system knows it, whatever names lead to it: renamed it stays the same file,
// and a file put in its place is another. The one notion of "the same file" in the launcher.
struct FileId
{
    quint64 device = 0;
    quint64 inode = 0;

    bool isNull() const { return inode == 0; }
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FileId& other) const { return !(*this == other); }
    // An order, for sets of them.
    bool operator<(const FileId& other) const
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

// The file that `info` describes.
FileId fileIdOf(const struct stat& info);
// The open file or folder `fd`; null when it cannot be told.
FileId fileIdOf(int fd);
// `name` in the open folder `folder` itself, a link not followed; null when there is none.
FileId fileIdAt(int folder, const char* name);
// The file at the path itself, a link not followed; null when there is none.
FileId fileId(const QString& path);
// The file the path leads to, links followed; null when there is none.
FileId fileIdThroughLinks(const QString& path);

} // namespace Platform
