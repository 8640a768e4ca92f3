#pragma once

#include <QApplication>
#include <QString>
#include <QtTest>

namespace TestEnv {

// Points XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and HOME at a fresh temporary folder that lives
// until the process ends, so no test touches the real home folder, and starts the watcher that ends every
// process the test started once it is gone (TestProcesses). Must run first in main, before any thread.
QString prepare();

// The temporary folder of prepare().
QString home();

// The launcher's root folder under the temporary data location (what StorageUtil computes).
QString rootFolder();

} // namespace TestEnv

#define BRINDLEMOOR_TEST_MAIN(TestClass)                                                                     \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        TestEnv::prepare();                                                                                  \
        QApplication app(argc, argv);                                                                        \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
