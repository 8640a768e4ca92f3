#pragma once

#include <QByteArray>

// The writer's new files, shared by the writer and the sweep of unfinished files: how they are named, and
// the lock that keeps every sweep off a file being written. A writer holds the lock on its new file from the
// moment it counts the file as its own until the file has taken the target's place or is gone; a sweep
// removes only a file whose lock it gets. Where a file system has no such locks, no sweep removes the file
// either.
namespace NewFile {

// A fresh hidden name: ".bmpatch-", a random number in base 36, ".part".
QByteArray freshName();
// True for a name that freshName() can give, and for no other.
bool isNewFileName(const QByteArray& name);

// Locks the new file `fd` just created as `name` in the open folder `folder`, and tells whether it is still
// the writer's: a sweep in another process may have listed it, locked it and removed it before the lock was
// taken.
bool lockAsOwn(int fd, int folder, const QByteArray& name);
// Removes `name` in the open folder `folder` when it is a regular file that no writer holds. Nothing is
// removed when that cannot be told.
bool removeIfUnheld(int folder, const QByteArray& name);

} // namespace NewFile
