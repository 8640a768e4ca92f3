// The clean-up of unfinished files that every check and every patch runs over the whole server folder, on a
// tree of folders one inside the other against the same number of folders side by side. The two take turns,
// the first of each round alternating. Each check gets a manifest without files, so the clean-up is all it
// does.
// Usage: bench_cleanup <server key> [rounds] [folder counts...]; XDG_DATA_HOME names the root folder's
// parent.
#include "benchutil.h"
#include "patcher.h"
#include "storageutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kDefaultRounds = 3;

// `count` folders below `top`: each inside the one before when `deep`, else all in `top`. A deep chain is
// longer than any path the system takes, so it is made one level at a time.
bool makeTree(const QString& top, int count, bool deep)
{
    if (!QDir().mkpath(top))
        return false;
    int fd = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < count; ++i) {
        const QByteArray name = deep ? QByteArray("d") : "d" + QByteArray::number(i);
        if (::mkdirat(fd, name.constData(), 0755) != 0) {
            ::close(fd);
            return false;
        }
        if (deep) {
            const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
    }
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

double cleanup(const QString& key, const QJsonObject& manifest)
{
    Patcher patcher(key, 0, nullptr);
    QElapsedTimer timer;
    timer.start();
    patcher.checkManifest(manifest);
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <server key> [rounds] [folder counts...]\n", argv[0]);
        return 2;
    }
    const QString key = QString::fromLocal8Bit(argv[1]);
    const int rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : kDefaultRounds;
    QList<int> counts;
    for (int i = 3; i < argc; ++i)
        counts.append(qMax(1, QByteArray(argv[i]).toInt()));
    if (counts.isEmpty())
        counts = {1000, 2000, 4000};
    const QString folder = StorageUtil::getServerFolder(key);
    const QJsonObject manifest{{QStringLiteral("schemaVersion"), 2}, {QStringLiteral("files"), QJsonArray()}};

    std::printf("%d rounds; each figure is one check's clean-up of the whole server folder\n", rounds);
    for (const int count : qAsConst(counts)) {
        BenchUtil::Timings deep, wide;
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool deepTurn = (turn == 0) == (round % 2 == 0);
                if (!makeTree(folder, count, deepTurn)) {
                    std::fprintf(stderr, "cannot make the folders\n");
                    return 1;
                }
                (deepTurn ? deep : wide).add(cleanup(key, manifest));
                // Only rm walks a tree deeper than a path may be long.
                if (QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), folder}) != 0)
                    return 1;
            }
        }
        std::printf("%5d folders one inside the other        min %7.3f s   median %7.3f s\n", count,
                    deep.minimum(), deep.median());
        std::printf("%5d folders side by side               min %7.3f s   median %7.3f s\n", count,
                    wide.minimum(), wide.median());
        std::printf("      deep / side by side (medians): %.2f\n",
                    wide.median() > 0 ? deep.median() / wide.median() : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
