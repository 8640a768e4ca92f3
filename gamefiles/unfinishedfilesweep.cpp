#include "unfinishedfilesweep.h"

#include "folderdescent.h"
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
    Platform::FolderDescent descent(
        Platform::UniqueFd(::open(QFile::encodeName(serverFolder).constData(), kFolderFlags)));
    if (!descent.isValid())
        return;
    cleared.insert(descent.currentId());
    levels.push_back(Level{int(path.size()), {}});
    clear(descent.current(), path, &levels.back().folders);
    while (descent.isValid() && !levels.empty()) {
        std::vector<QByteArray>& folders = levels.back().folders;
        if (folders.empty()) {
            leave(descent);
            continue;
        }
        const QByteArray name = std::move(folders.back());
        folders.pop_back();
        // A folder that a link has taken the place of meanwhile is not entered either.
        if (!descent.enter(name))
            continue;
        levels.push_back(Level{int(path.size()), {}});
        path += QFile::decodeName(name) + QLatin1Char('/');
        // A mount can show one folder in two places: it is walked once.
        if (cleared.insert(descent.currentId()).second)
            clear(descent.current(), path, &levels.back().folders);
    }
}

void UnfinishedFileSweep::leave(Platform::FolderDescent& descent)
{
    path.truncate(levels.back().pathLength);
    levels.pop_back();
    if (levels.empty())
        return;
    descent.leave();
    // The folder was moved while it was walked, and the way back to it ended early there.
    if (descent.isValid() && descent.depth() + 1 < levels.size()) {
        path.truncate(levels[descent.depth() + 1].pathLength);
        levels.resize(descent.depth() + 1);
    }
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
