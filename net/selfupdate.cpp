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
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kOldBundleName = "Brindlemoor.old.app";
// Where the moved-aside bundle came from, when an update of an earlier version was cut short between its two
// renames; later ones record the bundle's own name in the staging folder first.
const char* const kBundleName = "Brindlemoor.app";
const char* const kStagingName = ".bml-update";
const char* const kPayloadName = "update.zip";
const char* const kUnpackName = "x";
const char* const kBundleNameRecord = "bundle-name";
// The update lock's file beside the bundle; it stays.
const char* const kLockName = ".bml-update.lock";
const int kPauseBeforeRelaunchMs = 500;
// How often the pause before the relaunch asks whether the launcher is closing.
const int kClosePollMs = 10;

QMutex g_overrideMutex;
SelfUpdate::RunningBundle g_override;
std::function<void(SelfUpdate::Step)> g_stepHook;
// The process's own bundle once a start-up repair has put it back at the bundle's path.
SelfUpdate::RunningBundle g_repaired;

// Set when the launcher is closing: an update under way ends at its next step and starts nothing.
std::atomic<bool> g_cancelled{false};

// The update this launcher holds: the lock on a lock file in the folder that holds the bundle, which only an
// account that may write there can take, and from it on every step goes by that folder's descriptor, never by
// its path, so that a folder renamed meanwhile (and another put at its old path) keeps its own update. The
// lock is taken before the staging folder is made; after a swap it is kept through the pause before the
// relaunch, so that no other launcher's update comes in between, and let go before the new bundle starts,
// whose start-up clears what the update left.
struct Held
{
    std::unique_ptr<Platform::FolderLock> lock;
    QString bundlePath;         // the running bundle's path when the update began, for the log
    QByteArray bundleName;      // its name in the locked folder
    Platform::UniqueFd staging; // the staging folder, once made
    int folder() const { return lock->folderFd(); }
};

QMutex g_stagingMutex;
std::unique_ptr<Held> g_held;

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
        if (!g_repaired.path.isEmpty())
            return g_repaired;
    }
    // Taken at the first call, at start: the executable's path follows a rename of its folder, and after
    // another launcher's swap it would name the moved-aside bundle.
    static const SelfUpdate::RunningBundle own{
        runningBundlePath(), QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
        Platform::ToolLimits(), Platform::runningExecutable(), Platform::runningExecutable()};
    return own;
}

QByteArray executableIn(const QByteArray& bundle, const QString& executableName)
{
    return bundle + "/Contents/MacOS/" + QFile::encodeName(executableName);
}

// The folder's path as the system knows it now, wherever it has been moved: for the log and the relaunch.
QString pathOf(int folder)
{
    return QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(folder)).symLinkTarget();
}

QString pathOf(int folder, const QByteArray& name)
{
    return pathOf(folder) + QLatin1Char('/') + QFile::decodeName(name);
}

// True while the bundle `name` of the folder holds the very executable this launcher runs from. Another
// launcher may have swapped in its update since this one started: that bundle is not this one's to replace
// or remove.
bool holdsRunningExecutable(int folder, const QByteArray& name, const SelfUpdate::RunningBundle& bundle)
{
    const Platform::FileId found =
        Platform::fileIdAt(folder, executableIn(name, bundle.executableName).constData());
    return !found.isNull() && (found == bundle.executable || found == bundle.process);
}

void logReason(int error)
{
    qDebug() << "reason:" << qt_error_string(error);
}

// Removes whatever stands at `name` in the folder (a staging folder, a moved-aside bundle), whatever names an
// archive gave what is in it, and never through a link. What stays is logged with its reason; the errno of
// the first that stays, 0 when nothing stays.
int removeAt(int folder, const QByteArray& name)
{
    const QVector<Platform::RemovalFailure> failures = Platform::removeTreeAt(folder, name);
    for (const Platform::RemovalFailure& failure : failures)
        qDebug() << "could not remove" << failure.path << qt_error_string(failure.error);
    return failures.isEmpty() ? 0 : failures.first().error;
}

// Moves from to to when nothing stands at to. Where the file system has no such rename (EINVAL), a plain
// rename follows once nothing is found at to: the update lock, held by every caller, keeps the other
// launchers' renames out meanwhile, and only a folder no other account may write takes this road.
Platform::RenameResult moveUnlessTaken(int folder, const QByteArray& from, const QByteArray& to)
{
    const Platform::RenameResult moved = Platform::renameNoReplaceAt(folder, from, folder, to);
    if (moved.error != EINVAL)
        return moved;
    if (!Platform::fileIdAt(folder, to.constData()).isNull())
        return {EEXIST};
    return Platform::renameAt(folder, from, folder, to);
}

// Whether an account other than this one may make or remove entries in the folder: then a moment at which a
// path in it is empty is that account's to fill.
bool othersMayWrite(int folder)
{
    struct stat info;
    return ::fstat(folder, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH));
}

QString stagingPathOf(const QString& runningBundle)
{
    return QDir(QFileInfo(runningBundle).absolutePath()).absoluteFilePath(QLatin1String(kStagingName));
}

Hold holdFolder(const SelfUpdate::RunningBundle& bundle, int* error)
{
    QMutexLocker locker(&g_stagingMutex);
    if (g_held)
        return Hold::Busy;
    // Free as soon as its holder has ended, however that ended.
    auto held = std::make_unique<Held>();
    held->lock = std::make_unique<Platform::FolderLock>(QFileInfo(bundle.path).absolutePath(), kLockName);
    held->bundlePath = bundle.path;
    held->bundleName = QFile::encodeName(QFileInfo(bundle.path).fileName());
    const Platform::FolderLock::Result result = held->lock->tryLock();
    if (result != Platform::FolderLock::Result::Taken) {
        *error = held->lock->error();
        return result == Platform::FolderLock::Result::Busy ? Hold::Busy : Hold::Failed;
    }
    g_held = std::move(held);
    return Hold::Taken;
}

// The held update's folder descriptors; -1 each when this launcher holds none.
struct Folders
{
    int parent = -1;
    int staging = -1;
    QByteArray bundleName;
};

Folders heldFolders()
{
    QMutexLocker locker(&g_stagingMutex);
    if (!g_held)
        return {};
    return {g_held->folder(), g_held->staging.get(), g_held->bundleName};
}

// Takes this launcher's update out of the shared state, so that slow work on the folder runs outside the
// mutex; null when this launcher holds none.
std::unique_ptr<Held> takeHeld()
{
    QMutexLocker locker(&g_stagingMutex);
    return std::move(g_held);
}

void logLockLost()
{
    qDebug() << "update lock file was removed or replaced - aborting update";
}

// True while this launcher holds the update lock and its file is still the one at its name.
bool stillHoldsLock()
{
    QMutexLocker locker(&g_stagingMutex);
    return g_held && g_held->lock->stillHeld();
}

// Removes the staging folder and gives up the lock. Until the lock goes, it tells every caller, this
// launcher's own included, that the folder is in use. Once the lock's file was removed or replaced, the
// staging folder may be a newer holder's: it goes only when the file now at the name, in the same folder,
// can be locked, and so has no other holder.
void dropStaging()
{
    if (std::unique_ptr<Held> held = takeHeld()) {
        held->staging.reset();
        if (!held->lock->stillHeld()) {
            auto fresh = std::make_unique<Platform::FolderLock>(held->lock->folder(), kLockName);
            if (fresh->tryLock() != Platform::FolderLock::Result::Taken ||
                Platform::fileIdOf(fresh->folderFd()) != Platform::fileIdOf(held->folder()))
                return;
            held->lock = std::move(fresh);
        }
        removeAt(held->folder(), kStagingName);
        held->lock->release();
    }
}

// A new staging folder in the locked folder, private to this account: what it holds is about to be
// installed, so no other account may write there, nor read what the archive holds. The folder is checked,
// by its descriptor, to be a real folder of this account's, not one another account put at the name
// meanwhile. Its descriptor, or an invalid one with errno set (EPERM for a folder that is not private).
Platform::UniqueFd makePrivateFolder(int parent, const char* name)
{
    if (::mkdirat(parent, name, 0700) != 0)
        return Platform::UniqueFd();
    Platform::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    // The umask may have taken bits of the mode.
    if (!fd.isValid() || ::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &info) != 0)
        return Platform::UniqueFd();
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
        errno = EPERM;
        return Platform::UniqueFd();
    }
    return fd;
}

bool closing()
{
    return g_cancelled.load();
}

// The end of an update that the closing launcher gives up.
bool abandonForClose()
{
    qDebug() << "launcher closing; update abandoned";
    dropStaging();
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

void logNoWorkdir(const QString& staging, int error)
{
    qDebug() << "could not create update workdir" << staging;
    logReason(error);
}

// The bundle test, then the lock and a new, empty staging folder in the locked folder; false when there is
// none (the reason is logged).
bool makeStagingFolder(const SelfUpdate::RunningBundle& bundle)
{
    const QString& runningBundle = bundle.path;
    if (!QFileInfo(runningBundle).isDir() || !runningBundle.endsWith(QLatin1String(".app"))) {
        qDebug() << "not running from a .app bundle (" << runningBundle << ") - aborting update";
        return false;
    }
    const QString stagingPath = stagingPathOf(runningBundle);
    int error = 0;
    const Hold hold = holdFolder(bundle, &error);
    if (hold == Hold::Busy) {
        qDebug() << "update workdir in use by another launcher" << stagingPath << "- aborting update";
        return false;
    }
    if (hold == Hold::Failed) {
        logNoWorkdir(stagingPath, error);
        return false;
    }
    const Folders folders = heldFolders();
    // Checked while holding the lock, which every launcher's swap holds: from here on the folder is this
    // launcher's by its descriptor.
    if (!holdsRunningExecutable(folders.parent, folders.bundleName, bundle)) {
        logNotRunningBundle(runningBundle);
        dropStaging();
        return false;
    }
    // A staging folder that another account left, private to it, cannot be removed here; that account's next
    // start clears it.
    error = removeAt(folders.parent, kStagingName);
    Platform::UniqueFd staging;
    if (error == 0) {
        staging = makePrivateFolder(folders.parent, kStagingName);
        error = staging.isValid() ? 0 : errno;
    }
    if (error != 0) {
        logNoWorkdir(stagingPath, error);
        dropStaging();
        return false;
    }
    QMutexLocker locker(&g_stagingMutex);
    g_held->staging = std::move(staging);
    return true;
}

// The payload file, new in the staging folder, open for writing; invalid (errno set) when it cannot be made.
Platform::UniqueFd createPayload(int staging)
{
    return Platform::UniqueFd(
        ::openat(staging, kPayloadName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

void logNotStaged(int error)
{
    qDebug() << "could not stage update archive";
    logReason(error);
}

// The first bundle directly inside the unpack folder, by name; empty when there is none. A link to a folder
// counts, as the signature check then refuses it.
QByteArray findNewBundle(int unpack)
{
    Platform::UniqueFd listed(::openat(unpack, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(listed.isValid() ? ::fdopendir(listed.get()) : nullptr,
                                                  ::closedir);
    if (!dir)
        return QByteArray();
    listed.release();
    while (const dirent* item = ::readdir(dir.get())) {
        const QByteArray name(item->d_name);
        struct stat info;
        if (name.startsWith('.') || !name.endsWith(".app") || ::fstatat(unpack, item->d_name, &info, 0) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            return name;
    }
    return QByteArray();
}

// The executable test. Only a regular file is read: the archive is not trusted yet, and a FIFO or terminal
// it links to would block the read, and with it the network thread.
bool hasExecutable(int folder, const QByteArray& executable)
{
    const Platform::UniqueFd fd(::openat(folder, executable.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    char head[4];
    return ::read(fd.get(), head, sizeof head) == ssize_t(sizeof head) &&
           Platform::isExecutableSignature(QByteArray(head, sizeof head));
}

// The signature test, both bundles named in the folder. The running bundle's own tool checks the new bundle:
// nothing that came with the update runs before its signature has been accepted.
bool signedLikeRunning(int folder, const QByteArray& newBundle, const QByteArray& runningBundle,
                       const Platform::ToolLimits& limits)
{
    const QString running = QFile::decodeName(runningBundle);
    // The tool by the folder's path as the system knows it now, so that the log names it; the bundles by
    // their names in the folder, where it runs.
    const QString tool = Platform::signingTool(pathOf(folder) + QLatin1Char('/') + running);
    const QString requirement = Platform::designatedRequirement(running, tool, limits, folder);
    return !requirement.isEmpty() &&
           Platform::verifyBundle(QFile::decodeName(newBundle), requirement, tool, limits, folder);
}

// True when the old-bundle name holds the bundle this launcher runs from: someone started the moved-aside
// bundle, or another launcher's update moved this one's bundle aside after it started.
bool isRunningBundle(int folder, const SelfUpdate::RunningBundle& bundle)
{
    struct stat info;
    return ::fstatat(folder, kOldBundleName, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
           (Platform::fileIdOf(info) == Platform::fileId(bundle.path) ||
            holdsRunningExecutable(folder, kOldBundleName, bundle));
}

// The name an interrupted update recorded for the bundle it moved aside; empty when there is none (an
// earlier version's) or it is no bundle name.
QByteArray recordedBundleName(int staging)
{
    const Platform::UniqueFd fd(::openat(staging, kBundleNameRecord, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char name[NAME_MAX + 1];
    const ssize_t got = fd.isValid() ? ::read(fd.get(), name, sizeof name) : -1;
    if (got <= 0 || got > NAME_MAX)
        return QByteArray();
    const QByteArray recorded(name, int(got));
    if (!recorded.endsWith(".app") || recorded.contains('/') || recorded.contains('\0') ||
        recorded.startsWith('.') || recorded == kOldBundleName)
        return QByteArray();
    return recorded;
}

// Records the running bundle's name in the staging folder, on disk before the bundle moves: an update cut
// short between the two renames then puts the bundle back under its own name.
int recordBundleName(int staging, const QByteArray& name)
{
    const Platform::UniqueFd fd(
        ::openat(staging, kBundleNameRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.isValid() || ::write(fd.get(), name.constData(), size_t(name.size())) != ssize_t(name.size()) ||
        ::fsync(fd.get()) != 0 || ::fsync(staging) != 0)
        return errno;
    return 0;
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
// exchange two folders) left nothing at the bundle's name, the running bundle moved aside and the checked new
// one staged. A whole bundle goes back under that name: the staged one when it passes the checks again, else
// the moved-aside one. The name put back; empty when something is there, or neither can be put there.
QByteArray restoreBundlePath(int folder, int staging, const SelfUpdate::RunningBundle& bundle)
{
    QByteArray name = staging >= 0 ? recordedBundleName(staging) : QByteArray();
    if (name.isEmpty())
        name = kBundleName;
    const QString path = pathOf(folder, name);
    if (!Platform::fileIdAt(folder, name.constData()).isNull())
        return QByteArray();
    const Platform::UniqueFd unpack(
        staging >= 0 ? ::openat(staging, kUnpackName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    const QByteArray staged = unpack.isValid() ? findNewBundle(unpack.get()) : QByteArray();
    const QByteArray stagedName = QByteArray(kStagingName) + '/' + kUnpackName + '/' + staged;
    if (!staged.isEmpty() && hasExecutable(folder, executableIn(stagedName, bundle.executableName)) &&
        signedLikeRunning(folder, stagedName, kOldBundleName, bundle.limits)) {
        const Platform::RenameResult placed = moveUnlessTaken(folder, stagedName, name);
        if (placed) {
            qDebug() << "nothing at" << path << "after an interrupted update; staged bundle put in place";
            Platform::syncFolderAt(folder);
            return name;
        }
        qDebug() << "could not put staged bundle at" << path;
        logReason(placed.error);
    }
    const Platform::RenameResult back = moveUnlessTaken(folder, kOldBundleName, name);
    if (!back) {
        qDebug() << "could not put moved-aside bundle back at" << path;
        logReason(back.error);
        return QByteArray();
    }
    qDebug() << "nothing at" << path << "after an interrupted update; moved-aside bundle put back";
    Platform::syncFolderAt(folder);
    return name;
}

void logNotMovedAside(int error)
{
    qDebug() << "could not move current bundle aside (read-only location?) - aborting";
    logReason(error);
}

// The swap where the file system cannot exchange two folders: the running bundle moves aside, then the new
// one takes its place. Between the two renames nothing is at the bundle's name; a launcher that ends there
// leaves the moved-aside bundle, the staged one and the bundle's name recorded, from which the next start
// puts a whole bundle back (restoreBundlePath). On a refusal the running bundle stays, or goes back, at its
// name.
bool swapByTwoRenames(const Folders& folders, const QByteArray& newBundle)
{
    const int parent = folders.parent;
    const QByteArray& running = folders.bundleName;
    qDebug() << "the file system cannot exchange two folders; moving the bundles one after the other";
    if (const int error = recordBundleName(folders.staging, running)) {
        logNotMovedAside(error);
        return false;
    }
    const Platform::RenameResult aside = moveUnlessTaken(parent, running, kOldBundleName);
    if (!aside) {
        logNotMovedAside(aside.error);
        return false;
    }
    Platform::syncFolderAt(parent);
    reached(SelfUpdate::Step::BundlePathEmpty);
    const Platform::RenameResult in = moveUnlessTaken(parent, newBundle, running);
    if (!in) {
        qDebug() << "could not move new bundle into place; rolling back";
        logReason(in.error);
        const Platform::RenameResult back = moveUnlessTaken(parent, kOldBundleName, running);
        if (!back) {
            qDebug() << "could not move" << pathOf(parent, kOldBundleName) << "back to"
                     << pathOf(parent, running);
            logReason(back.error);
        }
        Platform::syncFolderAt(parent);
        return false;
    }
    Platform::syncFolderAt(parent);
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

bool beginPayload(QFile& payload)
{
    if (!makeStagingFolder(currentBundle()))
        return false;
    Platform::UniqueFd fd = createPayload(heldFolders().staging);
    if (!fd.isValid() ||
        !payload.open(fd.get(), QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        logNotStaged(fd.isValid() ? EBADF : errno);
        dropStaging();
        return false;
    }
    fd.release();
    return true;
}

bool relaunchPayload()
{
    return relaunchStaged(currentBundle());
}

void abandonPayload()
{
    dropStaging();
}

void cancel()
{
    g_cancelled = true;
}

void cleanupStaleUpdate()
{
    const RunningBundle own = currentBundle();
    const RunningBundle after = cleanupStaleUpdate(own);
    if (after.path != own.path) {
        QMutexLocker lock(&g_overrideMutex);
        g_repaired = after;
    }
}

RunningBundle bundleAt(const QString& path, const QString& executableName, const Platform::ToolLimits& limits)
{
    const Platform::FileId executable =
        Platform::fileId(path + QStringLiteral("/Contents/MacOS/") + executableName);
    return {path, executableName, limits, executable, executable};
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
    if (!makeStagingFolder(bundle))
        return false;
    {
        Platform::UniqueFd fd = createPayload(heldFolders().staging);
        QFile payload;
        if (!fd.isValid() || !payload.open(fd.get(), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            logNotStaged(fd.isValid() ? EBADF : errno);
            dropStaging();
            return false;
        }
        fd.release();
        if (payload.write(data) < data.size() || !payload.flush()) {
            const int error = errno;
            payload.close();
            logNotStaged(error);
            dropStaging();
            return false;
        }
        payload.close();
    }
    return installStaged(bundle);
}

QString beginStagedPayload(const RunningBundle& bundle)
{
    if (!makeStagingFolder(bundle))
        return QString();
    return pathOf(heldFolders().staging, kPayloadName);
}

bool relaunchStaged(const RunningBundle& bundle)
{
    const Folders folders = heldFolders();
    const Platform::UniqueFd fd(
        folders.staging >= 0 ? ::openat(folders.staging, kPayloadName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                             : -1);
    struct stat info;
    const bool isFile = fd.isValid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    if (isFile && info.st_size == 0) {
        qDebug() << "Received empty launcher data, aborting update";
        dropStaging();
        return false;
    }
    char head[8];
    const ssize_t got = isFile ? ::read(fd.get(), head, sizeof head) : 0;
    if (!isZipPayload(isFile ? qint64(info.st_size) : 0, QByteArray(head, int(qMax<ssize_t>(got, 0))))) {
        dropStaging();
        return false;
    }
    return installStaged(bundle);
}

void abandonStagedPayload(const QString& runningBundle)
{
    {
        QMutexLocker locker(&g_stagingMutex);
        if (!g_held || g_held->bundlePath != runningBundle)
            return;
    }
    dropStaging();
}

bool installStaged(const RunningBundle& bundle)
{
    const Folders folders = heldFolders();
    if (folders.staging < 0) {
        qDebug() << "could not create update workdir" << stagingPathOf(bundle.path);
        return false;
    }
    const int parent = folders.parent;
    const QByteArray& running = folders.bundleName;
    const QString& executableName = bundle.executableName;
    // A tool still at work when the launcher closes is ended, not waited for.
    Platform::ToolLimits toolLimits = bundle.limits;
    toolLimits.stopped = closing;

    if (closing())
        return abandonForClose();
    // The unpack folder must be new and empty: unzip follows links that already stand where it writes. It
    // runs in the staging folder itself, so that an unzip that outlived its launcher never writes into a
    // later one.
    const bool made = ::mkdirat(folders.staging, kUnpackName, 0700) == 0;
    const int madeError = errno;
    if (!made || !Platform::unpackZip(QLatin1String(kPayloadName), QLatin1String(kUnpackName), toolLimits,
                                      folders.staging)) {
        if (closing())
            return abandonForClose();
        qDebug() << "ditto failed to extract update";
        if (!made)
            logReason(madeError);
        dropStaging();
        return false;
    }

    const Platform::UniqueFd unpack(
        ::openat(folders.staging, kUnpackName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const QByteArray found = unpack.isValid() ? findNewBundle(unpack.get()) : QByteArray();
    if (found.isEmpty()) {
        qDebug() << "no .app inside update archive";
        dropStaging();
        return false;
    }
    // The new bundle by its name in the locked folder.
    const QByteArray newBundle = QByteArray(kStagingName) + '/' + kUnpackName + '/' + found;

    if (!hasExecutable(parent, executableIn(newBundle, executableName))) {
        qDebug() << "update bundle has no valid Mach-O at"
                 << pathOf(unpack.get(), executableIn(found, executableName));
        dropStaging();
        return false;
    }

    if (!signedLikeRunning(parent, newBundle, running, toolLimits)) {
        if (closing())
            return abandonForClose();
        qDebug() << "update bundle failed codesign --verify - aborting";
        dropStaging();
        return false;
    }
    if (closing())
        return abandonForClose();

    // Someone may have put another bundle in place while this one downloaded (a copy installed by hand).
    if (!holdsRunningExecutable(parent, running, bundle)) {
        logNotRunningBundle(pathOf(parent, running));
        dropStaging();
        return false;
    }
    // The bundle this launcher runs from stays, wherever it is. Where a start-up repair put the staged bundle
    // at the path, the launcher runs from the moved-aside one: that one stays, and the bundle replaced goes
    // with the staging folder.
    const bool keepOld = isRunningBundle(parent, bundle);
    if (keepOld && Platform::fileIdAt(parent, executableIn(kOldBundleName, executableName).constData()) ==
                       bundle.executable) {
        qDebug() << "running bundle is the moved-aside bundle; leaving it in place:"
                 << pathOf(parent, kOldBundleName);
        qDebug() << "reason: the update would replace the bundle this launcher runs from";
        dropStaging();
        return false;
    }
    if (!keepOld)
        removeAt(parent, kOldBundleName);
    reached(Step::OldBundleCleared);

    // Another account or tool may have removed or replaced the lock's file meanwhile, and the next comer then
    // holds a fresh lock: nothing is installed.
    if (!stillHoldsLock()) {
        logLockLost();
        dropStaging();
        return false;
    }

    // One step, not two renames: at every moment the bundle's name holds a whole bundle, the running one or
    // the new one, whenever the launcher ends. The running bundle then stands where the new one was. Only a
    // file system that cannot exchange (EINVAL) takes the two renames, and only in a folder that no other
    // account may write; any other refusal ends the update.
    const Platform::RenameResult exchanged = Platform::exchangeAt(parent, newBundle, parent, running);
    if (exchanged) {
        Platform::syncFolderAt(parent);
        Platform::syncFolderAt(unpack.get());
        reached(Step::Swapped);
        // Kept aside until the next start, as this launcher still runs from it; where that fails, it goes
        // with the staging folder.
        const Platform::RenameResult aside =
            keepOld ? Platform::RenameResult{EEXIST} : moveUnlessTaken(parent, newBundle, kOldBundleName);
        if (aside) {
            Platform::syncFolderAt(parent);
            reached(Step::MovedAside);
        } else if (!keepOld) {
            qDebug() << "could not keep the replaced bundle at" << pathOf(parent, kOldBundleName)
                     << "- it goes with the update workdir";
            logReason(aside.error);
        }
    } else if (exchanged.error != EINVAL) {
        logNotMovedAside(exchanged.error);
        dropStaging();
        return false;
    } else if (othersMayWrite(parent)) {
        // Between two renames the bundle's name would be empty, and another account could put its own
        // bundle there.
        qDebug() << "could not move current bundle aside (read-only location?) - aborting";
        qDebug() << "reason: the file system cannot exchange two folders, and other accounts may write in"
                 << pathOf(parent);
        dropStaging();
        return false;
    } else if (keepOld) {
        logNotMovedAside(EEXIST);
        dropStaging();
        return false;
    } else if (!swapByTwoRenames(folders, newBundle)) {
        dropStaging();
        return false;
    }

    // The lock stays through the pause: a launcher whose own check comes now must not take this update for
    // one still to be made. It goes before the new bundle starts, so that the new launcher's own start-up
    // finds the staging free and clears the moved-aside bundle. The new bundle starts from the locked
    // folder's path as the system knows it now, wherever the folder was moved.
    std::unique_ptr<Held> held = takeHeld();
    const QString relaunched = pathOf(parent, running);
    held->staging.reset();
    // Where the lock's file was replaced meanwhile, the staging folder may be a newer holder's.
    if (held->lock->stillHeld())
        removeAt(parent, kStagingName);
    reached(Step::StagingRemoved);
    const bool relaunch = pauseUnlessClosing(kPauseBeforeRelaunchMs);
    held.reset();
    if (!relaunch) {
        // The user closed the launcher: the new bundle is in place and comes up at the next start.
        qDebug() << "launcher closing; updated bundle not relaunched";
        return true;
    }
    reached(Step::Released);
    Platform::startBundle(relaunched, executableName, StartEnvironment::get());
    reached(Step::Relaunched);
    qDebug() << "relaunching updated bundle...";
    requestQuit();
    return true;
}

RunningBundle cleanupStaleUpdate(const RunningBundle& bundle)
{
    // A launcher that ended during an update (a download under way, a crash) leaves its staging folder; one
    // that is still updating holds it, and the bundle it moves aside, until it has started the new one.
    int error = 0;
    if (holdFolder(bundle, &error) != Hold::Taken)
        return bundle;
    const Folders folders = heldFolders();
    const int parent = folders.parent;
    const Platform::UniqueFd staging(
        ::openat(parent, kStagingName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const QByteArray recorded = staging.isValid() ? recordedBundleName(staging.get()) : QByteArray();
    RunningBundle after = bundle;
    struct stat old;
    const bool hasOld = ::fstatat(parent, kOldBundleName, &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (hasOld && isRunningBundle(parent, bundle)) {
        const QByteArray restored = restoreBundlePath(parent, staging.get(), bundle);
        if (restored.isEmpty()) {
            qDebug() << "running bundle is the moved-aside bundle; leaving it in place:"
                     << pathOf(parent, kOldBundleName);
        } else {
            // From now on this launcher runs from the bundle's path, as one started there would.
            after.path =
                QFileInfo(bundle.path).absolutePath() + QLatin1Char('/') + QFile::decodeName(restored);
            after.executable =
                Platform::fileIdAt(parent, executableIn(restored, bundle.executableName).constData());
        }
    } else if (!recorded.isEmpty() && recorded != folders.bundleName &&
               Platform::fileIdAt(parent, recorded.constData()).isNull()) {
        // Another bundle's update was cut short between its two renames: its moved-aside bundle and its
        // staged one are its own start's to put back.
        qDebug() << "an interrupted update of" << pathOf(parent, recorded) << "is left for that bundle";
        takeHeld();
        return bundle;
    } else if (hasOld) {
        struct stat atPath;
        const bool others =
            ::fstatat(parent, folders.bundleName.constData(), &atPath, AT_SYMLINK_NOFOLLOW) != 0 ||
            atPath.st_uid != ::geteuid();
        if (old.st_uid == ::geteuid() && others)
            // Never this account's own bundle in favour of one it neither checked nor owns.
            qDebug() << "moved-aside bundle kept:" << pathOf(parent, kOldBundleName) << "- the bundle at"
                     << pathOf(parent, folders.bundleName) << "is another account's";
        else
            removeAt(parent, kOldBundleName);
    }
    dropStaging();
    return after;
}

} // namespace SelfUpdate
