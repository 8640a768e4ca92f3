#include "selfupdate.h"

#include "bundletools.h"
#include "folderlock.h"
#include "folderswap.h"
#include "selfupdate_p.h"
#include "startenvironment.h"
#include "treeremoval.h"
#include "uniquefd.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kOldBundleName = "Brindlemoor.old.app";
// Where the moved-aside bundle came from, when an update was cut short between its two renames.
const char* const kBundleName = "Brindlemoor.app";
const char* const kStagingName = ".bml-update";
// The update lock's file beside the bundle; it stays. Earlier versions used the same name with flock.
const char* const kLockName = ".bml-update.lock";
const int kPauseBeforeRelaunchMs = 500;
// How often the pause before the relaunch asks whether the launcher is closing.
const int kClosePollMs = 10;

QMutex g_overrideMutex;
SelfUpdate::RunningBundle g_override;
std::function<void(SelfUpdate::Step)> g_stepHook;

// Set when the launcher is closing: an update under way ends at its next step and starts nothing.
std::atomic<bool> g_cancelled{false};

// The staging folder this launcher holds, and the lock that tells other launchers so: on a lock file in the
// folder that holds the bundle, which only an account that may write there can take. The lock is taken
// before the staging folder is made; after a swap it is kept through the pause before the
// relaunch, so that no other launcher's update comes in between, and let go before the new bundle starts,
// whose start-up clears what the update left.
QMutex g_stagingMutex;
QString g_heldStaging;
std::unique_ptr<Platform::FolderLock> g_stagingLock;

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

void logReason(int error)
{
    qDebug() << "reason:" << qt_error_string(error);
}

// Removes whatever stands at the path (a staging folder, a moved-aside bundle), whatever names an archive
// gave what is in it, and never through a link. What stays is logged with its reason. True when nothing
// stays.
bool removePath(const QString& path)
{
    const QVector<Platform::RemovalFailure> failures = Platform::removeTree(path);
    for (const Platform::RemovalFailure& failure : failures)
        qDebug() << "could not remove" << failure.path << qt_error_string(failure.error);
    return failures.isEmpty();
}

// Moves from to to when nothing stands at to. Where the file system has no such rename (EINVAL), a plain
// rename follows once nothing is found at to: the staging lock, held by every caller, keeps the other
// launchers' renames out meanwhile.
Platform::RenameResult moveUnlessTaken(const QString& from, const QString& to)
{
    const Platform::RenameResult moved = Platform::renameNoReplace(from, to);
    if (moved.error != EINVAL)
        return moved;
    if (!Platform::fileId(to).isNull())
        return {EEXIST};
    return Platform::renamePath(from, to);
}

QString stagingFolderOf(const QString& runningBundle)
{
    return QDir(QFileInfo(runningBundle).absolutePath()).absoluteFilePath(QLatin1String(kStagingName));
}

// `error`, when given, receives the errno of a Failed.
Hold holdStaging(const QString& staging, int* error = nullptr)
{
    QMutexLocker locker(&g_stagingMutex);
    if (g_stagingLock)
        return Hold::Busy;
    // Free as soon as its holder has ended, however that ended.
    auto lock = std::make_unique<Platform::FolderLock>(QFileInfo(staging).absolutePath(), kLockName);
    const Platform::FolderLock::Result result = lock->tryLock();
    if (error)
        *error = lock->error();
    if (result != Platform::FolderLock::Result::Taken)
        return result == Platform::FolderLock::Result::Busy ? Hold::Busy : Hold::Failed;
    g_heldStaging = staging;
    g_stagingLock = std::move(lock);
    return Hold::Taken;
}

// Takes this launcher's lock of the staging folder out of the shared state, so that slow work on the folder
// runs outside the mutex; null when this launcher does not hold that folder.
std::unique_ptr<Platform::FolderLock> takeHeld(const QString& staging)
{
    QMutexLocker locker(&g_stagingMutex);
    if (!g_stagingLock || g_heldStaging != staging)
        return nullptr;
    g_heldStaging.clear();
    return std::move(g_stagingLock);
}

void logLockLost()
{
    qDebug() << "update lock file was removed or replaced - aborting update";
}

// True while this launcher holds the lock of the staging folder and its file is still the one at its name.
bool stillHoldsLock(const QString& staging)
{
    QMutexLocker locker(&g_stagingMutex);
    return g_stagingLock && g_heldStaging == staging && g_stagingLock->stillHeld();
}

// Removes the staging folder and gives up the lock; a folder this launcher does not hold stays. Until the
// lock goes, it tells every caller, this launcher's own included, that the folder is in use. Once the lock's
// file was removed or replaced, the staging folder may be a newer holder's: it goes only when the file now at
// the name can be locked, and so has no other holder.
void dropStaging(const QString& staging)
{
    if (std::unique_ptr<Platform::FolderLock> lock = takeHeld(staging)) {
        if (!lock->stillHeld()) {
            lock = std::make_unique<Platform::FolderLock>(lock->folder(), kLockName);
            if (lock->tryLock() != Platform::FolderLock::Result::Taken)
                return;
        }
        removePath(staging);
        lock->release();
    }
}

// A new staging folder, private to this account: what it holds is about to be installed, so no other account
// may write there, nor read what the archive holds. The folder is checked to be a real folder of this
// account's, not one another account put at the path meanwhile.
bool makePrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0)
        return false;
    const Platform::UniqueFd fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    // The umask may have taken bits of the mode.
    return fd.isValid() && ::fchmod(fd.get(), 0700) == 0 && ::fstat(fd.get(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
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
    int lockError = 0;
    const Hold hold = holdStaging(staging, &lockError);
    if (hold == Hold::Busy) {
        qDebug() << "update workdir in use by another launcher" << staging << "- aborting update";
        return QString();
    }
    if (hold == Hold::Failed) {
        qDebug() << "could not create update workdir" << staging;
        logReason(lockError);
        return QString();
    }
    // Checked while holding the lock, which every launcher's swap holds.
    if (!holdsRunningExecutable(runningBundle, bundle)) {
        logNotRunningBundle(runningBundle);
        dropStaging(staging);
        return QString();
    }
    // A staging folder that another account left, private to it, cannot be removed here; that account's next
    // start clears it.
    if (!removePath(staging) || !makePrivateFolder(staging)) {
        qDebug() << "could not create update workdir" << staging;
        dropStaging(staging);
        return QString();
    }
    return staging;
}

// The first bundle directly inside the unpack folder; empty when there is none.
QString findNewBundle(const QString& unpackFolder)
{
    const QFileInfoList folders =
        QDir(unpackFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& folder : folders) {
        if (folder.fileName().endsWith(QLatin1String(".app")))
            return folder.absoluteFilePath();
    }
    return QString();
}

// The executable test. Only a regular file is opened: the archive is not trusted yet, and a FIFO or terminal
// it links to would block the open or the read, and with them the network thread.
bool hasExecutable(const QString& newExecutable)
{
    QFile executable(newExecutable);
    return QFileInfo(newExecutable).isFile() && executable.open(QIODevice::ReadOnly) &&
           Platform::isExecutableSignature(executable.read(4));
}

// The signature test. The running bundle's own tool checks the new bundle: nothing that came with the update
// runs before its signature has been accepted.
bool signedLikeRunning(const QString& newBundle, const QString& runningBundle,
                       const Platform::ToolLimits& limits)
{
    const QString tool = Platform::signingTool(runningBundle);
    const QString requirement = Platform::designatedRequirement(runningBundle, tool, limits);
    return !requirement.isEmpty() && Platform::verifyBundle(newBundle, requirement, tool, limits);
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

void reached(SelfUpdate::Step step)
{
    std::function<void(SelfUpdate::Step)> hook;
    {
        QMutexLocker lock(&g_overrideMutex);
        hook = g_stepHook;
    }
    if (hook)
        hook(step);
}

// An update cut short between its two renames (an earlier version's, or one on a file system that cannot
// exchange two folders) left nothing at the bundle's path, the running bundle moved aside and the checked new
// one staged. A whole bundle goes back at the path: the staged one when it passes the checks again, else the
// moved-aside one. False when something is at the path, or neither can be put there.
bool restoreBundlePath(const QString& oldBundle, const SelfUpdate::RunningBundle& bundle,
                       const QString& staging)
{
    const QString parentFolder = QFileInfo(oldBundle).absolutePath();
    const QString path = QDir(parentFolder).absoluteFilePath(QLatin1String(kBundleName));
    if (!Platform::fileId(path).isNull())
        return false;
    const QString staged = findNewBundle(staging + QStringLiteral("/x"));
    if (!staged.isEmpty() &&
        hasExecutable(staged + QStringLiteral("/Contents/MacOS/") + bundle.executableName) &&
        signedLikeRunning(staged, oldBundle, bundle.limits)) {
        const Platform::RenameResult placed = moveUnlessTaken(staged, path);
        if (placed) {
            qDebug() << "nothing at" << path << "after an interrupted update; staged bundle put in place";
            Platform::syncFolder(parentFolder);
            return true;
        }
        qDebug() << "could not put staged bundle at" << path;
        logReason(placed.error);
    }
    const Platform::RenameResult back = moveUnlessTaken(oldBundle, path);
    if (!back) {
        qDebug() << "could not put moved-aside bundle back at" << path;
        logReason(back.error);
        return false;
    }
    qDebug() << "nothing at" << path << "after an interrupted update; moved-aside bundle put back";
    Platform::syncFolder(parentFolder);
    return true;
}

// The swap where the file system cannot exchange two folders: the running bundle moves aside, then the new
// one takes its place. Between the two renames nothing is at the bundle's path; a launcher that ends there
// leaves the moved-aside bundle and the staged one, from which the next start puts a whole bundle back
// (restoreBundlePath). On a refusal the running bundle stays, or goes back, at its path.
bool swapByTwoRenames(const QString& newBundle, const QString& runningBundle, const QString& oldBundle)
{
    const QString parentFolder = QFileInfo(runningBundle).absolutePath();
    qDebug() << "the file system cannot exchange two folders; moving the bundles one after the other";
    const Platform::RenameResult aside = moveUnlessTaken(runningBundle, oldBundle);
    if (!aside) {
        qDebug() << "could not move current bundle aside (read-only location?) - aborting";
        logReason(aside.error);
        return false;
    }
    Platform::syncFolder(parentFolder);
    reached(SelfUpdate::Step::BundlePathEmpty);
    const Platform::RenameResult in = moveUnlessTaken(newBundle, runningBundle);
    if (!in) {
        qDebug() << "could not move new bundle into place; rolling back";
        logReason(in.error);
        const Platform::RenameResult back = moveUnlessTaken(oldBundle, runningBundle);
        if (!back) {
            qDebug() << "could not move" << oldBundle << "back to" << runningBundle;
            logReason(back.error);
        }
        Platform::syncFolder(parentFolder);
        return false;
    }
    Platform::syncFolder(parentFolder);
    reached(SelfUpdate::Step::Swapped);
    reached(SelfUpdate::Step::MovedAside);
    return true;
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

void setStepHook(const std::function<void(Step)>& hook)
{
    QMutexLocker lock(&g_overrideMutex);
    g_stepHook = hook;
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
    // The unpack folder must be new and empty: unzip follows links that already stand where it writes. It
    // runs in the staging folder itself, so that an unzip that outlived its launcher never writes into a
    // later one.
    const Platform::UniqueFd stagingFd(
        ::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stagingFd.isValid() || !QDir().mkdir(unpackFolder) ||
        !Platform::unpackZip(QFileInfo(payloadFile).fileName(), QFileInfo(unpackFolder).fileName(),
                             toolLimits, stagingFd.get())) {
        if (closing())
            return abandonForClose(staging);
        qDebug() << "ditto failed to extract update";
        dropStaging(staging);
        return false;
    }

    const QString newBundle = findNewBundle(unpackFolder);
    if (newBundle.isEmpty()) {
        qDebug() << "no .app inside update archive";
        dropStaging(staging);
        return false;
    }

    const QString newExecutable = newBundle + QStringLiteral("/Contents/MacOS/") + executableName;
    if (!hasExecutable(newExecutable)) {
        qDebug() << "update bundle has no valid Mach-O at" << newExecutable;
        dropStaging(staging);
        return false;
    }

    if (!signedLikeRunning(newBundle, runningBundle, toolLimits)) {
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
    if (isRunningBundle(oldBundle, bundle)) {
        qDebug() << "running bundle is the moved-aside bundle; leaving it in place:" << oldBundle;
        qDebug() << "could not move current bundle aside (read-only location?) - aborting";
        dropStaging(staging);
        return false;
    }
    removePath(oldBundle);
    reached(Step::OldBundleCleared);

    // Another account or tool may have removed or replaced the lock's file meanwhile, and the next comer then
    // holds a fresh lock: nothing is installed.
    if (!stillHoldsLock(staging)) {
        logLockLost();
        dropStaging(staging);
        return false;
    }

    // One step, not two renames: at every moment the bundle's path holds a whole bundle, the running one or
    // the new one, whenever the launcher ends. The running bundle then stands where the new one was. Only a
    // file system that cannot exchange (EINVAL) takes the two renames; any other refusal ends the update.
    const Platform::RenameResult exchanged = Platform::exchangePaths(newBundle, runningBundle);
    if (exchanged) {
        Platform::syncFolder(parentFolder);
        Platform::syncFolder(unpackFolder);
        reached(Step::Swapped);
        // Kept aside until the next start, as this launcher still runs from it; where that fails, it goes
        // with the staging folder.
        const Platform::RenameResult aside = moveUnlessTaken(newBundle, oldBundle);
        if (aside) {
            Platform::syncFolder(parentFolder);
            reached(Step::MovedAside);
        } else {
            qDebug() << "could not keep the replaced bundle at" << oldBundle
                     << "- it goes with the update workdir";
            logReason(aside.error);
        }
    } else if (exchanged.error != EINVAL) {
        qDebug() << "could not move current bundle aside (read-only location?) - aborting";
        logReason(exchanged.error);
        dropStaging(staging);
        return false;
    } else if (!swapByTwoRenames(newBundle, runningBundle, oldBundle)) {
        dropStaging(staging);
        return false;
    }

    // The lock stays through the pause: a launcher whose own check comes now must not take this update for
    // one still to be made. It goes before the new bundle starts, so that the new launcher's own start-up
    // finds the staging free and clears the moved-aside bundle.
    std::unique_ptr<Platform::FolderLock> lock = takeHeld(staging);
    // Where the lock's file was replaced meanwhile, the staging folder may be a newer holder's.
    if (lock->stillHeld())
        removePath(staging);
    reached(Step::StagingRemoved);
    const bool relaunch = pauseUnlessClosing(kPauseBeforeRelaunchMs);
    lock.reset();
    if (!relaunch) {
        // The user closed the launcher: the new bundle is in place and comes up at the next start.
        qDebug() << "launcher closing; updated bundle not relaunched";
        return true;
    }
    reached(Step::Released);
    Platform::startBundle(runningBundle, executableName, StartEnvironment::get());
    reached(Step::Relaunched);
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
    if (!isRunningBundle(oldBundle, bundle))
        removePath(oldBundle);
    else if (!restoreBundlePath(oldBundle, bundle, staging))
        qDebug() << "running bundle is the moved-aside bundle; leaving it in place:" << oldBundle;
    dropStaging(staging);
}

} // namespace SelfUpdate
