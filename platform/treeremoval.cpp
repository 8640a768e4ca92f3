#include "treeremoval.h"

#include "fileid.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class Mode
{
    Everything,
    EmptyFolders,
};

class TreeRemoval
{
public:
    explicit TreeRemoval(Mode mode)
        : mode(mode)
    {}

    // Everything: the entry `name` of `base`, whose path is `basePath`. EmptyFolders: below `base` itself.
    QVector<RemovalFailure> run(UniqueFd folder, const QString& basePath, const QByteArray& name);

private:
    // One folder of the walk.
    struct Level
    {
        FileId id;
        QByteArray name;                 // in the folder above; empty for the base itself
        int pathLength = 0;              // of the folder above's path
        std::vector<QByteArray> folders; // its sub-folders still to walk
        bool emptied = true;             // nothing found in it that stays
    };

    void enter(const QByteArray& name);
    void leave();
    // Removes what the current folder holds, and notes its sub-folders to walk.
    void clear();
    UniqueFd openFolder(const QByteArray& name, int* error);
    void removeEntry(const QByteArray& name);
    void removeFolder(int fd, const QByteArray& name);
    // Opens the folder that the levels lead to from the base again, checking each level on the way. A level
    // that is gone or is another folder now ends its branch: it and those below it are dropped.
    UniqueFd reopenLevels();
    void keep();
    void fail(const QString& path, int error);
    QString pathOf(const QByteArray& name) const { return path + QLatin1Char('/') + QFile::decodeName(name); }

    const Mode mode;
    UniqueFd base;
    // The folder the walk is in: the last of `levels`, or the base before the first level.
    UniqueFd current;
    std::vector<Level> levels;
    // The folders from the top down to the current one: a mount that shows one of them again below is not
    // entered, so the walk ends.
    std::set<FileId> onPath;
    // The current folder's path.
    QString path;
    QVector<RemovalFailure> failures;
};

QVector<RemovalFailure> TreeRemoval::run(UniqueFd folder, const QString& basePath, const QByteArray& name)
{
    base = std::move(folder);
    path = basePath;
    current.reset(::openat(base.get(), ".", kFolderFlags));
    if (!current.isValid()) {
        fail(basePath, errno);
        return failures;
    }
    if (mode == Mode::Everything) {
        enter(name);
    } else {
        const FileId id = fileIdOf(current.get());
        levels.push_back(Level{id, QByteArray(), 0, {}, true});
        onPath.insert(id);
        clear();
    }
    while (!levels.empty()) {
        std::vector<QByteArray>& folders = levels.back().folders;
        if (folders.empty()) {
            leave();
            continue;
        }
        const QByteArray next = std::move(folders.back());
        folders.pop_back();
        enter(next);
    }
    return failures;
}

UniqueFd TreeRemoval::openFolder(const QByteArray& name, int* error)
{
    UniqueFd fd(::openat(current.get(), name.constData(), kFolderFlags));
    *error = errno;
    if (fd.isValid() || *error != EACCES || mode != Mode::Everything)
        return fd;
    // A folder of ours that its owner may not read or search: it gets those rights, and then it is opened.
    struct stat info;
    if (::fstatat(current.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) &&
        ::fchmodat(current.get(), name.constData(), (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) ==
            0) {
        fd.reset(::openat(current.get(), name.constData(), kFolderFlags));
        *error = errno;
    }
    return fd;
}

void TreeRemoval::enter(const QByteArray& name)
{
    int error = 0;
    UniqueFd next = openFolder(name, &error);
    if (!next.isValid()) {
        if (error == ENOENT)
            return;
        // A link, or a file, stands there now: it is no folder to walk.
        if (error == ENOTDIR || error == ELOOP) {
            if (mode == Mode::Everything)
                removeEntry(name);
            else
                keep();
            return;
        }
        fail(pathOf(name), error);
        keep();
        return;
    }
    struct stat info;
    if (::fstat(next.get(), &info) != 0) {
        fail(pathOf(name), errno);
        keep();
        return;
    }
    const FileId id = fileIdOf(info);
    if (onPath.count(id) != 0) {
        fail(pathOf(name), ELOOP);
        keep();
        return;
    }
    if (mode == Mode::Everything && (info.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(next.get(), (info.st_mode & 07777) | S_IRWXU);
    current = std::move(next);
    onPath.insert(id);
    levels.push_back(Level{id, name, int(path.size()), {}, true});
    path = pathOf(name);
    clear();
}

void TreeRemoval::leave()
{
    const Level done = std::move(levels.back());
    levels.pop_back();
    onPath.erase(done.id);
    path.truncate(done.pathLength);
    if (levels.empty()) {
        // The top: removed from the base in Everything mode; the base itself stays in the other.
        if (mode == Mode::Everything && done.emptied)
            removeFolder(base.get(), done.name);
        current.reset();
        return;
    }
    UniqueFd up(::openat(current.get(), "..", kFolderFlags));
    if (!up.isValid() || fileIdOf(up.get()) != levels.back().id) {
        const size_t depth = levels.size();
        up = reopenLevels();
        if (!up.isValid()) {
            levels.clear();
            return;
        }
        if (levels.size() != depth) {
            // The folder above is gone or another now: what it held is not walked further there.
            keep();
            current = std::move(up);
            return;
        }
    }
    current = std::move(up);
    if (done.emptied)
        removeFolder(current.get(), done.name);
    else
        keep();
}

void TreeRemoval::clear()
{
    std::vector<QByteArray> files;
    std::vector<QByteArray>& folders = levels.back().folders;
    {
        // Read through a descriptor of its own, which the listing takes.
        UniqueFd listed(::openat(current.get(), ".", kFolderFlags));
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(listed.isValid() ? ::fdopendir(listed.get()) : nullptr,
                                                      ::closedir);
        if (!dir) {
            fail(path, errno);
            keep();
            return;
        }
        listed.release();
        errno = 0;
        while (const dirent* item = ::readdir(dir.get())) {
            const QByteArray name(item->d_name);
            if (name == "." || name == "..")
                continue;
            bool folder = item->d_type == DT_DIR;
            struct stat info;
            if (item->d_type == DT_UNKNOWN &&
                ::fstatat(current.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                folder = S_ISDIR(info.st_mode);
            if (mode == Mode::EmptyFolders && (name.startsWith('.') || !folder))
                keep();
            else if (folder)
                folders.push_back(name);
            else
                files.push_back(name);
            errno = 0;
        }
        if (errno != 0) {
            fail(path, errno);
            keep();
        }
    }
    // In name order, the same on every file system.
    std::sort(files.begin(), files.end());
    for (const QByteArray& name : files)
        removeEntry(name);
}

void TreeRemoval::removeEntry(const QByteArray& name)
{
    if (::unlinkat(current.get(), name.constData(), 0) == 0 || errno == ENOENT)
        return;
    // A folder took the file's place meanwhile.
    if (errno == EISDIR && !levels.empty()) {
        levels.back().folders.push_back(name);
        return;
    }
    fail(pathOf(name), errno);
    keep();
}

void TreeRemoval::removeFolder(int fd, const QByteArray& name)
{
    if (::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return;
    // Something was put in it meanwhile: in EmptyFolders mode, it is simply not empty.
    const bool holdsSomething = errno == ENOTEMPTY || errno == EEXIST;
    if (mode == Mode::Everything || !holdsSomething)
        fail(pathOf(name), errno);
    keep();
}

UniqueFd TreeRemoval::reopenLevels()
{
    UniqueFd fd(::openat(base.get(), ".", kFolderFlags));
    for (size_t i = 0; fd.isValid() && i < levels.size(); ++i) {
        if (levels[i].name.isEmpty())
            continue;
        UniqueFd next(::openat(fd.get(), levels[i].name.constData(), kFolderFlags));
        if (!next.isValid() || fileIdOf(next.get()) != levels[i].id) {
            path.truncate(levels[i].pathLength);
            for (size_t j = i; j < levels.size(); ++j)
                onPath.erase(levels[j].id);
            levels.erase(levels.begin() + std::ptrdiff_t(i), levels.end());
            break;
        }
        fd = std::move(next);
    }
    return levels.empty() ? UniqueFd() : std::move(fd);
}

void TreeRemoval::keep()
{
    if (!levels.empty())
        levels.back().emptied = false;
}

void TreeRemoval::fail(const QString& failedPath, int error)
{
    failures.append(RemovalFailure{failedPath, error});
}

} // namespace

QVector<RemovalFailure> removeTree(const QString& path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const int slash = trimmed.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash < 0    ? QStringLiteral(".")
                           : slash == 0 ? QStringLiteral("/")
                                        : trimmed.left(slash);
    const QByteArray name = QFile::encodeName(trimmed.mid(slash + 1));
    // The folder that holds it is the caller's, reached as its path says.
    UniqueFd base(::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.isValid())
        return errno == ENOENT ? QVector<RemovalFailure>() : QVector<RemovalFailure>{{path, errno}};
    if (name.isEmpty() || name == "." || name == "..")
        return {{path, EINVAL}};
    return TreeRemoval(Mode::Everything).run(std::move(base), slash == 0 ? QString() : parent, name);
}

QVector<RemovalFailure> removeEmptyFolders(const QString& folder)
{
    UniqueFd base(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.isValid())
        return errno == ENOENT ? QVector<RemovalFailure>() : QVector<RemovalFailure>{{folder, errno}};
    QString trimmed = folder;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return TreeRemoval(Mode::EmptyFolders).run(std::move(base), trimmed, QByteArray());
}

} // namespace Platform
