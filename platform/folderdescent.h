#pragma once

#include "fileid.h"
#include "uniquefd.h"

#include <QByteArray>
#include <set>
#include <vector>

namespace Platform {

// The folders of a walk by descriptor, from a top folder down to the one the walk is in. Each is opened from
// the one above it without following a link, so a walk never leaves the top and never enters a folder that a
// link has taken the place of; and it goes back up through "..", which must lead to the folder it came from,
// else (the folder was moved meanwhile) the way down is opened again from the top, level by level, and a
// level that is gone or is another folder now ends its branch. Besides the top one folder is held open at a
// time, and no path is ever formed: neither the number of descriptors nor the system's path length limit
// bounds the depth, and the cost follows the number of folders.
class FolderDescent
{
public:
    // The top is level 0; an invalid descriptor gives a walk that is over at once.
    explicit FolderDescent(UniqueFd top);

    // False once the walk cannot go on (the top cannot be opened again).
    bool isValid() const { return m_current.isValid(); }
    // The folder the walk is in.
    int current() const { return m_current.get(); }
    FileId currentId() const { return m_levels.back().id; }
    // How many levels the current folder is below the top.
    size_t depth() const { return m_levels.size() - 1; }

    // Goes into the folder `name` of the current one. False, with errno, when it cannot be opened as a folder
    // without following a link (ENOTDIR where a link or a file stands; ELOOP on some systems for a link), or
    // when it is one of the folders on the way down already (EBUSY: a mount that shows it again below).
    bool enter(const QByteArray& name);
    // Goes back up from the current folder. Where the way had to be opened again and ended early, the walk
    // is in the last level that was found again: depth() then tells how far up it went, and error() why.
    void leave();
    // Why the last leave() went further up than one level, or ended the walk: the errno of the open that
    // failed, or ESTALE where another folder stands at a name of the way now.
    int error() const { return m_error; }

private:
    struct Level
    {
        FileId id;
        QByteArray name; // in the folder above; empty for the top
    };

    UniqueFd reopen();

    UniqueFd m_top;
    UniqueFd m_current;
    std::vector<Level> m_levels;
    std::set<FileId> m_onTheWay;
    int m_error = 0;
};

} // namespace Platform
