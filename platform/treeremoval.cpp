#include "treeremoval.h"

#include "folderdescent.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

enum class Mode
{
    Everything,
    EmptyFolders,
};

class TreeRemoval
{
public:
    // The walk starts in `top`, whose path is `topPath`.
    TreeRemoval(Mode mode, UniqueFd top, const QString& topPath)
        : mode(mode)
        , descent(std::move(top))
        , path(topPath)
    {}

    // Everything: the entry `name` of the top. EmptyFolders: what is below the top.
    QVector<RemovalFailure> run(const QByteArray& name);

private:
    // What the walk keeps of one folder on its way down.
    struct Level
    {
        int pathLength = 0;              // of the folder above's path
        QByteArray name;                 // in the folder above
        std::vector<QByteArray> folders; // its sub-folders still to walk
        bool emptied = true;             // nothing found in it that stays
    };

    void enter(const QByteArray& name);
    void leave();
    // Removes what the current folder holds, and notes its sub-folders to walk.
    void clear();
    // Goes into the folder `name`; in Everything mode, one of this account's that lacks rights for its owner
    // gets them first.
    bool openInto(const QByteArray& name, int* error);
    void removeEntry(const QByteArray& name);
    void removeFolder(const QByteArray& name);
    void keep();
    void fail(const QString& failedPath, int error) { failures.append(RemovalFailure{failedPath, error}); }
    QString pathOf(const QByteArray& name) const { return path + QLatin1Char('/') + QFile::decodeName(name); }

    const Mode mode;
    FolderDescent descent;
    std::vector<Level> levels;
    // The current folder's path.
    QString path;
    QVector<RemovalFailure> failures;
};

QVector<RemovalFailure> TreeRemoval::run(const QByteArray& name)
{
    if (!descent.isValid()) {
        fail(path, errno);
        return failures;
    }
    levels.push_back(Level{int(path.size()), QByteArray(), {}, true});
    if (mode == Mode::Everything)
        levels.back().folders.push_back(name);
    else
        clear();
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

bool TreeRemoval::openInto(const QByteArray& name, int* error)
{
    if (descent.enter(name))
        return true;
    *error = errno;
    if (*error != EACCES || mode != Mode::Everything)
        return false;
    // A folder of ours that its owner may not read or search: it gets those rights, and then it is opened.
    struct stat info;
    if (::fstatat(descent.current(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode) ||
        ::fchmodat(descent.current(), name.constData(), (info.st_mode & 07777) | S_IRWXU,
                   AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (descent.enter(name))
        return true;
    *error = errno;
    return false;
}

void TreeRemoval::enter(const QByteArray& name)
{
    int error = 0;
    if (!openInto(name, &error)) {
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
    if (mode == Mode::Everything && ::fstat(descent.current(), &info) == 0 &&
        (info.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(descent.current(), (info.st_mode & 07777) | S_IRWXU);
    levels.push_back(Level{int(path.size()), name, {}, true});
    path = pathOf(name);
    clear();
}

void TreeRemoval::leave()
{
    const Level done = std::move(levels.back());
    levels.pop_back();
    path.truncate(done.pathLength);
    // The top itself stays: the folder that holds what Everything removes, or the one EmptyFolders clears.
    if (levels.empty())
        return;
    const FileId walked = descent.currentId();
    struct stat info;
    // Removed meanwhile by someone else: it is gone, whatever stands at its name now.
    const bool gone = ::fstat(descent.current(), &info) == 0 && info.st_nlink == 0;
    descent.leave();
    if (!descent.isValid() || descent.depth() + 1 < levels.size()) {
        // The way up is lost (no descriptor left, a folder above moved): the folder stays, and so does what
        // holds it. The walk goes on from where the way ended, if anywhere.
        fail(pathOf(done.name), descent.error() != 0 ? descent.error() : ESTALE);
        if (!descent.isValid()) {
            levels.clear();
            return;
        }
        path.truncate(levels[descent.depth() + 1].pathLength);
        levels.resize(descent.depth() + 1);
        keep();
        return;
    }
    if (gone)
        return;
    if (fileIdAt(descent.current(), done.name.constData()) != walked) {
        // Moved away meanwhile, with what it still holds: it is not here to remove.
        fail(pathOf(done.name), ESTALE);
        return;
    }
    if (done.emptied)
        removeFolder(done.name);
    else
        keep();
}

void TreeRemoval::clear()
{
    std::vector<QByteArray> files;
    std::vector<QByteArray>& folders = levels.back().folders;
    {
        // Read through a descriptor of its own, which the listing takes.
        UniqueFd listed(::openat(descent.current(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
                ::fstatat(descent.current(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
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
    if (::unlinkat(descent.current(), name.constData(), 0) == 0 || errno == ENOENT)
        return;
    // A folder took the file's place meanwhile.
    if (errno == EISDIR) {
        levels.back().folders.push_back(name);
        return;
    }
    fail(pathOf(name), errno);
    keep();
}

void TreeRemoval::removeFolder(const QByteArray& name)
{
    if (::unlinkat(descent.current(), name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return;
    // Something was put in it meanwhile: in EmptyFolders mode, it is simply not empty.
    const bool holdsSomething = errno == ENOTEMPTY || errno == EEXIST;
    if (mode == Mode::Everything || !holdsSomething)
        fail(pathOf(name), errno);
    keep();
}

void TreeRemoval::keep()
{
    if (!levels.empty())
        levels.back().emptied = false;
}

} // namespace

QVector<RemovalFailure> removeTreeAt(int folderFd, const QByteArray& name)
{
    // The folder's path now, for the report only.
    QString folderPath = QStringLiteral(".");
    QByteArray link(4096, '\0');
    const ssize_t length = ::readlink(QByteArray("/proc/self/fd/" + QByteArray::number(folderFd)).constData(),
                                      link.data(), size_t(link.size()));
    if (length > 0 && link.startsWith('/')) {
        link.truncate(int(length));
        folderPath = link == "/" ? QString() : QFile::decodeName(link);
    }
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/'))
        return {{folderPath + QLatin1Char('/') + QFile::decodeName(name), EINVAL}};
    UniqueFd base(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!base.isValid())
        return {{folderPath + QLatin1Char('/') + QFile::decodeName(name), errno}};
    return TreeRemoval(Mode::Everything, std::move(base), folderPath).run(name);
}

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
    return TreeRemoval(Mode::Everything, std::move(base), slash == 0 ? QString() : parent).run(name);
}

QVector<RemovalFailure> removeEmptyFolders(const QString& folder)
{
    UniqueFd base(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.isValid())
        return errno == ENOENT ? QVector<RemovalFailure>() : QVector<RemovalFailure>{{folder, errno}};
    QString trimmed = folder;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return TreeRemoval(Mode::EmptyFolders, std::move(base), trimmed).run(QByteArray());
}

} // namespace Platform
