#pragma once

#include "toolrunner.h"

#include <QByteArray>
#include <QString>

// The installer's steps on a given bundle, so that a folder can stand in for the running bundle.
namespace SelfUpdate {

struct RunningBundle
{
    QString path;           // the bundle folder
    QString executableName; // file name of the running executable
    Platform::ToolLimits limits;
};

bool relaunchBundle(const QByteArray& data, const QString& runningBundle, const QString& executableName,
                    const Platform::ToolLimits& limits);
QString beginStagedPayload(const QString& runningBundle);
bool relaunchStaged(const QString& runningBundle, const QString& executableName,
                    const Platform::ToolLimits& limits);
void abandonStagedPayload(const QString& runningBundle);
// From the unpack step on, with the payload file in the staging folder.
bool installStaged(const QString& runningBundle, const QString& executableName,
                   const Platform::ToolLimits& limits);
void cleanupStaleUpdate(const QString& runningBundle);

// Makes relaunch() and cleanupStaleUpdate() work on this bundle in place of the process's own; a bundle with
// an empty path restores the process's own.
void overrideRunningBundle(const RunningBundle& bundle);
// Undoes cancel(), so that updates run again in this process.
void resetCancel();

} // namespace SelfUpdate
