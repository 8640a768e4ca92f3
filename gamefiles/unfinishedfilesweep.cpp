#include "unfinishedfilesweep.h"

#include "folderwalk.h"
#include "newfile.h"
#include "targetpath.h"

#include <QFile>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <utility>

using FolderWalk::kFolderFlags;

QStringList UnfinishedFileSweep::run(const QString& serverFolder, const QSet<QString>& folders)
{
    UnfinishedFileSweep sweep(serverFolder);
    sweep.sweepBelow();
    sweep.sweepWritten(folders);
    return sweep.removed;
}

UnfinishedFileSweep::UnfinishedFileSweep(const QString& serverFolder)
    : serverFolder(serverFolder)
    , path(serverFolder)
{}

void UnfinishedFileSweep::sweepBelow()
{
    root.reset(::open(QFile::encodeName(serverFolder).constData(), kFolderFlags));
    if (!root.isValid())
        return;
    const Platform::FileId rootId = Platform::fileIdOf(root.get());
    if (rootId.isNull())
        return;
    current.reset(::openat(root.get(), ".", kFolderFlags));
    if (!current.isValid())
        return;
    cleared.insert(rootId);
    levels.push_back(Level{rootId, QByteArray(), 0, {}});
    clear(current.get(), path, &levels.back().folders);
    while (current.isValid() && !levels.empty()) {
        std::vector<QByteArray>& folders = levels.back().folders;
        if (folders.empty()) {
            leave();
            continue;
        }
        const QByteArray name = std::move(folders.back());
        folders.pop_back();
        enter(name);
    }
    current.reset();
    root.reset();
}

void UnfinishedFileSweep::enter(const QByteArray& name)
{
    // A folder that a link has taken the place of meanwhile is not entered either.
    Platform::UniqueFd next(::openat(current.get(), name.constData(), kFolderFlags | O_NOFOLLOW));
    if (!next.isValid())
        return;
    // A mount can show one folder in two places: it is walked once.
    const Platform::FileId id = Platform::fileIdOf(next.get());
    if (id.isNull() || !cleared.insert(id).second)
        return;
    current = std::move(next);
    levels.push_back(Level{id, name, int(path.size()), {}});
    path += QFile::decodeName(name) + QLatin1Char('/');
    clear(current.get(), path, &levels.back().folders);
}

void UnfinishedFileSweep::leave()
{
    path.truncate(levels.back().pathLength);
    levels.pop_back();
    if (levels.empty())
        return;
    current.reset(::openat(current.get(), "..", kFolderFlags));
    // The folder was moved while it was walked: its parent is found again from the server folder.
    if (!current.isValid() || Platform::fileIdOf(current.get()) != levels.back().id)
        current = reopenLevels();
}

Platform::UniqueFd UnfinishedFileSweep::reopenLevels()
{
    Platform::UniqueFd fd(::openat(root.get(), ".", kFolderFlags));
    for (size_t i = 1; fd.isValid() && i < levels.size(); ++i) {
        Platform::UniqueFd next(::openat(fd.get(), levels[i].name.constData(), kFolderFlags | O_NOFOLLOW));
        if (!next.isValid() || Platform::fileIdOf(next.get()) != levels[i].id) {
            path.truncate(levels[i].pathLength);
            levels.erase(levels.begin() + std::ptrdiff_t(i), levels.end());
            break;
        }
        fd = std::move(next);
    }
    return fd;
}

void UnfinishedFileSweep::sweepWritten(const QSet<QString>& folders)
{
    QStringList written = folders.values();
    written.sort();
    for (const QString& folder : qAsConst(written)) {
        if (!TargetPath::staysInside(folder))
            continue;
        // Through links, as the writer goes; only a folder that no walk has cleared yet.
        const Platform::UniqueFd fd =
            FolderWalk::open(serverFolder, folder.split(QLatin1Char('/')), FolderWalk::Mode::Follow, nullptr);
        if (!fd.isValid())
            continue;
        const Platform::FileId id = Platform::fileIdOf(fd.get());
        if (!id.isNull() && cleared.insert(id).second)
            clear(fd.get(), folder.isEmpty() ? serverFolder : serverFolder + folder + QLatin1Char('/'),
                  nullptr);
    }
}

void UnfinishedFileSweep::clear(int fd, const QString& prefix, std::vector<QByteArray>* folders)
{
    QList<QByteArray> names;
    {
        // Read through a descriptor of its own, which the listing takes.
        Platform::UniqueFd listed(::openat(fd, ".", kFolderFlags));
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(listed.isValid() ? ::fdopendir(listed.get()) : nullptr,
                                                      ::closedir);
        if (!dir)
            return;
        listed.release();
        while (const dirent* item = ::readdir(dir.get())) {
            const QByteArray name(item->d_name);
            if (name == "." || name == "..")
                continue;
            unsigned char type = item->d_type;
            struct stat info;
            if (type == DT_UNKNOWN && ::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            // Only what a writer makes: a link or a folder of that name is not ours.
            if (type == DT_REG && NewFile::isNewFileName(name))
                names.append(name);
            else if (type == DT_DIR && folders)
                folders->push_back(name);
        }
    }
    for (const QByteArray& name : qAsConst(names)) {
        if (NewFile::removeIfUnheld(fd, name))
            removed.append(prefix + QFile::decodeName(name));
    }
}
