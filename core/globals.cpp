#include "globals.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QStandardPaths>
#include <QThread>

namespace LauncherGlobals {

void init()
{
    if (!NETWORK_THREAD)
        NETWORK_THREAD.reset(new QThread());

    NETWORK_MGR.reset(new QNetworkAccessManager());
    // Evaluated before the application name is set, so the folder keeps the default name.
    auto* cache = new QNetworkDiskCache();
    cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    NETWORK_MGR->setCache(cache);
    NETWORK_MGR->moveToThread(NETWORK_THREAD.data());

    NETWORK_THREAD->start(QThread::InheritPriority);
}

void cleanup()
{
    NETWORK_THREAD->quit();
    NETWORK_THREAD->wait();
}

} // namespace LauncherGlobals
