#include "globals.h"

#include "gameserverinfo.h"
#include "logindialog.h"
#include "loginworker.h"
#include "mainwindow.h"
#include "networkdiskcache.h"
#include "populationworker.h"
#include "selfupdate.h"
#include "serverlistworker.h"
#include "serviceurls.h"

#include <QMetaType>
#include <QNetworkAccessManager>
#include <QPixmap>
#include <QStandardPaths>
#include <QThread>
#include <QVector>

namespace LauncherGlobals {

namespace {

// Every connection is automatic: it is queued whenever sender and receiver live on different threads.
void connectObjects()
{
    LoginDialog* dialog = LOGIN_DIALOG.data();
    MainWindow* window = MAIN_WINDOW.data();
    LoginWorker* login = LOGIN_WORKER.data();
    ServerListWorker* serverList = SERVER_LIST_WORKER.data();
    PopulationWorker* population = POP_WORKER.data();

    QObject::connect(dialog, &LoginDialog::checkLauncher, login, &LoginWorker::requestLauncherVersion);
    QObject::connect(login, &LoginWorker::launcherUpToDate, dialog,
                     [] { LOGIN_DIALOG->skipLauncherCheck(); });
    QObject::connect(login, &LoginWorker::launcherUpdating, dialog, &LoginDialog::onLauncherUpdating);
    QObject::connect(login, &LoginWorker::launcherUpdated, dialog, &LoginDialog::onLauncherUpdated);
    QObject::connect(dialog, &LoginDialog::attemptLogin, login, &LoginWorker::requestLogin);
    // Before the main window's, so the dialog handles an answer first.
    QObject::connect(login, &LoginWorker::loginResponse, dialog, &LoginDialog::onLoginResponse);
    QObject::connect(dialog, &QDialog::finished, window, &MainWindow::goToMenu);
    QObject::connect(window, &MainWindow::requestToken, login, &LoginWorker::requestToken);
    QObject::connect(login, &LoginWorker::tokenResponse, window, &MainWindow::tokenResponse);
    QObject::connect(window, &MainWindow::openLoginDialog, dialog, &QDialog::open);
    QObject::connect(login, &LoginWorker::loginResponse, window, &MainWindow::loginResponse);
    QObject::connect(window, &MainWindow::requestSwitchUser, login, &LoginWorker::switchUser);
    QObject::connect(window, &MainWindow::requestFetchServers, serverList, &ServerListWorker::fetchServers);
    QObject::connect(serverList, &ServerListWorker::createWidget, window, &MainWindow::createServerWidget);
    QObject::connect(serverList, &ServerListWorker::enableServer, window, &MainWindow::enableServer);
    QObject::connect(serverList, &ServerListWorker::fetchFailed, window, &MainWindow::onFetchFailed);
    QObject::connect(window, &MainWindow::requestGameserver, serverList, &ServerListWorker::patch);
    QObject::connect(serverList, &ServerListWorker::patchError, window, &MainWindow::onPatchFailed);
    QObject::connect(window, &MainWindow::checkForUpdates, serverList, &ServerListWorker::checkForUpdates);
    QObject::connect(window, &MainWindow::requestPop, population, &PopulationWorker::setGameserver);
    QObject::connect(population, &PopulationWorker::updatePopulation, window, &MainWindow::updatePop);
    QObject::connect(serverList, &ServerListWorker::patchDone, window, &MainWindow::onPatchSuccess);
}

} // namespace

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

    LOGIN_DIALOG.reset(new LoginDialog(nullptr));
    MAIN_WINDOW.reset(new MainWindow(nullptr));

    connectObjects();

    NETWORK_THREAD->start(QThread::InheritPriority);

    // Queued to the server-list worker, so the list arrives while the user signs in.
    emit MAIN_WINDOW->requestFetchServers();
}

void cleanup()
{
    // A launcher the user closed stays closed: an update under way ends at once and starts no new bundle,
    // so the wait below is short.
    SelfUpdate::cancel();
    if (NETWORK_THREAD) {
        NETWORK_THREAD->quit();
        NETWORK_THREAD->wait();
    }
    // A bundle download that was still under way leaves nothing behind.
    SelfUpdate::abandonPayload();
    // The network thread has ended, so these are destroyed here with no event of theirs pending.
    LOGIN_WORKER.reset();
    SERVER_LIST_WORKER.reset();
    POP_WORKER.reset();
    LOGIN_DIALOG.reset();
    MAIN_WINDOW.reset();
    // The server-list worker released its patchers, and the workers their last replies, by deferred
    // deletion, which only the network thread carries out: a thread that ends delivers what is still
    // due, so it runs once more, ended before it starts. Each patcher's manager goes with the patcher.
    if (NETWORK_THREAD) {
        NETWORK_THREAD->start(QThread::InheritPriority);
        NETWORK_THREAD->quit();
        NETWORK_THREAD->wait();
    }
    // A manager's own HTTP thread ends with the manager. Left to the static objects at exit, such a
    // thread could still deliver an event once the application object had gone.
    NETWORK_MGR.reset();
}

} // namespace LauncherGlobals
