#pragma once

#include "fileid.h"
#include "folderdescent.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <set>
#include <vector>

// Removes the new files that unfinished writes of earlier runs left behind below a server folder.
// - Only regular files named exactly as the writer names its new files go, and only when no writer of this
//   or another process holds them (newfile.h): a file being written stays, and so does a link or a folder of
//   such a name. No folder is ever removed.
// - It clears every folder below the server folder that is reached without a link, hidden ones included,
//   and then each folder it is given (relative, "/"-separated, empty for the server folder itself) that
//   TargetPath::staysInside() lets through, reached through links as the writer reaches it. Each folder is
//   cleared once, whatever names lead to it.
// - The walk below the server folder goes by descriptor (Platform::FolderDescent): it never leaves the
//   server folder, its cost follows the number of folders, not their depth, and no path of the system's
//   length limit is ever formed.
class UnfinishedFileSweep
{
public:
    // Sweeps `serverFolder` and, through links, `folders` below it. Returns the paths of the removed files.
    static QStringList run(const QString& serverFolder, const QSet<QString>& folders);

private:
    // One folder of the walk below the server folder.
    struct Level
    {
        int pathLength = 0;              // of the folder above's path
        std::vector<QByteArray> folders; // its sub-folders still to walk
    };

    explicit UnfinishedFileSweep(const QString& serverFolder);

    void sweepBelow();
    void sweepWritten(const QSet<QString>& folders);
    // Removes the unfinished files in the open folder `fd`, whose path is `prefix`. With `folders`, the names
    // of its sub-folders go there, links left out.
    void clear(int fd, const QString& prefix, std::vector<QByteArray>* folders);
    // Goes back to the folder above the current one.
    void leave(Platform::FolderDescent& descent);

    const QString serverFolder;
    std::vector<Level> levels;
    // The current folder's path, with a closing "/".
    QString path;
    std::set<Platform::FileId> cleared;
    QStringList removed;
};
