// The local development service: the launcher's web API, icons, manifests and game files on 127.0.0.1 over
// HTTPS, with demo content made at start-up. Writes an env file that points the launcher at it.
#include "democontent.h"
#include "httpsservice.h"
#include "testca.h"
#include "zipwriter.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTextStream>
#include <QThread>
#include <csignal>

namespace {

// Written only by the signal handlers below and read by the wait loop in main; volatile
// sig_atomic_t is the type a handler may set and the loop may then read.
volatile std::sig_atomic_t g_stop = 0;

} // namespace

int main(int argc, char* argv[])
{
    // A caller's own QT_QPA_PLATFORM is kept; without one the service runs offscreen. It has to be
    // set before QGuiApplication is built, because the application reads it then.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption folderOption(
        QStringLiteral("folder"), QStringLiteral("Folder for the CA, kept across starts, and the env file."),
        QStringLiteral("folder"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port on 127.0.0.1 (0: any free)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption versionOption(QStringLiteral("launcher-version"),
                                           QStringLiteral("Launcher version the service expects."),
                                           QStringLiteral("version"), QStringLiteral("2.4.2"));
    const QCommandLineOption bundleOption(
        QStringLiteral("launcher-bundle"),
        QStringLiteral("A signed Brindlemoor.app, served zipped as the expected launcher version."),
        QStringLiteral("bundle"));
    const QCommandLineOption gameOption(
        QStringLiteral("game-program"),
        QStringLiteral("The executable served as each server's game program."), QStringLiteral("file"),
        QStringLiteral(BRINDLEMOOR_DEMOGAME_PATH));
    const QCommandLineOption delayOption(
        QStringLiteral("file-delay-ms"),
        QStringLiteral("Wait before each game file, so a patch can be watched."), QStringLiteral("ms"),
        QStringLiteral("400"));
    parser.addOptions({folderOption, portOption, versionOption, bundleOption, gameOption, delayOption});
    parser.process(app);
    const QString folder = parser.value(folderOption);
    // mkpath also succeeds for a folder that exists already. An empty value, or a path that cannot
    // be made, ends with exit code 2, the code every bad-input exit here uses.
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        fputs("devservice: --folder is required and must be writable\n", stderr);
        return 2;
    }

    DemoContent::Options options;
    options.launcherVersion = parser.value(versionOption);
    options.gameProgram = parser.value(gameOption);
    // toInt gives 0 for text that is no number, so a malformed delay means no wait rather than an
    // error.
    options.fileDelayMs = parser.value(delayOption).toInt();
    if (parser.isSet(bundleOption)) {
        const QFileInfo bundle(parser.value(bundleOption));
        ZipWriter zip;
        // Entries go under the bundle's own folder name: a bundle at /x/Some.app gives entries
        // under "Some.app/". A path that is no folder, or a tree that addTree cannot read, stops
        // start-up with code 2 before anything listens.
        if (!bundle.isDir() || !zip.addTree(bundle.absoluteFilePath(), bundle.fileName().toUtf8() + '/')) {
            fprintf(stderr, "devservice: cannot read the bundle %s\n", qPrintable(bundle.filePath()));
            return 2;
        }
        options.launcherBundleZip = zip.archive();
    }

    // The same CA at every start, so a launcher still running from before trusts a restarted service.
    TestCa::keepCaIn(folder);
    HttpsService service;
    // 0 asks for any free port; the port actually bound is read back later through hostPort().
    if (!service.start(quint16(parser.value(portOption).toUInt()))) {
        fputs("devservice: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    // Routes are added once the listener runs. A game program that cannot be read exits with code
    // 2, while a failure to listen exits with code 1.
    if (!DemoContent::addRoutes(service, options)) {
        fprintf(stderr, "devservice: cannot read the game program %s\n", qPrintable(options.gameProgram));
        return 2;
    }

    // Written only after the service listens and has its routes, so the host:port in it is the
    // bound one. Sourcing it points the API, content and raw hosts at this one local service and
    // names the CA file to trust.
    QFile env(folder + QStringLiteral("/service.env"));
    if (!env.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return 1;
    QTextStream out(&env);
    out << "export BRINDLEMOOR_API_HOST=" << service.hostPort() << '\n'
        << "export BRINDLEMOOR_CONTENT_HOST=" << service.hostPort() << '\n'
        << "export BRINDLEMOOR_RAW_HOST=" << service.hostPort() << '\n'
        << "export BRINDLEMOOR_RAW_ACCOUNT=brindlemoor\n"
        << "export BRINDLEMOOR_CA_CERTS=" << HttpsService::caCertificatePath() << '\n';
    // Flushed and closed before the "listening" line is printed, so a process waiting for that
    // line finds the env file complete.
    out.flush();
    env.close();
    printf("devservice: listening on https://%s (env in %s)\n", qPrintable(service.hostPort()),
           qPrintable(env.fileName()));
    // When stdout is a pipe it may be buffered, and the flush makes the line visible at once to a
    // reader.
    fflush(stdout);

    // Captureless lambdas convert to plain function pointers, which std::signal needs; each one
    // only sets the flag.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    // The main thread never enters app.exec(). It polls the flag every 100 ms, so SIGINT or
    // SIGTERM ends the wait within about that time; the service is then stopped and main returns
    // 0.
    while (!g_stop)
        QThread::msleep(100);
    service.stop();
    return 0;
}
