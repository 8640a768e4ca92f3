#include "folderswap.h"

#include "uniquefd.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

std::atomic<bool> g_noRenameFlags{false};

RenameResult renameWith(const QString& from, const QString& to, unsigned int flags)
{
    if (flags != 0 && g_noRenameFlags.load())
        return {EINVAL};
    if (::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                    QFile::encodeName(to).constData(), flags) == 0)
        return {};
    return {errno};
}

} // namespace

RenameResult exchangePaths(const QString& a, const QString& b)
{
    return renameWith(a, b, RENAME_EXCHANGE);
}

RenameResult renameNoReplace(const QString& from, const QString& to)
{
    return renameWith(from, to, RENAME_NOREPLACE);
}

RenameResult renamePath(const QString& from, const QString& to)
{
    return renameWith(from, to, 0);
}

void emulateNoRenameFlags(bool on)
{
    g_noRenameFlags = on;
}

bool syncFolder(const QString& folder)
{
    const UniqueFd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.isValid() && ::fsync(fd.get()) == 0;
}

} // namespace Platform
