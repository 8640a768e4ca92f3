#include "selfupdate.h"

#include "bundletools.h"
#include "selfupdate_p.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace {

const char* const kOldBundleName = "Brindlemoor.old.app";
const int kPauseBeforeRelaunchMs = 500;

QMutex g_overrideMutex;
SelfUpdate::RunningBundle g_override;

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
    return {runningBundlePath(), QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
            Platform::ToolLimits()};
}

// A link standing at the path is removed itself: removing "recursively" through it would empty the folder it
// points to.
void removePath(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        QFile::remove(path);
    else if (info.isDir())
        QDir(path).removeRecursively();
}

// True when the old-bundle path is the running bundle itself (someone started the moved-aside bundle).
bool isRunningBundle(const QString& oldBundle, const QString& runningBundle)
{
    const QFileInfo old(oldBundle);
    return !old.isSymLink() && old.exists() &&
           old.canonicalFilePath() == QFileInfo(runningBundle).canonicalFilePath();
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
    const RunningBundle bundle = currentBundle();
    return relaunchBundle(data, bundle.path, bundle.executableName, bundle.limits);
}

void cleanupStaleUpdate()
{
    cleanupStaleUpdate(currentBundle().path);
}

void overrideRunningBundle(const RunningBundle& bundle)
{
    QMutexLocker lock(&g_overrideMutex);
    g_override = bundle;
}

bool relaunchBundle(const QByteArray& data, const QString& runningBundle, const QString& executableName,
                    const Platform::ToolLimits& limits)
{
    if (data.size() < 4 || !data.startsWith("PK")) {
        qDebug() << "mac update payload is not a zip archive (" << data.size() << "bytes, starts with"
                 << data.left(8).toHex() << ") - aborting update";
        return false;
    }

    if (!QFileInfo(runningBundle).isDir() || !runningBundle.endsWith(QLatin1String(".app"))) {
        qDebug() << "not running from a .app bundle (" << runningBundle << ") - aborting update";
        return false;
    }

    const QString parentFolder = QFileInfo(runningBundle).absolutePath();
    const QString staging = QDir(parentFolder).absoluteFilePath(QStringLiteral(".bml-update"));
    const QString payloadFile = staging + QStringLiteral("/update.zip");
    const QString unpackFolder = staging + QStringLiteral("/x");
    const QString oldBundle = QDir(parentFolder).absoluteFilePath(QLatin1String(kOldBundleName));

    if (QFileInfo(staging).exists() || QFileInfo(staging).isSymLink())
        removePath(staging);
    if (!QDir().mkpath(staging)) {
        qDebug() << "could not create update workdir" << staging;
        return false;
    }

    {
        QFile payload(payloadFile);
        if (!payload.open(QIODevice::WriteOnly) || payload.write(data) < data.size()) {
            qDebug() << "could not stage update archive";
            payload.close();
            removePath(staging);
            return false;
        }
        payload.close();
    }

    // The unpack folder must be new and empty: unzip follows links that already stand where it writes.
    if (!QDir().mkdir(unpackFolder) || !Platform::unpackZip(payloadFile, unpackFolder, limits)) {
        qDebug() << "ditto failed to extract update";
        removePath(staging);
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
        removePath(staging);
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
            removePath(staging);
            return false;
        }
    }

    // The running bundle's own tool checks the new bundle: nothing that came with the update runs before
    // its signature has been accepted.
    const QString tool = Platform::signingTool(runningBundle);
    const QString requirement = Platform::designatedRequirement(runningBundle, tool, limits);
    if (requirement.isEmpty() || !Platform::verifyBundle(newBundle, requirement, tool, limits)) {
        qDebug() << "update bundle failed codesign --verify - aborting";
        removePath(staging);
        return false;
    }

    bool movedAside = false;
    if (isRunningBundle(oldBundle, runningBundle)) {
        qDebug() << "running bundle is the moved-aside bundle; leaving it in place:" << runningBundle;
    } else {
        removePath(oldBundle);
        movedAside = QFile::rename(runningBundle, oldBundle);
    }
    if (!movedAside) {
        qDebug() << "could not move current bundle aside (read-only location?) - aborting";
        removePath(staging);
        return false;
    }

    if (!QFile::rename(newBundle, runningBundle)) {
        qDebug() << "could not move new bundle into place; rolling back";
        QFile::rename(oldBundle, runningBundle);
        removePath(staging);
        return false;
    }

    removePath(staging);
    QThread::msleep(kPauseBeforeRelaunchMs);
    Platform::startBundle(runningBundle, executableName);
    qDebug() << "relaunching updated bundle...";
    requestQuit();
    return true;
}

void cleanupStaleUpdate(const QString& runningBundle)
{
    const QString oldBundle =
        QFileInfo(runningBundle).absoluteDir().absoluteFilePath(QLatin1String(kOldBundleName));
    if (isRunningBundle(oldBundle, runningBundle)) {
        qDebug() << "running bundle is the moved-aside bundle; leaving it in place:" << runningBundle;
        return;
    }
    const QFileInfo info(oldBundle);
    if (info.exists() || info.isSymLink())
        removePath(oldBundle);
}

} // namespace SelfUpdate
