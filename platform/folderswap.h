#pragma once

#include <QByteArray>
#include <QString>

// Renames that never leave a path empty, and the sync that makes them last.
namespace Platform {

// What a rename came to: done, or the system's reason (an errno value) for refusing it. Nothing has moved
// when it was refused.
struct RenameResult
{
    int error = 0;

    explicit operator bool() const { return error == 0; }
};

// The two paths change places in one step (renameat2 with RENAME_EXCHANGE): at every moment, a crash or a
// power cut included, each path holds a whole file or folder, the one before or the one after. EINVAL where
// the file system cannot exchange (FUSE, some network file systems).
RenameResult exchangePaths(const QString& a, const QString& b);

// Moves from to to, only when nothing stands at to (RENAME_NOREPLACE); EEXIST otherwise. EINVAL where the
// file system has no such rename, as for the exchange.
RenameResult renameNoReplace(const QString& from, const QString& to);

// A plain rename: a file, or an empty folder, at to is replaced.
RenameResult renamePath(const QString& from, const QString& to);

// The same by names relative to open folders (a descriptor each), whatever has happened to their paths.
RenameResult exchangeAt(int aFolder, const QByteArray& a, int bFolder, const QByteArray& b);
RenameResult renameNoReplaceAt(int fromFolder, const QByteArray& from, int toFolder, const QByteArray& to);
RenameResult renameAt(int fromFolder, const QByteArray& from, int toFolder, const QByteArray& to);

// For tests: while on, the exchange and the no-replace rename answer EINVAL without trying, as on a file
// system that has neither.
void emulateNoRenameFlags(bool on);

// Writes the folder's entries (the renames in it) to the disk.
bool syncFolder(const QString& folder);
// The same for an open folder.
bool syncFolderAt(int folder);

} // namespace Platform
