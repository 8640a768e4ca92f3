#pragma once

#include <QString>
#include <functional>

class QObject;

// The network thread and the shared manager with its disk cache, set up in the global handles the way
// the launcher's start-up does, for tests of single workers.
namespace NetworkFixture {

void start();
// Quits and waits for the network thread, lets it carry out the deferred deletions still due, then releases
// the manager and the thread. Safe to call twice.
void stop();
// Runs the function on the object's thread and waits for it.
void runOn(QObject* context, const std::function<void()>& function);
// The threads that the toolkit's network managers run their HTTP work on, by the name it gives them. A
// thread that has been waited for may still be listed for a moment.
int managerThreads();
// Whether a reply of the shared manager has yet to finish, whether or not anyone still takes it.
bool replyUnderWay();
QString cacheFolder();

} // namespace NetworkFixture
