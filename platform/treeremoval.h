#pragma once

#include <QString>
#include <QVector>

// The one way the launcher removes a tree, whatever room asks.
// - By descriptor (FolderDescent): what is in a folder is removed relative to it, by the names as the kernel
//   gives them (bytes, whatever their encoding). So a link is removed itself and never followed, a folder
//   that a link has taken the place of meanwhile is not entered, and neither the system's path length limit
//   nor the number of open descriptors bounds the depth.
// - What stays is reported, each with the system's reason, for the caller's log; a folder that keeps
//   something is not tried, nor are the folders above it.
namespace Platform {

struct RemovalFailure
{
    QString path;
    int error = 0; // errno
};

// Removes what stands at `path`: a file or a link itself, or a folder with everything below it. A folder
// without read, write or search rights for its owner gets them first, when this account owns it (an
// archive's modes, restored by unzip, may lack them). Nothing at the path is no failure.
QVector<RemovalFailure> removeTree(const QString& path);

// The same for the entry `name` of the open folder `folderFd`, found by that descriptor whatever has
// happened to the folder's path. Failures name paths from the folder's path as the system knows it now.
QVector<RemovalFailure> removeTreeAt(int folderFd, const QByteArray& name);

// Removes every folder below `folder` that is empty or is left empty once the empty ones below it are gone,
// deepest first. Never a file and never through a link: a folder that holds anything, a link or a hidden
// file included, stays. Hidden folders (a name beginning with ".") stay with what they hold, and so does
// `folder` itself. Rights are not changed. Reports what stays for another reason than what it holds.
QVector<RemovalFailure> removeEmptyFolders(const QString& folder);

} // namespace Platform
