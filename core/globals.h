#pragma once

#include <QSharedPointer>

class QThread;
class QNetworkAccessManager;
class LoginWorker;
class ServerListWorker;
class PopulationWorker;
class LoginDialog;
class MainWindow;

// The launcher's long-lived objects, one of each per process.
namespace LauncherGlobals {

// Declaration order is destruction order at exit, reversed.
extern QSharedPointer<MainWindow> MAIN_WINDOW;
extern QSharedPointer<QNetworkAccessManager> NETWORK_MGR;
extern QSharedPointer<QThread> NETWORK_THREAD;
extern QSharedPointer<LoginWorker> LOGIN_WORKER;
extern QSharedPointer<ServerListWorker> SERVER_LIST_WORKER;
extern QSharedPointer<PopulationWorker> POP_WORKER;
extern QSharedPointer<LoginDialog> LOGIN_DIALOG;

void init();
void cleanup();

} // namespace LauncherGlobals
