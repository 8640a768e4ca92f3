/*
 * Walks a folder tree by descriptor, keeping a stack of levels and a set of the ids on the current
 * way down. enter() opens a child without following links and refuses one already on the way.
 * leave() climbs through ".." and checks the id. When that fails it falls back to reopen(), which
 * replays the names from the top and cuts the stack where a level no longer matches.
 */
#include "folderdescent.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>

namespace Platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

FolderDescent::FolderDescent(UniqueFd top)
    : m_top(std::move(top))
{
    const FileId id = m_top.isValid() ? fileIdOf(m_top.get()) : FileId();
    m_levels.push_back(Level{id, QByteArray()});
    if (id.isNull())
        return;
    // The top's own descriptor is kept for reopen(), and the walk moves a separate one opened at
    // ".".
    m_current.reset(::openat(m_top.get(), ".", kFolderFlags));
    m_onTheWay.insert(id);
}

bool FolderDescent::enter(const QByteArray& name)
{
    UniqueFd next(::openat(m_current.get(), name.constData(), kFolderFlags));
    if (!next.isValid())
        return false;
    const FileId id = fileIdOf(next.get());
    if (id.isNull())
        return false;
    // An id already on the way down means a loop, such as a mount that shows an ancestor again
    // below it.
    if (m_onTheWay.count(id) != 0) {
        errno = EBUSY;
        return false;
    }
    m_current = std::move(next);
    m_onTheWay.insert(id);
    m_levels.push_back(Level{id, name});
    return true;
}

void FolderDescent::leave()
{
    m_error = 0;
    // Leaving the top closes the current descriptor, so isValid() turns false and the walk is
    // over.
    if (m_levels.size() == 1) {
        m_current.reset();
        return;
    }
    m_onTheWay.erase(m_levels.back().id);
    m_levels.pop_back();
    UniqueFd up(::openat(m_current.get(), "..", kFolderFlags));
    if (up.isValid() && fileIdOf(up.get()) == m_levels.back().id) {
        m_current = std::move(up);
        return;
    }
    up.reset();
    // The descriptor of the folder left goes first: the way down may need every one there is.
    m_current.reset();
    m_current = reopen();
}

UniqueFd FolderDescent::reopen()
{
    UniqueFd fd(::openat(m_top.get(), ".", kFolderFlags));
    if (!fd.isValid())
        m_error = errno;
    for (size_t i = 1; fd.isValid() && i < m_levels.size(); ++i) {
        UniqueFd next(::openat(fd.get(), m_levels[i].name.constData(), kFolderFlags));
        if (!next.isValid() || fileIdOf(next.get()) != m_levels[i].id) {
            // ESTALE when the name now opens another folder, else the errno of the failed open.
            // The levels from i on leave both the stack and the set, so depth() shows where the
            // walk resumed.
            m_error = next.isValid() ? ESTALE : errno;
            for (size_t j = i; j < m_levels.size(); ++j)
                m_onTheWay.erase(m_levels[j].id);
            m_levels.erase(m_levels.begin() + std::ptrdiff_t(i), m_levels.end());
            break;
        }
        fd = std::move(next);
    }
    return fd;
}

} // namespace Platform
