// The manifest check over a server folder of required files, every one hashed in full.
// Usage: bench_patchercheck <server key> <hash list>; XDG_DATA_HOME names the root folder's parent.
#include "benchutil.h"
#include "patcher.h"
#include "storageutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <server key> <hash list>\n", argv[0]);
        return 2;
    }
    const QString key = QString::fromLocal8Bit(argv[1]);
    const auto files = BenchUtil::readHashList(QString::fromLocal8Bit(argv[2]));
    const qint64 bytes = BenchUtil::totalSize(files, StorageUtil::getServerFolder(key));
    const QJsonObject manifest = BenchUtil::manifestOf(files, 1, QString());

    Patcher patcher(key, 0, nullptr);
    QElapsedTimer timer;
    timer.start();
    patcher.checkManifest(manifest);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    BenchUtil::printFigure(QStringLiteral("launcher check (%1 files)").arg(files.size()), seconds, bytes);
    std::printf("  files queued: %d (0 expected: every file matched)\n", patcher.queuedFileCount());
    std::printf("  launcher peak resident memory: %.1f MiB\n", BenchUtil::peakRssMiB());
    return patcher.queuedFileCount() == 0 ? 0 : 1;
}
