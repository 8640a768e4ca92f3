/*
 * Gives a test a folder backed by a size-limited tmpfs or, failing that, a folder whose write bits
 * are taken away. The mount namespace is unshared once during static initialization; the
 * constructor then mounts, fill() and makeReadOnly() provoke the faults, and the destructor undoes
 * the mount and any mode change. Each failure is kept as text in m_reason rather than thrown, so a
 * test can skip with it.
 */
#include "fsfault.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Made before main() while the process has one thread, so all later threads share the namespace.
// Private propagation keeps the test's mounts from reaching the rest of the machine.
bool makePrivateMountNamespace()
{
    if (geteuid() != 0)
        return false;
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const bool g_privateMounts = makePrivateMountNamespace();

QString errnoText(const QString& what)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// The path is made absolute and clean so that mount, umount2 and chmod all act on the same string.
SmallFilesystem::SmallFilesystem(const QString& dir, qint64 bytes)
    : m_dir(QDir::cleanPath(QDir(dir).absolutePath()))
{
    // mount needs an existing directory as its mount point.
    if (!QDir().mkpath(m_dir)) {
        m_reason = QStringLiteral("cannot create %1").arg(m_dir);
        return;
    }
    // Without the namespace nothing is mounted and m_mounted stays false, so ok() is false and
    // only the chmod branch of makeReadOnly() is left.
    if (!g_privateMounts) {
        m_reason = geteuid() != 0 ? QStringLiteral("a small file system needs root (mount of tmpfs)")
                                  : QStringLiteral("no private mount namespace for the test process");
        return;
    }
    const QByteArray path = QFile::encodeName(m_dir);
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        m_reason = errnoText(QStringLiteral("mount of tmpfs on %1 failed").arg(m_dir));
        return;
    }
    m_mounted = true;
}

SmallFilesystem::~SmallFilesystem()
{
    const QByteArray path = QFile::encodeName(m_dir);
    // MNT_DETACH unmounts lazily, so a file still open there does not keep the tmpfs in place.
    if (m_mounted)
        umount2(path.constData(), MNT_DETACH);
    if (m_chmodded)
        chmod(path.constData(), m_oldMode);
}

bool SmallFilesystem::fill()
{
    if (!m_mounted) {
        m_reason = QStringLiteral("no small file system to fill (%1)").arg(m_reason);
        return false;
    }
    const QByteArray path = QFile::encodeName(m_dir + QStringLiteral("/.filler"));
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        m_reason = errnoText(QStringLiteral("cannot create the filler file"));
        return false;
    }
    // Big chunks first, then single bytes for the rest of the last page.
    static const char zeros[4096] = {};
    int error = 0;
    // Once 4096-byte writes hit ENOSPC, error stays ENOSPC and the loop goes on to single bytes,
    // which can still use room smaller than a chunk; any other error ends both passes.
    for (size_t chunk : {sizeof zeros, size_t(1)}) {
        for (;;) {
            if (write(fd, zeros, chunk) < 0) {
                error = errno;
                break;
            }
        }
        if (error != ENOSPC)
            break;
    }
    close(fd);
    // Full only when the last write failed with ENOSPC; errno is set back so that errnoText
    // reports the other error.
    if (error != ENOSPC) {
        errno = error;
        m_reason = errnoText(QStringLiteral("filling %1 stopped").arg(m_dir));
        return false;
    }
    return true;
}

qint64 SmallFilesystem::freeBytes() const
{
    struct statvfs info;
    if (statvfs(QFile::encodeName(m_dir).constData(), &info) != 0)
        return -1;
    // Blocks available to an unprivileged writer times the fragment size, e.g. 3 free blocks of
    // 4096 bytes give 12288.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool SmallFilesystem::makeReadOnly()
{
    const QByteArray path = QFile::encodeName(m_dir);
    // A mounted tmpfs is remounted read-only, which holds even for root.
    if (m_mounted) {
        if (mount("tmpfs", path.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                  nullptr) != 0) {
            m_reason = errnoText(QStringLiteral("read-only remount of %1 failed").arg(m_dir));
            return false;
        }
    } else {
        struct stat info;
        if (stat(path.constData(), &info) != 0) {
            m_reason = errnoText(QStringLiteral("cannot stat %1").arg(m_dir));
            return false;
        }
        // The mode is saved only once, so a second call does not record the already reduced mode
        // and the destructor restores the first one.
        if (!m_chmodded) {
            m_oldMode = info.st_mode & 07777;
            m_chmodded = true;
        }
        chmod(path.constData(), m_oldMode & ~unsigned(S_IWUSR | S_IWGRP | S_IWOTH));
    }
    // Checked by really creating a file, since missing write bits do not stop root.
    if (probeWritable()) {
        m_reason = QStringLiteral("%1 is still writable (root ignores missing write bits, and no tmpfs could "
                                  "be mounted: %2)")
                       .arg(m_dir, m_reason);
        return false;
    }
    return true;
}

// Creates and at once removes a probe file, so the folder's content is left as it was; true only
// when the create succeeded.
bool SmallFilesystem::probeWritable() const
{
    const QByteArray probe = QFile::encodeName(m_dir + QStringLiteral("/.write-probe"));
    const int fd = open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.constData());
    return true;
}
