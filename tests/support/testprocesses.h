#pragma once

#include <QByteArray>
#include <QList>

// Every process a test starts ends with the test, also when the test fails, crashes or is killed for its
// time. A process is known by a mark in its environment, which everything it starts inherits: a launcher
// relaunched detached in a session of its own, a game program, a child under another account. The test
// process marks its own environment; an IsolatedProcess gives its program a mark below that one.
namespace TestProcesses {

// The variable that carries the mark.
constexpr const char* kMarkVariable = "BRINDLEMOOR_TEST_RUN";

// Marks this process's environment and starts the watcher: a process outside the test's process tree
// (so a time-out kill of that tree leaves it alone) that ends every process carrying the mark once the
// test process is gone, however it went. Call before any thread starts; later calls do nothing.
void watch();

// A new mark below this process's own, for one program and what it starts.
QByteArray newMark();

// The processes that carry `mark` or a mark below it.
QList<qint64> marked(const QByteArray& mark);

// Kills every process that carries `mark` or a mark below it and waits until none is left; false when
// some are still there at the hung-test limit.
bool end(const QByteArray& mark);

} // namespace TestProcesses
