#pragma once

#include <QString>

// Renames that never leave a path empty, and the sync that makes them last.
namespace Platform {

// The two paths change places in one step (renameat2 with RENAME_EXCHANGE): at every moment, a crash or a
// power cut included, each path holds a whole file or folder, the one before or the one after. False when
// either is missing or the file system cannot exchange; then nothing has moved.
bool exchangePaths(const QString& a, const QString& b);

// Moves from to to, only when nothing stands at to; false otherwise, and nothing has moved.
bool renameNoReplace(const QString& from, const QString& to);

// Writes the folder's entries (the renames in it) to the disk.
bool syncFolder(const QString& folder);

} // namespace Platform
