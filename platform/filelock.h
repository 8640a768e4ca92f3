#pragma once

#include <QString>

namespace Platform {

// An exclusive lock that the kernel holds on an open lock file: it goes with its holder however that ends
// (a crash, kill -9, a power cut), in any process-id namespace, and no clock judges it. The lock file
// exists while the lock is held; a holder that ended without letting go leaves the file, which the next
// holder takes over and removes in its turn.
class FileLock
{
public:
    enum class Result
    {
        Taken,
        Busy,  // another open of the file holds it, in this process or another
        Failed // the lock file cannot be made or locked there
    };

    explicit FileLock(const QString& path);
    // Lets go, as release() does.
    ~FileLock();

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock without waiting.
    Result tryLock();
    // Removes the lock file, then lets go of the lock; nothing when it is not held.
    void release();
    bool isHeld() const { return m_fd >= 0; }
    QString path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace Platform
