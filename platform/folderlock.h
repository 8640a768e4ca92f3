#pragma once

#include "fileid.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QString>

namespace Platform {

// An exclusive lock that the kernel holds on a lock file in a folder: an open-file-description lock
// (fcntl F_OFD_SETLK, F_WRLCK over the whole file) on a descriptor open for writing. So
// - only an account that may open the lock file for writing can take it: the file's rights mirror the
//   folder's write classes, so that is who may write the folder, and an account that may only read the
//   folder holds nothing off;
// - it works where the folder is on NFS, where a lock needs a descriptor open for writing and byte-range
//   locks are what the server knows;
// - it goes with its holder however that ends (a crash, kill -9, a power cut), in any process-id namespace,
//   and no clock judges it; it is not inherited by a started program (close-on-exec), and belongs to the open
//   file description, not to a process.
// The lock file itself is never removed. Anyone who may write the folder can remove or replace it: the lock
// is then on a file that is no longer at its name, which stillHeld() tells, and the next comer locks the
// new file.
class FolderLock
{
public:
    enum class Result
    {
        Taken,
        Busy,  // another open of the lock file holds it, in this process or another
        Failed // the folder or the lock file cannot be opened or locked: error() says why
    };

    FolderLock(const QString& folder, const QByteArray& lockName);

    // Takes the lock without waiting.
    Result tryLock();
    // The errno of the last Failed; 0 otherwise.
    int error() const { return m_error; }
    // Lets go of the lock; nothing when it is not held. Letting the object go does the same.
    void release();
    bool isHeld() const { return m_file.isValid(); }
    // True while the lock is held and the file at its name in the locked folder is still the one it is on.
    bool stillHeld() const;
    QString folder() const { return m_folder; }
    // The locked folder, opened when the lock was taken and kept open while it is held; -1 when not held.
    int folderFd() const { return m_folderFd.get(); }

private:
    Result fail(int error);

    QString m_folder;
    QByteArray m_lockName;
    UniqueFd m_folderFd;
    UniqueFd m_file;
    int m_error = 0;
};

} // namespace Platform
