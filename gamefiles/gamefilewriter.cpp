#include "gamefilewriter.h"

#include "fileid.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr char NewFilePrefix[] = ".bmpatch-";
constexpr char NewFileSuffix[] = ".part";
constexpr int NewFileFixedLength = int(sizeof NewFilePrefix - 1 + sizeof NewFileSuffix - 1);
// A 64-bit number in base 36 has at most 13 digits.
constexpr int NewFileMaxDigits = 13;
// A large file goes to disk while it downloads, in steps of this size, so its last sync is short.
constexpr qint64 kWriteBackStep = 8 << 20;
constexpr qint64 kWriteBackLag = 128 << 20;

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

constexpr int kNewFileAttempts = 16;

// A writer holds the lock on its new file from the moment it counts the file as its own until the file has
// taken the target's place or is gone; a clean-up removes only a file whose lock it gets. Where a file system
// has no such locks, no clean-up removes the file either.
bool lockUnsupported(int error)
{
    return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP;
}

// Locks the new file `fd` just created as `name` in `dir`, and tells whether it is still ours: a clean-up in
// another process may have listed it, locked it and removed it before the lock was taken.
bool lockAsOwn(int fd, int dir, const QByteArray& name)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && !lockUnsupported(errno))
        return false;
    struct stat held;
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 &&
           Platform::fileIdOf(held) == Platform::fileIdAt(dir, name.constData());
}

// Removes `name` in `dir` when it is a regular file that no writer holds. Nothing is removed when that cannot
// be told. The space of a large file is given back at the close, after the removal.
bool removeIfUnheld(int dir, const QByteArray& name)
{
    struct stat info;
    if (::fstatat(dir, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return false;
    int fd = ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const Platform::FileId listed = Platform::fileIdOf(info);
    const bool removed = Platform::fileIdOf(fd) == listed && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         Platform::fileIdAt(dir, name.constData()) == listed &&
                         ::unlinkat(dir, name.constData(), 0) == 0;
    ::close(fd);
    return removed;
}

// A name the system would read differently from the text: a NUL ends it early.
bool isPlainName(const QString& name)
{
    return !name.contains(QChar(0));
}

constexpr char kLinkOnTheWay[] = "prune: removes nothing through the link";

enum class Walk
{
    Create,  // makes missing levels; follows links, the user's own layout
    Follow,  // existing levels only; follows links
    NoLinks, // existing levels only; a link ends the walk
};

// Another launcher's pass over the empty folders of the same server may remove a folder between its making
// and the making of the file that goes into it; the folder is then made again. Each try is lost only to a
// pass that lands in that moment, so a few are plenty, and a bound keeps a folder that keeps going from
// holding the run forever.
constexpr int kFolderAttempts = 16;

// True when the last step of a walk failed because the level `name` in `fd`, or the folder `fd` itself,
// is gone: not a link that leads nowhere, which is there and stays.
bool levelWent(int fd, const QByteArray& name, int error)
{
    struct stat info;
    return error == ENOENT && ::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}

// One walk of openFolder(); `went` tells whether it failed because a level went while it was made.
int walkFolder(const QString& serverFolder, const QStringList& segments, Walk walk,
               GameFileWriter::Failure* failure, bool* went)
{
    const auto failAt = [&](const char* what, const QString& path, int error) {
        if (failure) {
            failure->what = what;
            failure->path = QDir::cleanPath(path);
            failure->error = error;
        }
        return -1;
    };
    int fd = ::open(QFile::encodeName(serverFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failAt("patch: cannot open the server folder", serverFolder, errno);
    QString path = serverFolder;
    for (const QString& segment : segments) {
        if (segment.isEmpty())
            continue;
        path += segment;
        if (!isPlainName(segment)) {
            closeFd(fd);
            return failAt("patch: not a usable folder name", path, EINVAL);
        }
        const QByteArray name = QFile::encodeName(segment);
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (walk == Walk::NoLinks ? O_NOFOLLOW : 0);
        int next = ::openat(fd, name.constData(), flags);
        if (next < 0 && errno == ENOENT && walk == Walk::Create &&
            (::mkdirat(fd, name.constData(), 0777) == 0 || errno == EEXIST))
            next = ::openat(fd, name.constData(), flags);
        const int error = errno;
        struct stat info;
        const bool link = next < 0 && walk == Walk::NoLinks &&
                          ::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(info.st_mode);
        *went = next < 0 && walk == Walk::Create && levelWent(fd, name, error);
        closeFd(fd);
        if (link)
            return failAt(kLinkOnTheWay, path, 0);
        if (next < 0)
            return failAt(walk == Walk::Create ? "patch: cannot make folder" : "patch: cannot open folder",
                          path, error);
        fd = next;
        path += QLatin1Char('/');
    }
    return fd;
}

// Opens `segments` below the server folder one level at a time. The server folder itself is taken as it is.
// Returns a folder descriptor, or -1 with the level that failed in `failure`.
int openFolder(const QString& serverFolder, const QStringList& segments, Walk walk,
               GameFileWriter::Failure* failure)
{
    for (int attempt = 1;; ++attempt) {
        bool went = false;
        const int fd = walkFolder(serverFolder, segments, walk, failure, &went);
        if (fd >= 0 || !went || attempt == kFolderAttempts)
            return fd;
        qDebug() << "patch: a folder went while it was made; made again"
                 << QDir::cleanPath(serverFolder + segments.join(QLatin1Char('/')));
    }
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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The new files of unfinished writes in the open folder `fd`, which stays open; `prefix` is the folder's path
// for the list of what was removed. With `folders`, the names of its sub-folders go there, links left out.
void removeStaleIn(int fd, const QString& prefix, QStringList* removed, std::vector<QByteArray>* folders)
{
    // Read through a descriptor of its own, which the listing takes.
    const int listed = ::openat(fd, ".", kFolderFlags);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    QList<QByteArray> names;
    while (const dirent* item = ::readdir(dir)) {
        const QByteArray name(item->d_name);
        if (name == "." || name == "..")
            continue;
        unsigned char type = item->d_type;
        struct stat info;
        if (type == DT_UNKNOWN && ::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        // Only what a writer makes: a link or a folder of that name is not ours.
        if (type == DT_REG && isNewFileName(name))
            names.append(name);
        else if (type == DT_DIR && folders)
            folders->push_back(name);
    }
    ::closedir(dir);
    for (const QByteArray& name : qAsConst(names)) {
        if (removeIfUnheld(fd, name))
            removed->append(prefix + QFile::decodeName(name));
    }
}

// One folder of the walk below the server folder.
struct Level
{
    Platform::FileId id;
    QByteArray name;                 // in the folder above; empty for the server folder
    int pathLength = 0;              // of the folder above's path
    std::vector<QByteArray> folders; // its sub-folders still to walk
};

// Opens the folder that `levels` lead to from the server folder `root` again, checking each level on the way.
// A level that is gone or is another folder now ends its branch: it and the levels below it are dropped, and
// the folder above it is returned.
int reopenLevels(int root, std::vector<Level>& levels, QString& path)
{
    int fd = ::openat(root, ".", kFolderFlags);
    for (size_t i = 1; fd >= 0 && i < levels.size(); ++i) {
        const int next = ::openat(fd, levels[i].name.constData(), kFolderFlags | O_NOFOLLOW);
        if (next < 0 || Platform::fileIdOf(next) != levels[i].id) {
            if (next >= 0)
                ::close(next);
            path.truncate(levels[i].pathLength);
            levels.erase(levels.begin() + std::ptrdiff_t(i), levels.end());
            break;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

// Every folder below the server folder that is reached without a link, the server folder included, which is
// taken as it is. Only one folder is open at a time: each is opened from the one above it and left through
// "..", which must lead back to the folder it came from. The cost so follows the number of folders, not their
// depth, and no path of the system's length limit is ever formed.
void removeStaleBelow(const QString& serverFolder, QStringList* removed, std::set<Platform::FileId>* cleared)
{
    const int root = ::open(QFile::encodeName(serverFolder).constData(), kFolderFlags);
    if (root < 0)
        return;
    std::vector<Level> levels;
    QString path = serverFolder;
    const Platform::FileId rootId = Platform::fileIdOf(root);
    int fd = !rootId.isNull() ? ::openat(root, ".", kFolderFlags) : -1;
    if (fd >= 0) {
        cleared->insert(rootId);
        levels.push_back(Level{rootId, QByteArray(), 0, {}});
        removeStaleIn(fd, path, removed, &levels.back().folders);
    }
    while (fd >= 0 && !levels.empty()) {
        if (!levels.back().folders.empty()) {
            const QByteArray name = std::move(levels.back().folders.back());
            levels.back().folders.pop_back();
            // A folder that a link has taken the place of meanwhile is not entered either.
            const int next = ::openat(fd, name.constData(), kFolderFlags | O_NOFOLLOW);
            if (next < 0)
                continue;
            // A mount can show one folder in two places: it is walked once.
            const Platform::FileId id = Platform::fileIdOf(next);
            if (id.isNull() || !cleared->insert(id).second) {
                ::close(next);
                continue;
            }
            ::close(fd);
            fd = next;
            levels.push_back(Level{id, name, int(path.size()), {}});
            path += QFile::decodeName(name) + QLatin1Char('/');
            removeStaleIn(fd, path, removed, &levels.back().folders);
            continue;
        }
        path.truncate(levels.back().pathLength);
        levels.pop_back();
        if (levels.empty())
            break;
        const int up = ::openat(fd, "..", kFolderFlags);
        ::close(fd);
        fd = up;
        // The folder was moved while it was walked: its parent is found again from the server folder.
        if (up < 0 || Platform::fileIdOf(up) != levels.back().id) {
            if (up >= 0)
                ::close(up);
            fd = reopenLevels(root, levels, path);
        }
    }
    if (fd >= 0)
        ::close(fd);
    ::close(root);
}

bool isWalkableFolder(const QString& folder)
{
    const QStringList segments = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return !folder.startsWith(QLatin1Char('/')) && !segments.contains(QStringLiteral(".")) &&
           !segments.contains(QStringLiteral(".."));
}

} // namespace

GameFileWriter::~GameFileWriter()
{
    discard();
}

void GameFileWriter::Failure::log() const
{
    if (isSet() && error != 0)
        qWarning() << what << path << qt_error_string(error);
    else if (isSet())
        qWarning() << what << path;
}

bool GameFileWriter::makeFolders(const QString& serverFolder, const QString& folder, Failure* failure)
{
    int fd = openFolder(serverFolder, folder.split(QLatin1Char('/')), Walk::Create, failure);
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
    // A link on the way ends the walk: nothing beyond it is ours to remove.
    Failure failure;
    int fd = openFolder(serverFolder, segments, Walk::NoLinks, &failure);
    if (fd < 0) {
        if (failure.what == kLinkOnTheWay)
            failure.log();
        return false;
    }
    const QByteArray name = QFile::encodeName(fileName);
    struct stat info;
    bool ok = ::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (ok && S_ISLNK(info.st_mode)) {
        qWarning() << "prune: leaves the link" << QDir::cleanPath(serverFolder + target);
        ok = false;
    }
    ok = ok && !S_ISDIR(info.st_mode) && ::unlinkat(fd, name.constData(), 0) == 0;
    closeFd(fd);
    return ok;
}

QStringList GameFileWriter::removeStaleFiles(const QString& serverFolder, const QSet<QString>& folders)
{
    QStringList removed;
    std::set<Platform::FileId> cleared;
    removeStaleBelow(serverFolder, &removed, &cleared);
    QStringList written = folders.values();
    written.sort();
    for (const QString& folder : qAsConst(written)) {
        if (!isWalkableFolder(folder))
            continue;
        // Through links, as the writer goes; only a folder that no walk has cleared yet.
        const int fd = openFolder(serverFolder, folder.split(QLatin1Char('/')), Walk::Follow, nullptr);
        if (fd < 0)
            continue;
        const Platform::FileId id = Platform::fileIdOf(fd);
        if (!id.isNull() && cleared.insert(id).second)
            removeStaleIn(fd, folder.isEmpty() ? serverFolder : serverFolder + folder + QLatin1Char('/'),
                          &removed, nullptr);
        ::close(fd);
    }
    return removed;
}

bool GameFileWriter::open(const QString& serverFolder, const QString& target)
{
    discard();
    lastFailure = Failure();
    QString fileName;
    const QStringList segments = folderSegments(target, &fileName);
    if (!isFileName(fileName)) {
        fail("patch: the target names no file", QDir::cleanPath(serverFolder + target), EISDIR);
        return false;
    }
    folderPath = QDir::cleanPath(serverFolder + segments.join(QLatin1Char('/')));
    targetName = QFile::encodeName(fileName);
    int error = EEXIST;
    for (int attempt = 0; attempt < kNewFileAttempts && fd < 0; ++attempt) {
        // Made again when it went since the patcher made it, or since the last try.
        if (folderFd < 0)
            folderFd = openFolder(serverFolder, segments, Walk::Create, &lastFailure);
        if (folderFd < 0)
            return false;
        tempName = newFileName();
        // 0666 lets the umask decide, as for any new file.
        const int created = ::openat(folderFd, tempName.constData(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (created < 0) {
            error = errno;
            if (error == EEXIST)
                continue;
            // The folder was removed while it was empty.
            if (error == ENOENT) {
                closeFd(folderFd);
                continue;
            }
            break;
        }
        if (lockAsOwn(created, folderFd, tempName)) {
            fd = created;
        } else {
            // Taken by a clean-up, which removes it: another name.
            ::close(created);
            error = EBUSY;
        }
    }
    if (fd < 0) {
        fail("patch: cannot create the new file in", folderPath, error);
        closeFd(folderFd);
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
    if (fd < 0 || writeFailed)
        return false;
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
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
        ::sync_file_range(fd, writeBackStarted, kWriteBackStep, SYNC_FILE_RANGE_WRITE);
        // Waiting for what is far behind keeps the unwritten part of the file, and the final sync, bounded.
        if (writeBackStarted >= kWriteBackLag)
            ::sync_file_range(fd, writeBackStarted - kWriteBackLag, kWriteBackStep,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
        writeBackStarted += kWriteBackStep;
    }
#endif
}

bool GameFileWriter::sync()
{
    if (fd < 0 || writeFailed)
        return false;
    // A file system that cannot sync is no failure.
    if (!synced && ::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        fail("patch: cannot flush", temporaryPath(), errno);
        return false;
    }
    synced = true;
    return true;
}

bool GameFileWriter::commit(bool executable)
{
    if (fd < 0 || writeFailed) {
        discard();
        return false;
    }
    const QString newFile = temporaryPath();
    // On disk before it takes the target's place.
    bool ok = sync();
    struct stat existing;
    struct stat created;
    if (ok && ::fstatat(folderFd, targetName.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 0777) != 0) {
        fail("patch: cannot copy the target's permissions to", newFile, errno);
        ok = false;
    }
    if (ok && executable && ::fstat(fd, &created) == 0)
        ::fchmod(fd, (created.st_mode & 0777) | S_IXUSR | S_IXGRP | S_IXOTH);
    // Renamed while still open and locked: no clean-up can take it between the close and the rename. Its
    // content is on disk already, so the close has nothing left to report.
    if (ok && ::renameat(folderFd, tempName.constData(), folderFd, targetName.constData()) != 0) {
        fail("patch: cannot put the new file in place of",
             folderPath + QLatin1Char('/') + QFile::decodeName(targetName), errno);
        ok = false;
    }
    if (!ok)
        ::unlinkat(folderFd, tempName.constData(), 0);
    closeFd(fd);
    tempName.clear();
    closeFd(folderFd);
    return ok;
}

void GameFileWriter::discard()
{
    // Removed before the lock goes with the close.
    if (folderFd >= 0 && !tempName.isEmpty())
        ::unlinkat(folderFd, tempName.constData(), 0);
    closeFd(fd);
    tempName.clear();
    closeFd(folderFd);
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
