#pragma once

#include <QString>

// A folder on a file system of its own, to provoke a full disk or a read-only folder in tests.
//
// As root, a tmpfs of the given size is mounted over the folder (its earlier content is hidden until the
// object goes). The mount lives in a mount namespace private to the test process, made before main() runs,
// so every thread of the test and every process it starts sees it, and no mount outlives the process even
// when a test crashes. Without the right to mount, only makeReadOnly() can work, by taking away the write
// bits (which does not stop root). A test that needs what is not available skips with reason().
class SmallFilesystem
{
public:
    SmallFilesystem(const QString& dir, qint64 bytes);
    ~SmallFilesystem();

    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    // A size-limited file system is mounted at path(): fill() can work.
    bool ok() const { return m_mounted; }
    // Why the last thing asked for is not available.
    QString reason() const { return m_reason; }
    QString path() const { return m_dir; }

    // Writes a filler file until the file system has no room left. True when it is full.
    bool fill();
    // Bytes still free for an ordinary file, or -1 when unknown.
    qint64 freeBytes() const;
    // True when creating a file in path() now fails.
    bool makeReadOnly();

private:
    bool probeWritable() const;

    QString m_dir;
    bool m_mounted = false;
    bool m_chmodded = false;
    unsigned m_oldMode = 0;
    QString m_reason;
};
