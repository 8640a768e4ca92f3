#include "globals.h"

#include "gameserverinfo.h"
#include "loginworker.h"
#include "networkdiskcache.h"
#include "populationworker.h"
#include "serverlistworker.h"
#include "serviceurls.h"

#include <QMetaType>
#include <QNetworkAccessManager>
#include <QPixmap>
#include <QStandardPaths>
#include <QThread>
#include <QVector>

namespace LauncherGlobals {

void init()
{
    qRegisterMetaType<QVector<QPixmap*>>("QVector<QPixmap*>");
    qRegisterMetaType<GameServerInfo>("GameServerInfo");

    // Every manager of the process, the patchers' included, takes its trusted roots from here.
    ServiceUrls::installTrustedRoots();

    if (!NETWORK_THREAD)
        NETWORK_THREAD.reset(new QThread());

    NETWORK_MGR.reset(new QNetworkAccessManager());
    // Evaluated before the application name is set, so the folder keeps the default name.
    auto* cache = new NetworkDiskCache();
    cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    // Both still on this thread, so the cache becomes the manager's child and moves with it.
    NETWORK_MGR->setCache(cache);
    NETWORK_MGR->moveToThread(NETWORK_THREAD.data());

    // The workers move themselves to the network thread when constructed.
    LOGIN_WORKER.reset(new LoginWorker(nullptr));
    SERVER_LIST_WORKER.reset(new ServerListWorker(nullptr));
    POP_WORKER.reset(new PopulationWorker(nullptr));

    // Seam: LOGIN_DIALOG and then MAIN_WINDOW are created here, on this thread.

    // Seam: once LoginDialog and MainWindow exist, the 22 connections are
    // made here, in this order, by member pointer and with the automatic connection type:
    //  1 login dialog checkLauncher            -> login worker requestLauncherVersion
    //  2 login worker launcherUpToDate         -> functor on the login dialog calling skipLauncherCheck
    //  3 login worker launcherUpdating         -> login dialog onLauncherUpdating
    //  4 login worker launcherUpdated          -> login dialog onLauncherUpdated
    //  5 login dialog attemptLogin             -> login worker requestLogin
    //  6 login worker loginResponse            -> login dialog onLoginResponse (before 11)
    //  7 login dialog finished                 -> main window goToMenu
    //  8 main window requestToken              -> login worker requestToken
    //  9 login worker tokenResponse            -> main window tokenResponse
    // 10 main window openLoginDialog           -> login dialog open
    // 11 login worker loginResponse            -> main window loginResponse
    // 12 main window requestSwitchUser         -> login worker switchUser
    // 13 main window requestFetchServers       -> server-list worker fetchServers
    // 14 server-list worker createWidget       -> main window createServerWidget
    // 15 server-list worker enableServer       -> main window enableServer
    // 16 server-list worker fetchFailed        -> main window onFetchFailed
    // 17 main window requestGameserver         -> server-list worker patch
    // 18 server-list worker patchError         -> main window onPatchFailed
    // 19 main window checkForUpdates           -> server-list worker checkForUpdates
    // 20 main window requestPop                -> population worker setGameserver
    // 21 population worker updatePopulation    -> main window updatePop
    // 22 server-list worker patchDone          -> main window onPatchSuccess

    NETWORK_THREAD->start(QThread::InheritPriority);

    // Seam: MAIN_WINDOW emits requestFetchServers() here, so the list arrives while the user signs in.
}

void cleanup()
{
    if (NETWORK_THREAD) {
        NETWORK_THREAD->quit();
        NETWORK_THREAD->wait();
    }
    // The network thread has ended, so these are destroyed here with no event of theirs pending.
    LOGIN_WORKER.reset();
    SERVER_LIST_WORKER.reset();
    POP_WORKER.reset();
    LOGIN_DIALOG.reset();
    MAIN_WINDOW.reset();
}

} // namespace LauncherGlobals
