/*
 * Wraps renameat2 for path-based and descriptor-relative renames, with RENAME_EXCHANGE,
 * RENAME_NOREPLACE or no flag, turning errno into a RenameResult. It also writes folders to disk
 * with fsync. A process-wide flag lets tests make every flagged rename answer EINVAL without a
 * system call, while plain renames still go through.
 */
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

// Atomic, so tests may switch it while other threads rename.
std::atomic<bool> g_noRenameFlags{false};

RenameResult renameWith(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    // Only flagged calls are refused under emulation. A call with flags 0 always reaches
    // renameat2.
    if (flags != 0 && g_noRenameFlags.load())
        return {EINVAL};
    if (::renameat2(fromFolder, from, toFolder, to, flags) == 0)
        return {};
    return {errno};
}

RenameResult renameWith(const QString& from, const QString& to, unsigned int flags)
{
    // Both encoded paths are temporaries of this one full expression, so they live until renameat2
    // returns. AT_FDCWD resolves relative paths against the process's working folder.
    return renameWith(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                      QFile::encodeName(to).constData(), flags);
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

RenameResult exchangeAt(int aFolder, const QByteArray& a, int bFolder, const QByteArray& b)
{
    return renameWith(aFolder, a.constData(), bFolder, b.constData(), RENAME_EXCHANGE);
}

RenameResult renameNoReplaceAt(int fromFolder, const QByteArray& from, int toFolder, const QByteArray& to)
{
    return renameWith(fromFolder, from.constData(), toFolder, to.constData(), RENAME_NOREPLACE);
}

RenameResult renameAt(int fromFolder, const QByteArray& from, int toFolder, const QByteArray& to)
{
    return renameWith(fromFolder, from.constData(), toFolder, to.constData(), 0);
}

void emulateNoRenameFlags(bool on)
{
    g_noRenameFlags = on;
}

bool syncFolder(const QString& folder)
{
    const UniqueFd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened counts as a failed sync. The descriptor closes when fd goes
    // out of scope.
    return fd.isValid() && ::fsync(fd.get()) == 0;
}

bool syncFolderAt(int folder)
{
    return ::fsync(folder) == 0;
}

} // namespace Platform
