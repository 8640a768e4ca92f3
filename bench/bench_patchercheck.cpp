// The manifest check over a server folder of required files, every one hashed in full, against
// `openssl dgst -sha256` over the same files. The two take turns, the first of each round alternating, so
// that a change in the machine's load reaches both alike.
// Usage: bench_patchercheck <server key> <hash list> [rounds]; XDG_DATA_HOME names the root folder's parent.
#include "benchutil.h"
#include "patcher.h"
#include "storageutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr int kDefaultRounds = 5;

// User and system time of this process (`who` RUSAGE_SELF) or of the children waited for so far.
double cpuSeconds(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds of one check, or a negative figure when it queued anything: every file is meant to match.
double launcherCheck(const QString& key, const QJsonObject& manifest)
{
    Patcher patcher(key, 0, nullptr);
    QElapsedTimer timer;
    timer.start();
    patcher.checkManifest(manifest);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return patcher.queuedFileCount() == 0 ? seconds : -1.0;
}

double opensslDigest(const QString& folder, const QStringList& names)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("openssl"),
                  QStringList{QStringLiteral("dgst"), QStringLiteral("-sha256")} + names);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return -1.0;
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <server key> <hash list> [rounds]\n", argv[0]);
        return 2;
    }
    const QString key = QString::fromLocal8Bit(argv[1]);
    const auto files = BenchUtil::readHashList(QString::fromLocal8Bit(argv[2]));
    const int rounds = argc > 3 ? qMax(1, QByteArray(argv[3]).toInt()) : kDefaultRounds;
    const QString folder = StorageUtil::getServerFolder(key);
    const qint64 bytes = BenchUtil::totalSize(files, folder);
    const QJsonObject manifest = BenchUtil::manifestOf(files, 1, QString());
    QStringList names;
    for (const auto& file : files)
        names.append(file.first);

    BenchUtil::Timings launcher, launcherCpu;
    BenchUtil::Timings baseline, baselineCpu;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool launcherTurn = (turn == 0) == (round % 2 == 0);
            const int who = launcherTurn ? RUSAGE_SELF : RUSAGE_CHILDREN;
            const double cpuBefore = cpuSeconds(who);
            const double seconds = launcherTurn ? launcherCheck(key, manifest) : opensslDigest(folder, names);
            if (seconds < 0) {
                std::fprintf(stderr, "%s failed\n", launcherTurn ? "the check" : "openssl dgst");
                return 1;
            }
            (launcherTurn ? launcher : baseline).add(seconds);
            (launcherTurn ? launcherCpu : baselineCpu).add(cpuSeconds(who) - cpuBefore);
        }
    }

    std::printf("%d rounds, %d cores\n", rounds, QThread::idealThreadCount());
    BenchUtil::printTimings(QStringLiteral("launcher check (%1 files)").arg(files.size()), launcher, bytes);
    BenchUtil::printTimings(QStringLiteral("baseline openssl dgst -sha256"), baseline, bytes);
    BenchUtil::printRatio(QStringLiteral("check"), baseline, launcher);
    // On a busy machine the wall times follow the share of the cores each side gets, not its work.
    std::printf("  CPU time (median): launcher %.2f s, baseline %.2f s\n", launcherCpu.median(),
                baselineCpu.median());
    std::printf("  launcher peak resident memory: %.1f MiB\n", BenchUtil::peakRssMiB());
    return 0;
}
