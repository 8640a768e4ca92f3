#pragma once

#include <QProcessEnvironment>

// The environment the launcher was started with, before it set anything for itself: the one the programs it
// starts (a game, the updated launcher) are given.
namespace StartEnvironment {

// Called first in main, before the launcher changes its own environment.
void capture();
// The captured environment; the process's current one when none was captured.
QProcessEnvironment get();

} // namespace StartEnvironment
