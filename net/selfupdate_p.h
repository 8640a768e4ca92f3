#pragma once

#include "bundletools.h"
#include "toolrunner.h"

#include <QByteArray>
#include <QString>
#include <functional>

// The installer's steps on a given bundle, so that a folder can stand in for the running bundle.
namespace SelfUpdate {

struct RunningBundle
{
    QString path;           // the bundle folder, as found when the launcher started
    QString executableName; // file name of the running executable
    Platform::ToolLimits limits;
    // The file the launcher runs from: the bundle at the path is this launcher's to replace only while its
    // executable is that very file.
    Platform::FileId executable;
    // The file the process runs from: the same, unless a start-up repair put another bundle at the path.
    // Never removed by an update.
    Platform::FileId process;
};

// A folder that stands in for the running bundle, its executable there now taken as the one that runs.
RunningBundle bundleAt(const QString& path, const QString& executableName,
                       const Platform::ToolLimits& limits = Platform::ToolLimits());

bool relaunchBundle(const QByteArray& data, const RunningBundle& bundle);
QString beginStagedPayload(const RunningBundle& bundle);
bool relaunchStaged(const RunningBundle& bundle);
void abandonStagedPayload(const QString& runningBundle);
// From the unpack step on, with the payload file in the staging folder.
bool installStaged(const RunningBundle& bundle);
// The start-up clean-up; the bundle to update from then on: the one given, or the bundle put back at the
// path when an interrupted update had left nothing there.
RunningBundle cleanupStaleUpdate(const RunningBundle& bundle);

// Makes relaunch() and cleanupStaleUpdate() work on this bundle in place of the process's own; a bundle with
// an empty path restores the process's own.
void overrideRunningBundle(const RunningBundle& bundle);
// Undoes cancel(), so that updates run again in this process.
void resetCancel();

// The steps of an installation from the swap on, in their order.
enum class Step
{
    OldBundleCleared, // whatever stood at the old-bundle path is gone; no bundle has moved
    BundlePathEmpty,  // where folders cannot be exchanged: the running bundle is at the old-bundle path, and
                      // nothing at the bundle's path until the new one is renamed there
    Swapped,          // the new bundle is at the bundle's path
    MovedAside,       // the bundle replaced is at the old-bundle path
    StagingRemoved,   // no staging folder; the lock is still held, the pause before the relaunch follows
    Released,         // the lock is gone; the new bundle is started next
    Relaunched        // the new bundle has been started; the request to quit follows
};
// Called on the installing thread as each step is done, before the installation goes on: a test stops the
// process there, or holds the installation while it looks. An empty function removes it.
void setStepHook(const std::function<void(Step)>& hook);

} // namespace SelfUpdate
