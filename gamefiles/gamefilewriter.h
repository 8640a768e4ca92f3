#pragma once

#include "gamefilefailure.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QString>

// Writes one game file under a server folder, and makes and removes what a patch makes and removes there.
// - The body goes to a new hidden file in the target's folder, named and locked as newfile.h says, which
//   takes the target's place by one rename once it is on disk. Until then the target stays as it was; a
//   file that fails is removed and leaves the target as it was.
// - The lock is held from the new file's creation until it is in place or gone, so no sweep of unfinished
//   files (UnfinishedFileSweep) in this or another process takes it.
// - A link standing at the target is replaced, never written through. Links at folders below the server
//   folder are the user's own layout (the launcher never makes one, and a manifest cannot) and are followed
//   when writing; nothing is ever removed through a link, and never a link.
// - A folder that another launcher's pass over the empty folders removes before the file in it exists is
//   made again.
// - Targets are relative, "/"-separated and already checked with TargetPath::staysInside().
// One writer holds at most one new file, and one thread at a time uses it.
class GameFileWriter
{
public:
    GameFileWriter() = default;
    ~GameFileWriter();

    GameFileWriter(const GameFileWriter&) = delete;
    GameFileWriter& operator=(const GameFileWriter&) = delete;

    // Makes every missing folder of `folder` (relative, "/"-separated) below `serverFolder`. False, with the
    // cause in `failure`, when a level cannot be made or is not a folder.
    static bool makeFolders(const QString& serverFolder, const QString& folder, GameFileFailure* failure);
    // Removes the file at `target` below `serverFolder`. A folder there stays, and so does a link, and
    // nothing is removed through a link on the way. False when nothing was removed.
    static bool removeFile(const QString& serverFolder, const QString& target);
    // Removes every empty folder below `serverFolder`, and those left empty, deepest first; hidden folders
    // and any folder that holds something stay (Platform::removeEmptyFolders). A folder that stays for
    // another reason is logged.
    static void removeEmptyFolders(const QString& serverFolder);

    // Creates the new file for `target`, whose folder the caller has made. A folder that went again before
    // the file exists is made again. False when the file cannot be created.
    bool open(const QString& serverFolder, const QString& target);
    bool isOpen() const { return file.isValid(); }
    // False once any write has failed; later writes are then dropped.
    bool write(const char* data, qint64 length);
    bool failed() const { return writeFailed; }
    // Flushes what has been written so far to disk; false, with the cause, when that fails.
    bool sync();
    // Flushes the new file to disk, gives it the permissions of the file it replaces (or those of a new
    // file), adds execute permission when asked and renames it over the target. On failure the new file is
    // removed and the target stays as it was.
    bool commit(bool executable);
    // Removes the new file, if any.
    void discard();

    // Why the last open, write or commit failed.
    const GameFileFailure& failure() const { return lastFailure; }

    // The new file's path, for diagnostics and tests; empty when none is open.
    QString temporaryPath() const;

private:
    void startWriteBack();
    void fail(const char* what, const QString& path, int error);

    Platform::UniqueFd folder;
    Platform::UniqueFd file;
    bool writeFailed = false;
    qint64 written = 0;
    qint64 writeBackStarted = 0;
    bool synced = false;
    QString folderPath;
    QByteArray tempName;
    QByteArray targetName;
    GameFileFailure lastFailure;
};
