// A patch run from the local HTTPS service on 127.0.0.1, against curl fetching the same files and sha256sum
// hashing them. The service runs in a child process, so the peak memory figure is the launcher's alone.
// Usage: bench_patcherrun <server key> <hash list> <source folder> <curl output folder>
//        bench_patcherrun --serve <hash list> <source folder> <pem folder>   (the child)
#include "benchutil.h"
#include "httpsservice.h"
#include "patcher.h"
#include "serviceurls.h"
#include "storageutil.h"
#include "testca.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

int serve(const QString& hashList, const QString& source, const QString& pemFolder)
{
    TestCa::setPemFolder(pemFolder);
    HttpsService service;
    if (!service.start())
        return 1;
    for (const auto& file : BenchUtil::readHashList(hashList)) {
        Route route;
        route.bodyFile = source + QLatin1Char('/') + file.first;
        service.route("GET", "/blobs/" + file.second.toLatin1(), route);
    }
    std::printf("READY %u %s\n", unsigned(service.port()), qPrintable(HttpsService::caCertificatePath()));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line); // until the parent closes the pipe
    service.stop();
    return 0;
}

double run(const QString& program, const QStringList& arguments)
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("--serve"))
        return serve(args.at(2), args.at(3), args.at(4));
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: %s <server key> <hash list> <source folder> <curl output folder>\n",
                     argv[0]);
        return 2;
    }
    const QString key = args.at(1), hashList = args.at(2), source = args.at(3), curlOut = args.at(4);
    const auto files = BenchUtil::readHashList(hashList);
    const qint64 bytes = BenchUtil::totalSize(files, source);

    QDir().mkpath(curlOut);
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(app.applicationFilePath(), {QStringLiteral("--serve"), hashList, source, curlOut});
    if (!server.waitForReadyRead(30000)) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const QStringList ready = QString::fromUtf8(server.readLine()).trimmed().split(QLatin1Char(' '));
    if (ready.size() != 3 || ready.at(0) != QLatin1String("READY"))
        return 1;
    const QString port = ready.at(1), caPath = ready.at(2);
    qputenv("BRINDLEMOOR_CA_CERTS", caPath.toUtf8());
    ServiceUrls::installTrustedRoots();
    const QString base = QStringLiteral("https://127.0.0.1:%1/blobs/").arg(port);
    const double rssBefore = BenchUtil::peakRssMiB();

    // The launcher: its root folder as start-up makes it, a check (all missing), then the run.
    QDir().mkpath(StorageUtil::getRootFolder());
    Patcher patcher(key, 0, nullptr);
    patcher.checkManifest(BenchUtil::manifestOf(files, 2, base));
    int result = -1;
    QObject::connect(&patcher, &Patcher::patchDone, &app, [&] {
        result = 0;
        app.quit();
    });
    QObject::connect(&patcher, &Patcher::patchError, &app, [&](int, int code) {
        result = 10 + code;
        app.quit();
    });
    QElapsedTimer timer;
    timer.start();
    QTimer::singleShot(0, &patcher, &Patcher::patch);
    app.exec();
    const double patchSeconds = double(timer.nsecsElapsed()) / 1e9;
    BenchUtil::printFigure(QStringLiteral("launcher patch (%1 files)").arg(files.size()), patchSeconds,
                           bytes);
    std::printf("  result: %s\n",
                result == 0 ? "patchDone" : qPrintable(QStringLiteral("error %1").arg(result - 10)));
    std::printf("  launcher peak resident memory: %.1f MiB (%.1f MiB before the run)\n",
                BenchUtil::peakRssMiB(), rssBefore);
    std::fflush(stdout);

    // The baseline: curl fetches the same files from the same service, then sha256sum hashes them.
    QFile config(curlOut + QStringLiteral("/curl.conf"));
    if (config.open(QIODevice::WriteOnly | QIODevice::Text)) {
        QTextStream out(&config);
        for (const auto& file : files) {
            const QString output = curlOut + QLatin1Char('/') + file.first;
            QDir().mkpath(QFileInfo(output).absolutePath());
            out << "url = \"" << base << file.second << "\"\noutput = \"" << output << "\"\n";
        }
    }
    config.close();
    const double curlSeconds =
        run(QStringLiteral("curl"),
            {QStringLiteral("--silent"), QStringLiteral("--fail"), QStringLiteral("--cacert"), caPath,
             QStringLiteral("--config"), config.fileName()});
    QStringList outputs;
    for (const auto& file : files)
        outputs.append(curlOut + QLatin1Char('/') + file.first);
    const double shaSeconds = run(QStringLiteral("sha256sum"), outputs);
    BenchUtil::printFigure(QStringLiteral("baseline curl"), curlSeconds, bytes);
    BenchUtil::printFigure(QStringLiteral("baseline sha256sum"), shaSeconds, bytes);
    BenchUtil::printFigure(QStringLiteral("baseline curl + sha256sum"), curlSeconds + shaSeconds, bytes);

    server.closeWriteChannel();
    server.waitForFinished(30000);
    return result == 0 ? 0 : 1;
}
