/*
 * Builds a stored, uncompressed zip archive in memory. The add methods, and addTree through
 * listTree and lstat, append entries, each with a name, bytes and a Unix mode whose type bits mark
 * it as a file, folder or link. archive() then writes the entries in order as local headers
 * followed by their data, and ends with a central directory and its end record. Entries are kept
 * exactly as added, so names are neither checked nor made unique.
 */
#include "zipwriter.h"

#include <QFile>
#include <QList>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The standard CRC-32, computed bit by bit in reflected form. `0u - (crc & 1u)` is all ones when
// the shifted-out bit is 1 and zero otherwise, so the polynomial is XORed in only then. Empty data
// gives 0.
quint32 crc32(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Zip fields are little-endian: 0x1234 is appended as 0x34 and then 0x12, and put32 writes its low
// half first.
void put16(QByteArray& out, quint32 value)
{
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>((value >> 8) & 0xFF));
}

void put32(QByteArray& out, quint32 value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

} // namespace

void ZipWriter::addFile(const QByteArray& name, const QByteArray& content, quint32 mode)
{
    // The mask keeps the permission, setuid, setgid and sticky bits and drops any type bits, so
    // addTree can pass st_mode whole.
    entries.append({name, content, S_IFREG | (mode & 07777)});
}

void ZipWriter::addFolder(const QByteArray& name, quint32 mode)
{
    entries.append({name.endsWith('/') ? name : name + '/', QByteArray(), S_IFDIR | (mode & 07777)});
}

void ZipWriter::addSymlink(const QByteArray& name, const QByteArray& target)
{
    // A link's content is its target path. The S_IFLNK type in the external attributes lets Unix
    // extractors restore the entry as a link.
    entries.append({name, target, S_IFLNK | 0777});
}

namespace {

// The names below folder as the file system gives them (bytes, whatever their encoding), relative and sorted.
bool listTree(const QByteArray& folder, const QByteArray& relative, QList<QByteArray>& names)
{
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return false;
    QList<QByteArray> found;
    while (const dirent* item = ::readdir(dir)) {
        const QByteArray name(item->d_name);
        if (name != "." && name != "..")
            found.append(name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    for (const QByteArray& name : qAsConst(found)) {
        const QByteArray path = relative.isEmpty() ? name : relative + '/' + name;
        names.append(path);
        struct stat info;
        // lstat does not follow links, so a link to a folder is listed but not descended into.
        if (::lstat((folder + '/' + name).constData(), &info) != 0)
            return false;
        if (S_ISDIR(info.st_mode) && !listTree(folder + '/' + name, path, names))
            return false;
    }
    return true;
}

} // namespace

bool ZipWriter::addTree(const QString& folder, const QByteArray& prefix)
{
    const QByteArray root = QFile::encodeName(folder);
    QList<QByteArray> paths;
    if (!listTree(root, QByteArray(), paths))
        return false;
    // Sorting whole paths reorders the per-folder lists: "a", "a/b", "a-b" become "a", "a-b",
    // "a/b", because '-' sorts before '/'. A folder still comes before its contents, since its
    // path is their prefix.
    std::sort(paths.begin(), paths.end());
    for (const QByteArray& path : qAsConst(paths)) {
        const QByteArray name = prefix + path;
        const QByteArray native = root + '/' + path;
        struct stat info;
        if (::lstat(native.constData(), &info) != 0)
            return false;
        if (S_ISLNK(info.st_mode)) {
            QByteArray target(4096, '\0');
            const ssize_t n =
                ::readlink(native.constData(), target.data(), static_cast<size_t>(target.size()));
            if (n < 0)
                return false;
            addSymlink(name, target.left(static_cast<int>(n)));
        } else if (S_ISDIR(info.st_mode)) {
            addFolder(name, info.st_mode);
        } else {
            QFile file(QFile::decodeName(native));
            const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
                if (fd >= 0)
                    ::close(fd);
                return false;
            }
            addFile(name, file.readAll(), info.st_mode);
        }
    }
    return true;
}

QByteArray ZipWriter::archive() const
{
    QByteArray out;
    QByteArray directory;
    const quint32 dosTime = 0;
    const quint32 dosDate = (44u << 9) | (1u << 5) | 1u; // 2024-01-01
    for (const Entry& entry : entries) {
        // The header's offset is taken before the header is written, and the central directory
        // entry points back to it.
        const quint32 offset = static_cast<quint32>(out.size());
        const quint32 crc = crc32(entry.content);
        const quint32 size = static_cast<quint32>(entry.content.size());

        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0x0800); // names are UTF-8
        put16(out, 0);      // stored
        put16(out, dosTime);
        put16(out, dosDate);
        put32(out, crc);
        // The data is stored, so the compressed and uncompressed sizes are equal.
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<quint32>(entry.name.size()));
        put16(out, 0);
        out.append(entry.name);
        out.append(entry.content);

        put32(directory, 0x02014b50);
        put16(directory, (3u << 8) | 20u); // made on Unix
        put16(directory, 20);
        put16(directory, 0x0800);
        put16(directory, 0);
        put16(directory, dosTime);
        put16(directory, dosDate);
        put32(directory, crc);
        put32(directory, size);
        put32(directory, size);
        put16(directory, static_cast<quint32>(entry.name.size()));
        // Extra field length, file comment length, disk number and internal attributes, all zero.
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        // The Unix mode goes in the upper 16 bits; 0x10 is the MS-DOS folder attribute.
        put32(directory, (entry.unixMode << 16) | (S_ISDIR(entry.unixMode) ? 0x10u : 0u));
        put32(directory, offset);
        directory.append(entry.name);
    }
    const quint32 directoryOffset = static_cast<quint32>(out.size());
    out.append(directory);
    // End of central directory record: both disk numbers are zero, the entry count is given for
    // this disk and in total, followed by the directory's size and offset, and no comment.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<quint32>(entries.size()));
    put16(out, static_cast<quint32>(entries.size()));
    put32(out, static_cast<quint32>(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}
