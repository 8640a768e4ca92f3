#include "globals.h"
#include "logging.h"
#include "logindialog.h"
#include "mainwindow.h"
#include "selfupdate.h"
#include "startenvironment.h"
#include "storageutil.h"
#include "version.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>

int main(int argc, char* argv[])
{
    // What the launcher sets for itself below is not handed on to the programs it starts.
    StartEnvironment::capture();

    // Threads other than the GUI thread run Qt's own event loop instead of glib's, whose wake-ups took much
    // of the network thread's time while game files stream in. The windows keep glib's loop.
    if (qEnvironmentVariableIsEmpty("QT_NO_THREADED_GLIB"))
        qputenv("QT_NO_THREADED_GLIB", "1");

    // The root folder and the log come before the application object, so neither depends on its name.
    Logging::init();

    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.addOption(QCommandLineOption({QStringLiteral("n"), QStringLiteral("no-update")},
                                        QCoreApplication::translate("main", "Disables autoupdating.")));
    // A parse error prints "<default application name>: <message>" and ends the process with 1.
    parser.process(app);

    // Registered before the windows exist: a look-up of "ImpressBT" made before it is known keeps the
    // fallback face for that size for the rest of the run, so the 12-point texts came out in another font.
    QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/ImpressBT.ttf"));

    LauncherGlobals::init();

    QCoreApplication::setApplicationName(Launcher::applicationName());

    QDir rootFolder(StorageUtil::getRootFolder());
    if (!rootFolder.exists()) {
        qDebug() << "attempting to make root folder...";
        QDir().mkdir(StorageUtil::getRootFolder());
    }

    SelfUpdate::cleanupStaleUpdate();

    // Outlives cleanup(), so the main window is destroyed only after the log is closed.
    QSharedPointer<MainWindow> mainWindow = LauncherGlobals::MAIN_WINDOW;

    if (parser.isSet(QStringLiteral("no-update"))) {
        LauncherGlobals::LOGIN_DIALOG->skipLauncherCheck();
        LauncherGlobals::LOGIN_DIALOG->show();
    } else {
        LauncherGlobals::LOGIN_DIALOG->show();
        emit LauncherGlobals::LOGIN_DIALOG->checkLauncher();
    }

    const int exitCode = app.exec();

    LauncherGlobals::cleanup();
    Logging::shutdown();
    return exitCode;
}
