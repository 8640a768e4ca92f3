#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Replaces the running launcher bundle with a newer one and relaunches it; removes the bundle that an
// earlier update moved aside.
namespace SelfUpdate {

// Installs the zipped bundle and relaunches: true when the new bundle is in place, started, and the
// application has been asked to quit, or in place while the launcher closes; false when nothing was installed
// (the reason is logged).
bool relaunch(const QByteArray& data);

// A download of the new bundle goes straight to disk: a new, empty staging folder beside the running bundle,
// held by this launcher until the update ends, and the payload file in it, opened on `payload` for writing
// by descriptor, so that it stays this update's wherever the folder is moved. False when the launcher cannot
// update itself, or another running launcher is updating there (the reason is logged).
bool beginPayload(QFile& payload);
// Installs the zipped bundle written to the payload file of beginPayload() and relaunches, like relaunch().
bool relaunchPayload();
// Removes the staging folder of a download that will not be installed.
void abandonPayload();

// The launcher is closing: an update under way ends at its next step, a running tool is ended, and no new
// bundle is started. Called before the network thread is stopped; abandonPayload() then clears a download
// that was still under way.
void cancel();

// Removes a staging folder that no running launcher holds, and "Brindlemoor.old.app" beside the running
// bundle, when there is one and no other launcher is updating.
void cleanupStaleUpdate();

} // namespace SelfUpdate
