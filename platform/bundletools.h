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

// Unpacks the zip file into the (new, empty) unpack folder: true when the tool ran within the limits and
// exited normally with 0.
bool unpackZip(const QString& payloadFile, const QString& unpackFolder, const ToolLimits& limits);

// The signing tool that checks updates for a bundle: the one inside that (already trusted) bundle, never one
// that came with the update.
QString signingTool(const QString& bundle);

// The bundle's designated requirement as text; empty when the bundle is unsigned or it cannot be read.
QString designatedRequirement(const QString& bundle, const QString& tool, const ToolLimits& limits);

// True when the bundle's signature is valid under strict rules, covers every file, and satisfies the
// requirement.
bool verifyBundle(const QString& bundle, const QString& requirement, const QString& tool,
                  const ToolLimits& limits);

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
