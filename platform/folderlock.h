#pragma once

#include "uniquefd.h"

#include <QString>

namespace Platform {

// An exclusive lock that the kernel holds on an open folder (flock): it goes with its holder however that
// ends (a crash, kill -9, a power cut), in any process-id namespace, and no clock judges it. It needs no file
// of its own: the folder is opened read-only, and nothing is created, replaced or removed, so whatever
// happens to the files in it the lock holds while its holder lives, and any account that may read the folder
// can take it. The folder must be one that stays, such as the one holding the bundle.
class FolderLock
{
public:
    enum class Result
    {
        Taken,
        Busy,  // another open of the folder holds it, in this process or another
        Failed // the folder cannot be opened or locked
    };

    explicit FolderLock(const QString& folder);

    // Takes the lock without waiting.
    Result tryLock();
    // Lets go of the lock; nothing when it is not held. Letting the object go does the same.
    void release() { m_fd.reset(); }
    bool isHeld() const { return m_fd.isValid(); }
    QString folder() const { return m_folder; }

private:
    QString m_folder;
    UniqueFd m_fd;
};

} // namespace Platform
