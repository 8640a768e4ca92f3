#include "folderwalk.h"

#include "targetpath.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <sys/stat.h>

namespace {

using FolderWalk::Mode;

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

// One walk of FolderWalk::open(); `went` tells whether it failed because a level went while it was made.
Platform::UniqueFd walk(const QString& serverFolder, const QStringList& segments, Mode mode,
                        GameFileFailure* failure, bool* went)
{
    const auto failAt = [&](const char* what, const QString& path, int error) {
        if (failure) {
            failure->what = what;
            failure->path = QDir::cleanPath(path);
            failure->error = error;
        }
        return Platform::UniqueFd();
    };
    Platform::UniqueFd fd(::open(QFile::encodeName(serverFolder).constData(), FolderWalk::kFolderFlags));
    if (!fd.isValid())
        return failAt("patch: cannot open the server folder", serverFolder, errno);
    QString path = serverFolder;
    for (const QString& segment : segments) {
        if (segment.isEmpty())
            continue;
        path += segment;
        if (!TargetPath::isPlainName(segment))
            return failAt("patch: not a usable folder name", path, EINVAL);
        const QByteArray name = QFile::encodeName(segment);
        const int flags = FolderWalk::kFolderFlags | (mode == Mode::NoLinks ? O_NOFOLLOW : 0);
        Platform::UniqueFd next(::openat(fd.get(), name.constData(), flags));
        if (!next.isValid() && errno == ENOENT && mode == Mode::Create &&
            (::mkdirat(fd.get(), name.constData(), 0777) == 0 || errno == EEXIST))
            next.reset(::openat(fd.get(), name.constData(), flags));
        if (!next.isValid()) {
            const int error = errno;
            struct stat info;
            if (mode == Mode::NoLinks &&
                ::fstatat(fd.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                return failAt(FolderWalk::kLinkOnTheWay, path, 0);
            *went = mode == Mode::Create && levelWent(fd.get(), name, error);
            return failAt(mode == Mode::Create ? "patch: cannot make folder" : "patch: cannot open folder",
                          path, error);
        }
        fd = std::move(next);
        path += QLatin1Char('/');
    }
    return fd;
}

} // namespace

namespace FolderWalk {

Platform::UniqueFd open(const QString& serverFolder, const QStringList& segments, Mode mode,
                        GameFileFailure* failure)
{
    for (int attempt = 1;; ++attempt) {
        bool went = false;
        Platform::UniqueFd fd = walk(serverFolder, segments, mode, failure, &went);
        if (fd.isValid() || !went || attempt == kFolderAttempts)
            return fd;
        qDebug() << "patch: a folder went while it was made; made again"
                 << QDir::cleanPath(serverFolder + segments.join(QLatin1Char('/')));
    }
}

} // namespace FolderWalk
