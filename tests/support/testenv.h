#pragma once

#include "testlimits.h"

#include <QApplication>
#include <QString>
#include <QtTest>

// The toolkit's QTRY_* without a limit give up after 5 s, which a loaded or sanitized run reaches; these
// wait as long as any other wait for an event.
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT((expr), TestLimits::kHungMs)
#define QTRY_VERIFY2(expr, messageExpression)                                                                \
    QTRY_VERIFY2_WITH_TIMEOUT((expr), (messageExpression), TestLimits::kHungMs)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT((expr), expected, TestLimits::kHungMs)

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
