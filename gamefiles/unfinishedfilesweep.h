#pragma once

#include "fileid.h"
#include "uniquefd.h"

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
// - The walk holds one folder open at a time: each is opened from the one above it, without following a
//   link, and left through "..", which must lead back to the folder it came from; a folder moved meanwhile
//   is found again from the server folder, or its branch ends. So the walk never leaves the server folder,
//   its cost follows the number of folders, not their depth, and no path of the system's length limit is
//   ever formed.
class UnfinishedFileSweep
{
public:
    // Sweeps `serverFolder` and, through links, `folders` below it. Returns the paths of the removed files.
    static QStringList run(const QString& serverFolder, const QSet<QString>& folders);

private:
    // One folder of the walk below the server folder.
    struct Level
    {
        Platform::FileId id;
        QByteArray name;                 // in the folder above; empty for the server folder
        int pathLength = 0;              // of the folder above's path
        std::vector<QByteArray> folders; // its sub-folders still to walk
    };

    explicit UnfinishedFileSweep(const QString& serverFolder);

    void sweepBelow();
    void sweepWritten(const QSet<QString>& folders);
    // Removes the unfinished files in the open folder `fd`, whose path is `prefix`. With `folders`, the names
    // of its sub-folders go there, links left out.
    void clear(int fd, const QString& prefix, std::vector<QByteArray>* folders);
    // Goes into the sub-folder `name` of the current folder unless it is a link now or was cleared already.
    void enter(const QByteArray& name);
    // Goes back to the folder above the current one.
    void leave();
    // Opens the folder that the levels lead to from the server folder again, checking each level on the way.
    // A level that is gone or is another folder now ends its branch: it and the levels below it are dropped,
    // and the folder above it is opened.
    Platform::UniqueFd reopenLevels();

    const QString serverFolder;
    Platform::UniqueFd root;
    // The folder the walk is in, the last of `levels`.
    Platform::UniqueFd current;
    std::vector<Level> levels;
    // The current folder's path, with a closing "/".
    QString path;
    std::set<Platform::FileId> cleared;
    QStringList removed;
};
