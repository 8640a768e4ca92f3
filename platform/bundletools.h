#pragma once

#include "fileid.h"
#include "toolrunner.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

// What the self-update needs from the system, one plain function each. On this platform: unzip for the
// archive, the project's signing tool (shipped in the running bundle) for signatures, a direct detached start
// for the relaunch, and no App Translocation.
namespace Platform {

// Unpacks the zip file `payloadName` into the (new, empty) folder `unpackName`, both named relative to the
// open staging folder `stagingFd`, in which unzip runs: true when the tool ran within the limits and exited
// normally with 0. Every entry's name is written exactly as the archive holds its bytes, control characters
// and bytes that are not UTF-8 included.
bool unpackZip(const QString& payloadName, const QString& unpackName, const ToolLimits& limits,
               int stagingFd);

// The signing tool that checks updates for a bundle: the one inside that (already trusted) bundle, never one
// that came with the update.
QString signingTool(const QString& bundle);

// The bundle's designated requirement as text; empty when the bundle is unsigned or it cannot be read. The
// bundle and the tool may be named relative to the open folder `folderFd`, in which the tool then runs.
QString designatedRequirement(const QString& bundle, const QString& tool, const ToolLimits& limits,
                              int folderFd = -1);

// True when the bundle's signature is valid under strict rules, covers every file, and satisfies the
// requirement. The bundle and the tool may be named relative to the open folder `folderFd`, in which the tool
// then runs.
bool verifyBundle(const QString& bundle, const QString& requirement, const QString& tool,
                  const ToolLimits& limits, int folderFd = -1);

// The first four bytes of an executable: the six Mach-O signatures, and ELF on this platform.
bool isExecutableSignature(const QByteArray& firstBytes);

// Starts the bundle's executable detached with "--no-update" in the given environment; its result is not
// examined.
void startBundle(const QString& bundle, const QString& executableName,
                 const QProcessEnvironment& environment);

// Where a translocated bundle really is; there is no translocation here, so the path as found.
QString originalBundleLocation(const QString& bundle);

// The executable file this process runs from, wherever it has been moved since, or removed.
FileId runningExecutable();

} // namespace Platform
