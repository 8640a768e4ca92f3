#include "selfupdate.h"

#include "bundletools.h"
#include "selfupdate_p.h"
#include "startenvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kOldBundleName = "Brindlemoor.old.app";
const char* const kStagingName = ".bml-update";
const char* const kLockSuffix = ".lock";
const int kPauseBeforeRelaunchMs = 500;
// Longer than any update takes: the age at which a lock counts as stale even though its launcher may still
// run, so that a lock that cannot be read (a crash while it was written) does not block updates for good.
const int kStaleLockMs = 24 * 60 * 60 * 1000;
// How often the pause before the relaunch asks whether the launcher is closing.
const int kClosePollMs = 10;

QMutex g_overrideMutex;
SelfUpdate::RunningBundle g_override;

// Set when the launcher is closing: an update under way ends at its next step and starts nothing.
std::atomic<bool> g_cancelled{false};

// The staging folder this launcher holds, and the lock beside it that tells other launchers so. The lock
// is taken before the folder is made; after a swap it is kept until the new bundle has been started, so that
// no other launcher's update comes in between.
QMutex g_stagingMutex;
QString g_heldStaging;
std::unique_ptr<QLockFile> g_stagingLock;

enum class Hold
{
    Taken,
    Busy,  // another running launcher holds it, or this one's own earlier update does
    Failed // the lock cannot be made there
};

QString runningBundlePath()
{
    QDir dir(QCoreApplication::applicationDirPath());
    dir.cdUp();
    dir.cdUp();
    return Platform::originalBundleLocation(dir.absolutePath());
}

SelfUpdate::RunningBundle currentBundle()
{
    {
        QMutexLocker lock(&g_overrideMutex);
        if (!g_override.path.isEmpty())
            return g_override;
    }
    // Taken at the first call, at start: the executable's path follows a rename of its folder, and after
    // another launcher's swap it would name the moved-aside bundle.
    static const SelfUpdate::RunningBundle own{runningBundlePath(),
                                               QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                                               Platform::ToolLimits(), Platform::runningExecutable()};
    return own;
}

// True while the bundle at the path holds the very executable this launcher runs from. Another launcher may
// have swapped in its update since this one started: that bundle is not this one's to replace or remove.
bool holdsRunningExecutable(const QString& bundlePath, const SelfUpdate::RunningBundle& bundle)
{
    const Platform::FileId found =
        Platform::fileId(bundlePath + QStringLiteral("/Contents/MacOS/") + bundle.executableName);
    return !found.isNull() && found == bundle.executable;
}

// Removes whatever stands at the path. A link is removed itself, never followed: removing "recursively"
// through it would empty the folder it points to. Folders are made writable first (unzip restores the modes
// an archive gives them), or a read-only folder in a refused update would keep the staging folder, or the
// moved-aside bundle, in place and block every later update.
void removePath(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(native.constData());
        return;
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmodat(AT_FDCWD, native.constData(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    const QStringList names =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        removePath(path + QLatin1Char('/') + name);
    ::rmdir(native.constData());
}

QString stagingFolderOf(const QString& runningBundle)
{
    return QDir(QFileInfo(runningBundle).absolutePath()).absoluteFilePath(QLatin1String(kStagingName));
}

Hold holdStaging(const QString& staging)
{
    QMutexLocker locker(&g_stagingMutex);
    if (g_stagingLock)
        return Hold::Busy;
    auto lock = std::make_unique<QLockFile>(staging + QLatin1String(kLockSuffix));
    // Stale at once when its launcher has ended, and past kStaleLockMs in any case.
    lock->setStaleLockTime(kStaleLockMs);
    if (!lock->tryLock(0))
        return lock->error() == QLockFile::LockFailedError ? Hold::Busy : Hold::Failed;
    g_heldStaging = staging;
    g_stagingLock = std::move(lock);
    return Hold::Taken;
}

// Takes this launcher's lock of the staging folder out of the shared state, so that slow work on the folder
// runs outside the mutex; null when this launcher does not hold that folder.
std::unique_ptr<QLockFile> takeHeld(const QString& staging)
{
    QMutexLocker locker(&g_stagingMutex);
    if (!g_stagingLock || g_heldStaging != staging)
        return nullptr;
    g_heldStaging.clear();
    return std::move(g_stagingLock);
}

// Removes the staging folder and gives up its lock; a folder this launcher does not hold stays. Until the
// lock goes, its file tells every caller, this launcher's own included, that the folder is in use.
void dropStaging(const QString& staging)
{
    if (std::unique_ptr<QLockFile> lock = takeHeld(staging))
        removePath(staging);
}

bool closing()
{
    return g_cancelled.load();
}

// The end of an update that the closing launcher gives up.
bool abandonForClose(const QString& staging)
{
    qDebug() << "launcher closing; update abandoned";
    dropStaging(staging);
    return false;
}

// The pause before the relaunch; false as soon as the launcher is closing.
bool pauseUnlessClosing(int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!closing()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return true;
        QThread::msleep(ulong(qMin<qint64>(left, kClosePollMs)));
    }
    return false;
}

QString payloadFileOf(const QString& staging)
{
    return staging + QStringLiteral("/update.zip");
}

// The zip test, on the payload's size and first bytes.
bool isZipPayload(qint64 size, const QByteArray& head)
{
    if (size >= 4 && head.startsWith("PK"))
        return true;
    qDebug() << "mac update payload is not a zip archive (" << size << "bytes, starts with"
             << head.left(8).toHex() << ") - aborting update";
    return false;
}

void logNotRunningBundle(const QString& runningBundle)
{
    qDebug() << "bundle at" << runningBundle << "is not the one this launcher runs from - aborting update";
}

// The bundle test, then a new, empty staging folder: its path, or empty when there is none.
QString makeStagingFolder(const SelfUpdate::RunningBundle& bundle)
{
    const QString& runningBundle = bundle.path;
    if (!QFileInfo(runningBundle).isDir() || !runningBundle.endsWith(QLatin1String(".app"))) {
        qDebug() << "not running from a .app bundle (" << runningBundle << ") - aborting update";
        return QString();
    }
    const QString staging = stagingFolderOf(runningBundle);
    const Hold hold = holdStaging(staging);
    if (hold == Hold::Busy) {
        qDebug() << "update workdir in use by another launcher" << staging << "- aborting update";
        return QString();
    }
    if (hold == Hold::Failed) {
        qDebug() << "could not create update workdir" << staging;
        return QString();
    }
    // Checked while holding the lock, which every launcher's swap holds.
    if (!holdsRunningExecutable(runningBundle, bundle)) {
        logNotRunningBundle(runningBundle);
        dropStaging(staging);
        return QString();
    }
    removePath(staging);
    if (!QDir().mkpath(staging)) {
        qDebug() << "could not create update workdir" << staging;
        dropStaging(staging);
        return QString();
    }
    return staging;
}

// True when the old-bundle path holds the bundle this launcher runs from: someone started the moved-aside
// bundle, or another launcher's update moved this one's bundle aside after it started.
bool isRunningBundle(const QString& oldBundle, const SelfUpdate::RunningBundle& bundle)
{
    const QFileInfo old(oldBundle);
    return !old.isSymLink() && old.exists() &&
           (old.canonicalFilePath() == QFileInfo(bundle.path).canonicalFilePath() ||
            holdsRunningExecutable(oldBundle, bundle));
}

void requestQuit()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

} // namespace

namespace SelfUpdate {

bool relaunch(const QByteArray& data)
{
    if (data.isEmpty()) {
        qDebug() << "Received empty launcher data, aborting update";
        return false;
    }
    return relaunchBundle(data, currentBundle());
}

QString beginPayload()
{
    return beginStagedPayload(currentBundle());
}

bool relaunchPayload()
{
    return relaunchStaged(currentBundle());
}

void abandonPayload()
{
    QString held;
    {
        QMutexLocker locker(&g_stagingMutex);
        held = g_heldStaging;
    }
    dropStaging(held);
}

void cancel()
{
    g_cancelled = true;
}

void cleanupStaleUpdate()
{
    cleanupStaleUpdate(currentBundle());
}

RunningBundle bundleAt(const QString& path, const QString& executableName, const Platform::ToolLimits& limits)
{
    return {path, executableName, limits,
            Platform::fileId(path + QStringLiteral("/Contents/MacOS/") + executableName)};
}

void overrideRunningBundle(const RunningBundle& bundle)
{
    QMutexLocker lock(&g_overrideMutex);
    g_override = bundle;
}

void resetCancel()
{
    g_cancelled = false;
}

bool relaunchBundle(const QByteArray& data, const RunningBundle& bundle)
{
    if (!isZipPayload(data.size(), data.left(8)))
        return false;
    const QString staging = makeStagingFolder(bundle);
    if (staging.isEmpty())
        return false;
    {
        QFile payload(payloadFileOf(staging));
        if (!payload.open(QIODevice::WriteOnly) || payload.write(data) < data.size() || !payload.flush()) {
            qDebug() << "could not stage update archive";
            payload.close();
            dropStaging(staging);
            return false;
        }
        payload.close();
    }
    return installStaged(bundle);
}

QString beginStagedPayload(const RunningBundle& bundle)
{
    const QString staging = makeStagingFolder(bundle);
    return staging.isEmpty() ? QString() : payloadFileOf(staging);
}

bool relaunchStaged(const RunningBundle& bundle)
{
    const QString staging = stagingFolderOf(bundle.path);
    QFile payload(payloadFileOf(staging));
    const QFileInfo info(payload.fileName());
    if (info.isFile() && info.size() == 0) {
        qDebug() << "Received empty launcher data, aborting update";
        dropStaging(staging);
        return false;
    }
    const QByteArray head =
        info.isFile() && payload.open(QIODevice::ReadOnly) ? payload.read(8) : QByteArray();
    payload.close();
    if (!isZipPayload(info.isFile() ? info.size() : 0, head)) {
        dropStaging(staging);
        return false;
    }
    return installStaged(bundle);
}

void abandonStagedPayload(const QString& runningBundle)
{
    dropStaging(stagingFolderOf(runningBundle));
}

bool installStaged(const RunningBundle& bundle)
{
    const QString& runningBundle = bundle.path;
    const QString& executableName = bundle.executableName;
    const QString parentFolder = QFileInfo(runningBundle).absolutePath();
    const QString staging = stagingFolderOf(runningBundle);
    const QString payloadFile = payloadFileOf(staging);
    const QString unpackFolder = staging + QStringLiteral("/x");
    const QString oldBundle = QDir(parentFolder).absoluteFilePath(QLatin1String(kOldBundleName));
    // A tool still at work when the launcher closes is ended, not waited for.
    Platform::ToolLimits toolLimits = bundle.limits;
    toolLimits.stopped = closing;

    if (closing())
        return abandonForClose(staging);
    // The unpack folder must be new and empty: unzip follows links that already stand where it writes.
    if (!QDir().mkdir(unpackFolder) || !Platform::unpackZip(payloadFile, unpackFolder, toolLimits)) {
        if (closing())
            return abandonForClose(staging);
        qDebug() << "ditto failed to extract update";
        dropStaging(staging);
        return false;
    }

    QString newBundle;
    const QFileInfoList folders =
        QDir(unpackFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& folder : folders) {
        if (folder.fileName().endsWith(QLatin1String(".app"))) {
            newBundle = folder.absoluteFilePath();
            break;
        }
    }
    if (newBundle.isEmpty()) {
        qDebug() << "no .app inside update archive";
        dropStaging(staging);
        return false;
    }

    const QString newExecutable = newBundle + QStringLiteral("/Contents/MacOS/") + executableName;
    {
        // Only a regular file is opened: the archive is not trusted yet, and a FIFO or terminal it links to
        // would block the open or the read, and with them the network thread.
        QFile executable(newExecutable);
        if (!QFileInfo(newExecutable).isFile() || !executable.open(QIODevice::ReadOnly) ||
            !Platform::isExecutableSignature(executable.read(4))) {
            qDebug() << "update bundle has no valid Mach-O at" << newExecutable;
            dropStaging(staging);
            return false;
        }
    }

    // The running bundle's own tool checks the new bundle: nothing that came with the update runs before
    // its signature has been accepted.
    const QString tool = Platform::signingTool(runningBundle);
    const QString requirement = Platform::designatedRequirement(runningBundle, tool, toolLimits);
    if (requirement.isEmpty() || !Platform::verifyBundle(newBundle, requirement, tool, toolLimits)) {
        if (closing())
            return abandonForClose(staging);
        qDebug() << "update bundle failed codesign --verify - aborting";
        dropStaging(staging);
        return false;
    }
    if (closing())
        return abandonForClose(staging);

    // Someone may have put another bundle in place while this one downloaded (a copy installed by hand).
    if (!holdsRunningExecutable(runningBundle, bundle)) {
        logNotRunningBundle(runningBundle);
        dropStaging(staging);
        return false;
    }
    bool movedAside = false;
    if (isRunningBundle(oldBundle, bundle)) {
        qDebug() << "running bundle is the moved-aside bundle; leaving it in place:" << oldBundle;
    } else {
        removePath(oldBundle);
        movedAside = QFile::rename(runningBundle, oldBundle);
    }
    if (!movedAside) {
        qDebug() << "could not move current bundle aside (read-only location?) - aborting";
        dropStaging(staging);
        return false;
    }

    if (!QFile::rename(newBundle, runningBundle)) {
        qDebug() << "could not move new bundle into place; rolling back";
        QFile::rename(oldBundle, runningBundle);
        dropStaging(staging);
        return false;
    }

    // The lock stays until the new bundle has been started: a launcher whose own check comes now must not
    // take this update for one still to be made. It goes right after the start, so that the new launcher's
    // own start-up clears the moved-aside bundle.
    std::unique_ptr<QLockFile> lock = takeHeld(staging);
    removePath(staging);
    if (!pauseUnlessClosing(kPauseBeforeRelaunchMs)) {
        // The user closed the launcher: the new bundle is in place and comes up at the next start.
        qDebug() << "launcher closing; updated bundle not relaunched";
        return true;
    }
    Platform::startBundle(runningBundle, executableName, StartEnvironment::get());
    lock.reset();
    qDebug() << "relaunching updated bundle...";
    requestQuit();
    return true;
}

void cleanupStaleUpdate(const RunningBundle& bundle)
{
    // A launcher that ended during an update (a download under way, a crash) leaves its staging folder; one
    // that is still updating holds it, and the bundle it moves aside, until it has started the new one.
    const QString& runningBundle = bundle.path;
    const QString staging = stagingFolderOf(runningBundle);
    if (holdStaging(staging) != Hold::Taken)
        return;
    const QString oldBundle =
        QFileInfo(runningBundle).absoluteDir().absoluteFilePath(QLatin1String(kOldBundleName));
    if (isRunningBundle(oldBundle, bundle))
        qDebug() << "running bundle is the moved-aside bundle; leaving it in place:" << oldBundle;
    else
        removePath(oldBundle);
    dropStaging(staging);
}

} // namespace SelfUpdate
