#include "gamefilewriter.h"

#include "folderwalk.h"
#include "newfile.h"
#include "targetpath.h"
#include "treeremoval.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A large file goes to disk while it downloads, in steps of this size, so its last sync is short.
constexpr qint64 kWriteBackStep = 8 << 20;
constexpr qint64 kWriteBackLag = 128 << 20;
// A try is lost when the random name is taken (practically never), when a sweep in another process takes the
// file between its creation and its lock, or when its folder went while empty. Each needs another process to
// act within that moment; 16 losses in a row do not happen unless something keeps removing what is made
// there, and then the run ends with the cause.
constexpr int kNewFileAttempts = 16;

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

bool GameFileWriter::makeFolders(const QString& serverFolder, const QString& folder, GameFileFailure* failure)
{
    return FolderWalk::open(serverFolder, folder.split(QLatin1Char('/')), FolderWalk::Mode::Create, failure)
        .isValid();
}

bool GameFileWriter::removeFile(const QString& serverFolder, const QString& target)
{
    QString fileName;
    const QStringList segments = folderSegments(target, &fileName);
    if (!TargetPath::isFileName(fileName))
        return false;
    // A link on the way ends the walk: nothing beyond it is ours to remove.
    GameFileFailure failure;
    const Platform::UniqueFd fd =
        FolderWalk::open(serverFolder, segments, FolderWalk::Mode::NoLinks, &failure);
    if (!fd.isValid()) {
        if (failure.what == FolderWalk::kLinkOnTheWay)
            failure.log();
        return false;
    }
    const QByteArray name = QFile::encodeName(fileName);
    struct stat info;
    bool ok = ::fstatat(fd.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (ok && S_ISLNK(info.st_mode)) {
        qWarning() << "prune: leaves the link" << QDir::cleanPath(serverFolder + target);
        ok = false;
    }
    return ok && !S_ISDIR(info.st_mode) && ::unlinkat(fd.get(), name.constData(), 0) == 0;
}

void GameFileWriter::removeEmptyFolders(const QString& serverFolder)
{
    for (const Platform::RemovalFailure& failure : Platform::removeEmptyFolders(serverFolder))
        GameFileFailure{"prune: cannot remove folder", failure.path, failure.error}.log();
}

bool GameFileWriter::open(const QString& serverFolder, const QString& target)
{
    discard();
    lastFailure = GameFileFailure();
    QString fileName;
    const QStringList segments = folderSegments(target, &fileName);
    if (!TargetPath::isFileName(fileName)) {
        fail("patch: the target names no file", QDir::cleanPath(serverFolder + target), EISDIR);
        return false;
    }
    folderPath = QDir::cleanPath(serverFolder + segments.join(QLatin1Char('/')));
    targetName = QFile::encodeName(fileName);
    int error = EEXIST;
    for (int attempt = 0; attempt < kNewFileAttempts && !file.isValid(); ++attempt) {
        // Made again when it went since the patcher made it, or since the last try.
        if (!folder.isValid())
            folder = FolderWalk::open(serverFolder, segments, FolderWalk::Mode::Create, &lastFailure);
        if (!folder.isValid()) {
            tempName.clear();
            return false;
        }
        tempName = NewFile::freshName();
        // 0666 lets the umask decide, as for any new file.
        Platform::UniqueFd created(::openat(folder.get(), tempName.constData(),
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!created.isValid()) {
            error = errno;
            if (error == EEXIST)
                continue;
            // The folder was removed while it was empty.
            if (error == ENOENT) {
                folder.reset();
                continue;
            }
            break;
        }
        if (NewFile::lockAsOwn(created.get(), folder.get(), tempName))
            file = std::move(created);
        else
            // Taken by a sweep, which removes it: another name.
            error = EBUSY;
    }
    if (!file.isValid()) {
        fail("patch: cannot create the new file in", folderPath, error);
        folder.reset();
        tempName.clear();
        return false;
    }
    writeFailed = false;
    written = 0;
    writeBackStarted = 0;
    synced = false;
    return true;
}

bool GameFileWriter::write(const char* data, qint64 length)
{
    if (!file.isValid() || writeFailed)
        return false;
    while (length > 0) {
        const ssize_t n = ::write(file.get(), data, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail("patch: cannot write", temporaryPath(), n < 0 ? errno : ENOSPC);
            writeFailed = true;
            return false;
        }
        data += n;
        length -= n;
        written += n;
        synced = false;
    }
    startWriteBack();
    return true;
}

void GameFileWriter::startWriteBack()
{
#ifdef __linux__
    while (written - writeBackStarted >= kWriteBackStep) {
        // Only starts the write; it blocks when the disk's queue is full, which paces the download to the
        // disk.
        ::sync_file_range(file.get(), writeBackStarted, kWriteBackStep, SYNC_FILE_RANGE_WRITE);
        // Waiting for what is far behind keeps the unwritten part of the file, and the final sync, bounded.
        if (writeBackStarted >= kWriteBackLag)
            ::sync_file_range(file.get(), writeBackStarted - kWriteBackLag, kWriteBackStep,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
        writeBackStarted += kWriteBackStep;
    }
#endif
}

bool GameFileWriter::sync()
{
    if (!file.isValid() || writeFailed)
        return false;
    // A file system that cannot sync is no failure.
    if (!synced && ::fsync(file.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        fail("patch: cannot flush", temporaryPath(), errno);
        return false;
    }
    synced = true;
    return true;
}

bool GameFileWriter::commit(bool executable)
{
    if (!file.isValid() || writeFailed) {
        discard();
        return false;
    }
    const QString newFile = temporaryPath();
    // On disk before it takes the target's place.
    bool ok = sync();
    struct stat existing;
    struct stat created;
    if (ok && ::fstatat(folder.get(), targetName.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode) && ::fchmod(file.get(), existing.st_mode & 0777) != 0) {
        fail("patch: cannot copy the target's permissions to", newFile, errno);
        ok = false;
    }
    if (ok && executable && ::fstat(file.get(), &created) == 0)
        ::fchmod(file.get(), (created.st_mode & 0777) | S_IXUSR | S_IXGRP | S_IXOTH);
    // Renamed while still open and locked: no clean-up can take it between the close and the rename. Its
    // content is on disk already, so the close has nothing left to report.
    if (ok && ::renameat(folder.get(), tempName.constData(), folder.get(), targetName.constData()) != 0) {
        fail("patch: cannot put the new file in place of",
             folderPath + QLatin1Char('/') + QFile::decodeName(targetName), errno);
        ok = false;
    }
    if (!ok)
        ::unlinkat(folder.get(), tempName.constData(), 0);
    file.reset();
    tempName.clear();
    folder.reset();
    return ok;
}

void GameFileWriter::discard()
{
    // Removed before the lock goes with the close.
    if (folder.isValid() && !tempName.isEmpty())
        ::unlinkat(folder.get(), tempName.constData(), 0);
    file.reset();
    tempName.clear();
    folder.reset();
    writeFailed = false;
}

void GameFileWriter::fail(const char* what, const QString& path, int error)
{
    lastFailure.what = what;
    lastFailure.path = path;
    lastFailure.error = error;
}

QString GameFileWriter::temporaryPath() const
{
    if (tempName.isEmpty())
        return QString();
    return folderPath + QLatin1Char('/') + QFile::decodeName(tempName);
}
