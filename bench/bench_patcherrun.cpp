// Patch runs from the local HTTPS service on 127.0.0.1 against a baseline fetching the same files from the
// same service, interleaved and repeated. The service runs in a child process, and each launcher run in a
// fresh one, so the peak memory figure is that of the launcher's run alone.
//
// Usage: bench_patcherrun <label> <hash list> <source folder> <work folder> <baseline> <delay ms> <runs>
//   baseline "pipeline": one curl fetches every file over one connection into a sink that hashes, writes and
//                        fsyncs each file as it arrives (one pass per file);
//   baseline "curlsync": curl writes each file, then sync flushes them.
// The other modes are the children:
//   bench_patcherrun --serve <hash list> <source folder> <pem folder> <delay ms>
//   bench_patcherrun --launcher <hash list> <blob base url>
//   bench_patcherrun --sink <hash list> <source folder> <output folder>
#include "benchutil.h"
#include "httpsservice.h"
#include "patcher.h"
#include "serviceurls.h"
#include "sha256.h"
#include "storageutil.h"
#include "testca.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using HashList = QList<QPair<QString, QString>>;

int serve(const QString& hashList, const QString& source, const QString& pemFolder, int delayMs)
{
    TestCa::setPemFolder(pemFolder);
    HttpsService service;
    if (!service.start())
        return 1;
    for (const auto& file : BenchUtil::readHashList(hashList)) {
        Route route;
        route.bodyFile = source + QLatin1Char('/') + file.first;
        route.delayMs = delayMs;
        service.route("GET", "/blobs/" + file.second.toLatin1(), route);
    }
    std::printf("READY %u %s\n", unsigned(service.port()), qPrintable(HttpsService::caCertificatePath()));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line); // until the parent closes the pipe
    service.stop();
    return 0;
}

// One run as the launcher makes it: the patcher on a network thread of its own, a check (every file missing),
// then the run. Prints "RESULT <seconds> <peak MiB> <0 for patchDone, else 10 + code>".
int launcher(QCoreApplication& app, const QString& hashList, const QString& base)
{
    ServiceUrls::installTrustedRoots();
    QDir().mkpath(StorageUtil::getRootFolder());
    QThread network;
    network.start(QThread::InheritPriority);
    auto* patcher = new Patcher(QStringLiteral("benchsrv"), 0, nullptr);
    patcher->moveToThread(&network);
    QObject::connect(&network, &QThread::finished, patcher, &QObject::deleteLater);
    const QJsonObject manifest = BenchUtil::manifestOf(BenchUtil::readHashList(hashList), 2, base);
    QMetaObject::invokeMethod(
        patcher, [patcher, manifest] { patcher->checkManifest(manifest); }, Qt::BlockingQueuedConnection);

    int result = -1;
    QElapsedTimer timer;
    QObject::connect(patcher, &Patcher::patchDone, &app, [&] {
        result = 0;
        app.quit();
    });
    QObject::connect(patcher, &Patcher::patchError, &app, [&](int, int code) {
        result = 10 + code;
        app.quit();
    });
    timer.start();
    QMetaObject::invokeMethod(patcher, &Patcher::patch, Qt::QueuedConnection);
    app.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    network.quit();
    network.wait();
    std::printf("RESULT %.6f %.1f %d\n", seconds, BenchUtil::peakRssMiB(), result);
    return result == 0 ? 0 : 1;
}

// Splits curl's output, the listed files one after another, by the sizes of the source files.
int sink(const QString& hashList, const QString& source, const QString& out)
{
    constexpr qint64 kChunk = 256 << 10;
    QByteArray buffer(int(kChunk), Qt::Uninitialized);
    Sha256 hash;
    for (const auto& file : BenchUtil::readHashList(hashList)) {
        qint64 left = QFileInfo(source + QLatin1Char('/') + file.first).size();
        const QByteArray path = QFile::encodeName(out + QLatin1Char('/') + file.first);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return 1;
        while (left > 0) {
            const ssize_t n = ::read(0, buffer.data(), size_t(std::min(left, kChunk)));
            if (n <= 0)
                return 1;
            hash.addData(buffer.constData(), n);
            if (::write(fd, buffer.constData(), size_t(n)) != n)
                return 1;
            left -= n;
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0)
            return 1;
        if (hash.result().toHex() != file.second.toLatin1())
            return 1;
    }
    return 0;
}

struct Service
{
    QProcess process;
    QString caPath;
    QString base;
};

bool startService(Service& service, const QStringList& arguments)
{
    service.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.process.start(QCoreApplication::applicationFilePath(), arguments);
    if (!service.process.waitForReadyRead(30000))
        return false;
    const QStringList ready = QString::fromUtf8(service.process.readLine()).trimmed().split(QLatin1Char(' '));
    if (ready.size() != 3 || ready.at(0) != QLatin1String("READY"))
        return false;
    service.caPath = ready.at(2);
    service.base = QStringLiteral("https://127.0.0.1:%1/blobs/").arg(ready.at(1));
    return true;
}

// Removes a run's files and waits until the file system has settled, so that the next run, of either side,
// does not pay for this one's deletions (the disk may be mounted with online discard).
void removeAndSettle(const QString& folder)
{
    QDir(folder).removeRecursively();
    const int fd = ::open(QFile::encodeName(QFileInfo(folder).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

struct Sample
{
    double seconds = 0;
    double cpuSeconds = 0; // user and system time of every process of the side but the service
    double peakMiB = 0;
    bool ok = false;
};

// CPU time of the children waited for so far.
double childrenCpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Sample runLauncher(const QString& hashList, const Service& service, const QString& home)
{
    removeAndSettle(home);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), service.caPath);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--launcher"), hashList, service.base});
    Sample sample;
    const double cpuBefore = childrenCpuSeconds();
    if (!process.waitForFinished(-1))
        return sample;
    sample.cpuSeconds = childrenCpuSeconds() - cpuBefore;
    const QStringList fields = QString::fromUtf8(process.readAllStandardOutput())
                                   .section(QStringLiteral("RESULT "), 1)
                                   .trimmed()
                                   .split(QLatin1Char(' '));
    if (fields.size() == 3) {
        sample.seconds = fields.at(0).toDouble();
        sample.peakMiB = fields.at(1).toDouble();
        sample.ok = fields.at(2) == QLatin1String("0") && process.exitCode() == 0;
    }
    removeAndSettle(home);
    return sample;
}

Sample runBaseline(const QString& mode, const QString& hashList, const HashList& files, const QString& source,
                   const Service& service, const QString& out)
{
    removeAndSettle(out);
    QDir().mkpath(out);
    const QString configPath = out + QStringLiteral(".curl.conf");
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly | QIODevice::Text))
        return Sample();
    QTextStream stream(&config);
    QStringList outputs;
    for (const auto& file : files) {
        stream << "url = \"" << service.base << file.second << "\"\n";
        outputs << out + QLatin1Char('/') + file.first;
        if (mode == QLatin1String("curlsync"))
            stream << "output = \"" << outputs.last() << "\"\n";
    }
    stream.flush();
    config.close();
    const QStringList curlArgs{QStringLiteral("--silent"), QStringLiteral("--fail"),
                               QStringLiteral("--cacert"), service.caPath,
                               QStringLiteral("--config"), configPath};

    Sample sample;
    const double cpuBefore = childrenCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (mode == QLatin1String("pipeline")) {
        QProcess sinkProcess;
        curl.setStandardOutputProcess(&sinkProcess);
        sinkProcess.setProcessChannelMode(QProcess::ForwardedChannels);
        sinkProcess.start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--sink"), hashList, source, out});
        curl.start(QStringLiteral("curl"), curlArgs);
        sample.ok = curl.waitForFinished(-1) && curl.exitCode() == 0 && sinkProcess.waitForFinished(-1) &&
                    sinkProcess.exitCode() == 0;
    } else {
        curl.start(QStringLiteral("curl"), curlArgs);
        sample.ok = curl.waitForFinished(-1) && curl.exitCode() == 0;
        QProcess sync;
        sync.start(QStringLiteral("sync"), outputs);
        sample.ok = sync.waitForFinished(-1) && sync.exitCode() == 0 && sample.ok;
    }
    sample.seconds = double(timer.nsecsElapsed()) / 1e9;
    sample.cpuSeconds = childrenCpuSeconds() - cpuBefore;
    QFile::remove(configPath);
    removeAndSettle(out);
    return sample;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? 0 : (n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2);
}

double minimum(const QVector<double>& values)
{
    return values.isEmpty() ? 0 : *std::min_element(values.begin(), values.end());
}

void printRow(const QString& name, const QVector<double>& seconds, qint64 bytes)
{
    QString runs;
    for (const double s : seconds)
        runs += QString::asprintf(" %.2f", s);
    BenchUtil::printFigure(name + QStringLiteral(" min"), minimum(seconds), bytes);
    BenchUtil::printFigure(name + QStringLiteral(" median"), median(seconds), bytes);
    std::printf("  runs (s):%s\n", qPrintable(runs));
}

int compare(const QStringList& args)
{
    const QString label = args.at(1), hashList = args.at(2), source = args.at(3), work = args.at(4),
                  mode = args.at(5);
    const int delayMs = args.at(6).toInt(), runs = std::max(1, args.at(7).toInt());
    const HashList files = BenchUtil::readHashList(hashList);
    const qint64 bytes = BenchUtil::totalSize(files, source);

    QDir().mkpath(work);
    Service service;
    if (!startService(service,
                      {QStringLiteral("--serve"), hashList, source, work, QString::number(delayMs)})) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }

    // The launcher hashes every byte once on one core, the curl-then-sync baseline not at all: this is the
    // floor of a launcher run where the hash is slower than the disk and the network.
    QElapsedTimer hashTimer;
    hashTimer.start();
    for (const auto& file : files)
        Sha256::ofFile(source + QLatin1Char('/') + file.first);
    const double hashSeconds = double(hashTimer.nsecsElapsed()) / 1e9;

    QVector<double> launcherSeconds, baselineSeconds, launcherCpu, baselineCpu, peaks;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        // The order alternates, so that neither side always meets a cooler cache or a busier disk.
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (run % 2 == 0)) {
                const Sample s = runLauncher(hashList, service, work + QStringLiteral("/home"));
                ok = ok && s.ok;
                launcherSeconds << s.seconds;
                launcherCpu << s.cpuSeconds;
                peaks << s.peakMiB;
            } else {
                const Sample s =
                    runBaseline(mode, hashList, files, source, service, work + QStringLiteral("/out"));
                ok = ok && s.ok;
                baselineSeconds << s.seconds;
                baselineCpu << s.cpuSeconds;
            }
        }
    }
    service.process.closeWriteChannel();
    service.process.waitForFinished(30000);

    const QString baselineName = mode == QLatin1String("pipeline")
                                     ? QStringLiteral("baseline curl -> hash+write+fsync")
                                     : QStringLiteral("baseline curl, then sync");
    std::printf("-- %s, %d interleaved runs%s\n", qPrintable(label), runs,
                delayMs ? qPrintable(QStringLiteral(", each answer after %1 ms").arg(delayMs)) : "");
    printRow(QStringLiteral("launcher patch"), launcherSeconds, bytes);
    printRow(baselineName, baselineSeconds, bytes);
    std::printf("  launcher time / baseline: %.2f (medians), %.2f (minimums)\n",
                median(launcherSeconds) / median(baselineSeconds),
                minimum(launcherSeconds) / minimum(baselineSeconds));
    BenchUtil::printFigure(QStringLiteral("SHA-256 of the files alone, one core"), hashSeconds, bytes);
    std::printf("  CPU time (median): launcher %.2f s, baseline %.2f s (the service not counted)\n",
                median(launcherCpu), median(baselineCpu));
    std::printf("  launcher peak resident memory: %.1f MiB (median), %.1f MiB (max)\n", median(peaks),
                peaks.isEmpty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end()));
    std::printf("  every run %s\n", ok ? "succeeded and verified its files" : "did NOT succeed");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // As the launcher's entry point does, before the application object.
    if (argc > 1 && qstrcmp(argv[1], "--launcher") == 0)
        qputenv("QT_NO_THREADED_GLIB", "1");
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 6 && args.at(1) == QLatin1String("--serve"))
        return serve(args.at(2), args.at(3), args.at(4), args.at(5).toInt());
    if (args.size() == 4 && args.at(1) == QLatin1String("--launcher"))
        return launcher(app, args.at(2), args.at(3));
    if (args.size() == 5 && args.at(1) == QLatin1String("--sink"))
        return sink(args.at(2), args.at(3), args.at(4));
    if (args.size() == 8)
        return compare(args);
    std::fprintf(stderr,
                 "usage: %s <label> <hash list> <source folder> <work folder> pipeline|curlsync <delay ms> "
                 "<runs>\n",
                 argv[0]);
    return 2;
}
