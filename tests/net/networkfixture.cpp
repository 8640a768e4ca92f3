/*
 * Sets up and tears down the network thread and the shared access manager with its disk cache in
 * the launcher's global handles. It also gives tests helpers that run code on an object's thread
 * and inspect the manager's state. start must come before replyUnderWay, which dereferences the
 * manager handle. stop undoes start, and returns at once when no thread is held.
 */
#include "networkfixture.h"

#include "globals.h"
#include "networkdiskcache.h"
#include "serviceurls.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QThread>

namespace NetworkFixture {

void start()
{
    ServiceUrls::installTrustedRoots();
    LauncherGlobals::NETWORK_THREAD.reset(new QThread());
    LauncherGlobals::NETWORK_MGR.reset(new QNetworkAccessManager());
    auto* cache = new NetworkDiskCache();
    cache->setCacheDirectory(cacheFolder());
    LauncherGlobals::NETWORK_MGR->setCache(cache);
    // setCache makes the manager the cache's parent, so moving the manager also carries the cache
    // onto the network thread.
    LauncherGlobals::NETWORK_MGR->moveToThread(LauncherGlobals::NETWORK_THREAD.data());
    LauncherGlobals::NETWORK_THREAD->start(QThread::InheritPriority);
}

void stop()
{
    if (!LauncherGlobals::NETWORK_THREAD)
        return;
    LauncherGlobals::NETWORK_THREAD->quit();
    LauncherGlobals::NETWORK_THREAD->wait();
    // As at the launcher's shut-down: what was released by deferred deletion after the thread had ended
    // (a server-list worker's patchers) goes on that thread, before the managers' HTTP threads are left.
    LauncherGlobals::NETWORK_THREAD->start(QThread::InheritPriority);
    LauncherGlobals::NETWORK_THREAD->quit();
    LauncherGlobals::NETWORK_THREAD->wait();
    LauncherGlobals::NETWORK_MGR.reset();
    LauncherGlobals::NETWORK_THREAD.reset();
}

void runOn(QObject* context, const std::function<void()>& function)
{
    // Blocks until the function has returned on the context's thread; a context living on the
    // calling thread would deadlock here.
    QMetaObject::invokeMethod(context, function, Qt::BlockingQueuedConnection);
}

int managerThreads()
{
    int count = 0;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // Reads each thread's kernel name under /proc, so on a system without /proc the count is
        // zero.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess"))
            ++count;
    }
    return count;
}

bool replyUnderWay()
{
    QNetworkAccessManager* manager = LauncherGlobals::NETWORK_MGR.data();
    bool underWay = false;
    runOn(manager, [&] {
        for (const QNetworkReply* reply : manager->findChildren<QNetworkReply*>())
            underWay = underWay || !reply->isFinished();
    });
    return underWay;
}

QString cacheFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/network");
}

} // namespace NetworkFixture
