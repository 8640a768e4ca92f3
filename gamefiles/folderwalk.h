#pragma once

#include "gamefilefailure.h"
#include "uniquefd.h"

#include <QString>
#include <QStringList>
#include <fcntl.h>

// How the writer and the sweep of unfinished files reach a folder below a server folder: one level at a time,
// each opened from the descriptor of the one above, so that no level is looked up by a path twice.
namespace FolderWalk {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

enum class Mode
{
    Create,  // makes missing levels; follows links, the user's own layout
    Follow,  // existing levels only; follows links
    NoLinks, // existing levels only; a link ends the walk
};

// The cause of a walk in NoLinks mode that a link ended; compared by address.
inline constexpr char kLinkOnTheWay[] = "prune: removes nothing through the link";

// Opens `segments` below `serverFolder`, which is taken as it is. Returns the folder, or no descriptor with
// the level that failed in `failure` (when given).
Platform::UniqueFd open(const QString& serverFolder, const QStringList& segments, Mode mode,
                        GameFileFailure* failure);

} // namespace FolderWalk
