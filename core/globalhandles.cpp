#include "globals.h"

// The handles live in the core library so that every layer can read them; init() and cleanup(), which
// need every layer, build above them.
namespace LauncherGlobals {

QSharedPointer<MainWindow> MAIN_WINDOW;
QSharedPointer<QNetworkAccessManager> NETWORK_MGR;
QSharedPointer<QThread> NETWORK_THREAD;
QSharedPointer<LoginWorker> LOGIN_WORKER;
QSharedPointer<ServerListWorker> SERVER_LIST_WORKER;
QSharedPointer<PopulationWorker> POP_WORKER;
QSharedPointer<LoginDialog> LOGIN_DIALOG;

} // namespace LauncherGlobals
