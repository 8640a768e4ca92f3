#include "gamefilewriter.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char NewFilePrefix[] = ".bmpatch-";
constexpr char NewFileSuffix[] = ".part";
constexpr int NewFileFixedLength = int(sizeof NewFilePrefix - 1 + sizeof NewFileSuffix - 1);
// A 64-bit number in base 36 has at most 13 digits.
constexpr int NewFileMaxDigits = 13;
// A large file goes to disk while it downloads, in steps of this size, so its last sync is short.
constexpr qint64 kWriteBackStep = 8 << 20;

QByteArray newFileName()
{
    return QByteArray(NewFilePrefix) + QByteArray::number(QRandomGenerator::global()->generate64(), 36) +
           NewFileSuffix;
}

bool isNewFileName(const QByteArray& name)
{
    if (!name.startsWith(NewFilePrefix) || !name.endsWith(NewFileSuffix))
        return false;
    const QByteArray digits = name.mid(int(sizeof NewFilePrefix - 1), name.size() - NewFileFixedLength);
    if (digits.isEmpty() || digits.size() > NewFileMaxDigits)
        return false;
    for (const char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A name the system would read differently from the text: a NUL ends it early.
bool isPlainName(const QString& name)
{
    return !name.contains(QChar(0));
}

// Opens `segments` below the server folder one level at a time, refusing symbolic links, and optionally
// making missing levels. The server folder itself is taken as it is. Returns a folder descriptor or -1.
int openFolder(const QString& serverFolder, const QStringList& segments, bool create)
{
    int fd = ::open(QFile::encodeName(serverFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString& segment : segments) {
        if (fd < 0)
            return -1;
        if (segment.isEmpty())
            continue;
        if (!isPlainName(segment)) {
            closeFd(fd);
            return -1;
        }
        const QByteArray name = QFile::encodeName(segment);
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd, name.constData(), flags);
        if (next < 0 && errno == ENOENT && create &&
            (::mkdirat(fd, name.constData(), 0777) == 0 || errno == EEXIST))
            next = ::openat(fd, name.constData(), flags);
        closeFd(fd);
        fd = next;
    }
    return fd;
}

bool isFileName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && isPlainName(name);
}

// Splits a target into its folder segments and its file name.
QStringList folderSegments(const QString& target, QString* fileName)
{
    QStringList segments = target.split(QLatin1Char('/'));
    *fileName = segments.takeLast();
    return segments;
}

} // namespace

GameFileWriter::~GameFileWriter()
{
    discard();
}

bool GameFileWriter::makeFolders(const QString& serverFolder, const QString& folder)
{
    int fd = openFolder(serverFolder, folder.split(QLatin1Char('/')), true);
    const bool ok = fd >= 0;
    closeFd(fd);
    return ok;
}

bool GameFileWriter::removeFile(const QString& serverFolder, const QString& target)
{
    QString fileName;
    const QStringList segments = folderSegments(target, &fileName);
    if (!isFileName(fileName))
        return false;
    int fd = openFolder(serverFolder, segments, false);
    if (fd < 0)
        return false;
    const bool ok = ::unlinkat(fd, QFile::encodeName(fileName).constData(), 0) == 0;
    closeFd(fd);
    return ok;
}

QStringList GameFileWriter::removeStaleFiles(const QString& serverFolder, const QString& folder)
{
    QStringList removed;
    const int fd = openFolder(serverFolder, folder.split(QLatin1Char('/')), false);
    if (fd < 0)
        return removed;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return removed;
    }
    QList<QByteArray> names;
    while (const dirent* item = ::readdir(dir)) {
        const QByteArray name(item->d_name);
        if (isNewFileName(name))
            names.append(name);
    }
    const QString prefix = folder.isEmpty() ? serverFolder : serverFolder + folder + QLatin1Char('/');
    for (const QByteArray& name : qAsConst(names)) {
        struct stat info;
        // Only what this writer makes: a link or a folder of that name is not ours.
        if (::fstatat(::dirfd(dir), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && ::unlinkat(::dirfd(dir), name.constData(), 0) == 0)
            removed.append(prefix + QFile::decodeName(name));
    }
    ::closedir(dir);
    return removed;
}

bool GameFileWriter::open(const QString& serverFolder, const QString& target)
{
    discard();
    QString fileName;
    const QStringList segments = folderSegments(target, &fileName);
    if (!isFileName(fileName))
        return false;
    folderFd = openFolder(serverFolder, segments, false);
    if (folderFd < 0)
        return false;
    folderPath = serverFolder + segments.join(QLatin1Char('/'));
    targetName = QFile::encodeName(fileName);
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tempName = newFileName();
        // 0666 lets the umask decide, as for any new file.
        fd = ::openat(folderFd, tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        closeFd(folderFd);
        tempName.clear();
        return false;
    }
    writeFailed = false;
    written = 0;
    writeBackStarted = 0;
    return true;
}

bool GameFileWriter::write(const char* data, qint64 length)
{
    if (fd < 0 || writeFailed)
        return false;
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            writeFailed = true;
            return false;
        }
        data += n;
        length -= n;
        written += n;
    }
    startWriteBack();
    return true;
}

void GameFileWriter::startWriteBack()
{
#ifdef __linux__
    while (written - writeBackStarted >= kWriteBackStep) {
        ::sync_file_range(fd, writeBackStarted, kWriteBackStep, SYNC_FILE_RANGE_WRITE);
        // Waiting for the step before keeps the unwritten part of the file, and the final sync, bounded.
        if (writeBackStarted >= kWriteBackStep)
            ::sync_file_range(fd, writeBackStarted - kWriteBackStep, kWriteBackStep,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
        writeBackStarted += kWriteBackStep;
    }
#endif
}

bool GameFileWriter::commit(bool executable)
{
    if (fd < 0 || writeFailed) {
        discard();
        return false;
    }
    // On disk before it takes the target's place; a file system that cannot sync is no failure.
    bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    struct stat existing;
    struct stat created;
    if (ok && ::fstatat(folderFd, targetName.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode)) {
        ok = ::fchmod(fd, existing.st_mode & 0777) == 0;
    }
    if (ok && executable && ::fstat(fd, &created) == 0)
        ::fchmod(fd, (created.st_mode & 0777) | S_IXUSR | S_IXGRP | S_IXOTH);
    ok = ::close(fd) == 0 && ok;
    fd = -1;
    if (ok)
        ok = ::renameat(folderFd, tempName.constData(), folderFd, targetName.constData()) == 0;
    if (!ok) {
        ::unlinkat(folderFd, tempName.constData(), 0);
    }
    tempName.clear();
    closeFd(folderFd);
    return ok;
}

void GameFileWriter::discard()
{
    closeFd(fd);
    if (folderFd >= 0 && !tempName.isEmpty())
        ::unlinkat(folderFd, tempName.constData(), 0);
    tempName.clear();
    closeFd(folderFd);
    writeFailed = false;
}

QString GameFileWriter::temporaryPath() const
{
    if (tempName.isEmpty())
        return QString();
    return folderPath + QLatin1Char('/') + QFile::decodeName(tempName);
}
