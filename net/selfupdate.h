#pragma once

#include <QByteArray>

// Replaces the running launcher bundle with a newer one and relaunches it; removes the bundle that an
// earlier update moved aside.
namespace SelfUpdate {

// Installs the zipped bundle and relaunches: true when the new bundle is in place, started, and the
// application has been asked to quit; false when nothing was installed (the reason is logged).
bool relaunch(const QByteArray& data);

// Removes "Brindlemoor.old.app" beside the running bundle, when there is one.
void cleanupStaleUpdate();

} // namespace SelfUpdate
