/*
 * Keeps one snapshot of the environment behind a mutex: capture() copies the system environment,
 * and get() returns that copy, or the current environment before any capture.
 */
#include "startenvironment.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_mutex;
bool g_captured = false;
QProcessEnvironment g_environment;

} // namespace

namespace StartEnvironment {

void capture()
{
    QMutexLocker lock(&g_mutex);
    g_environment = QProcessEnvironment::systemEnvironment();
    g_captured = true;
}

QProcessEnvironment get()
{
    QMutexLocker lock(&g_mutex);
    return g_captured ? g_environment : QProcessEnvironment::systemEnvironment();
}

} // namespace StartEnvironment
