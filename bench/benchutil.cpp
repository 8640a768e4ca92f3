/*
 * Supports the benchmarks. readHashList parses checksum listings into (file name, hex digest)
 * pairs, and manifestOf and totalSize turn those same pairs into a JSON manifest and a byte count
 * under a folder. Timings collects the seconds of repeated runs, and printTimings and printRatio
 * read its minimum and median. Every printer flushes stdout, so each line appears as soon as its
 * run ends.
 */
#include "benchutil.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace BenchUtil {

QList<QPair<QString, QString>> readHashList(const QString& path)
{
    QList<QPair<QString, QString>> files;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return files;
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const int space = line.indexOf(QLatin1Char(' '));
        // Only a line whose first space sits at index 64, right after a SHA-256 hex digest, is
        // kept, and blank or other lines are skipped. With sha256sum's two spaces, mid(65) gives "
        // foo.bin", which trimmed() turns into "foo.bin".
        if (space != 64)
            continue;
        QString name = line.mid(space + 1).trimmed();
        // A leading '*', as in "<hex> *foo.bin", is dropped so that both listing formats give the
        // same name.
        if (name.startsWith(QLatin1Char('*')))
            name.remove(0, 1);
        files.append({name, line.left(64)});
    }
    return files;
}

QJsonObject manifestOf(const QList<QPair<QString, QString>>& files, int schemaVersion,
                       const QString& blobBaseUrl)
{
    QJsonArray entries;
    for (const auto& file : files) {
        entries.append(QJsonObject{{QStringLiteral("target"), file.first},
                                   {QStringLiteral("filetype"), 1},
                                   {QStringLiteral("filehash"), file.second},
                                   {QStringLiteral("platform"), QStringLiteral("mac_x86_64")}});
    }
    return QJsonObject{{QStringLiteral("schemaVersion"), schemaVersion},
                       {QStringLiteral("blobBaseUrl"), blobBaseUrl},
                       {QStringLiteral("version"), QStringLiteral("bench")},
                       {QStringLiteral("files"), entries}};
}

qint64 totalSize(const QList<QPair<QString, QString>>& files, const QString& folder)
{
    qint64 total = 0;
    // A listed file that is missing under the folder adds 0, since QFileInfo reports a size of 0
    // for it.
    for (const auto& file : files)
        total += QFileInfo(folder + QLatin1Char('/') + file.first).size();
    return total;
}

double peakRssMiB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Dividing by 1024 reads ru_maxrss as kibibytes.
    return double(usage.ru_maxrss) / 1024.0;
}

void printFigure(const QString& name, double seconds, qint64 bytes)
{
    // The rate uses decimal megabytes while the size is in binary GiB: 2e9 bytes in 4 s prints
    // 500.0 MB/s and 1.86 GiB. Zero seconds prints a rate of 0.
    std::printf("%-44s %8.2f s %9.1f MB/s  (%.2f GiB)\n", qPrintable(name), seconds,
                seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0,
                double(bytes) / (1024.0 * 1024.0 * 1024.0));
    std::fflush(stdout);
}

double Timings::minimum() const
{
    return runs.isEmpty() ? 0.0 : *std::min_element(runs.begin(), runs.end());
}

double Timings::median() const
{
    if (runs.isEmpty())
        return 0.0;
    QVector<double> sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    const int middle = sorted.size() / 2;
    // Sorted [1,2,3,4] has middle 2 and an even size, giving (2+3)/2 = 2.5. Sorted [1,2,3] gives
    // the middle element, 2.
    return sorted.size() % 2 ? sorted.at(middle) : (sorted.at(middle - 1) + sorted.at(middle)) / 2.0;
}

void printTimings(const QString& name, const Timings& timings, qint64 bytes)
{
    const auto rate = [bytes](double seconds) { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0; };
    std::printf("%-44s min %7.3f s %8.1f MB/s   median %7.3f s %8.1f MB/s  (%.2f GiB)\n", qPrintable(name),
                timings.minimum(), rate(timings.minimum()), timings.median(), rate(timings.median()),
                double(bytes) / (1024.0 * 1024.0 * 1024.0));
    std::fflush(stdout);
}

void printRatio(const QString& row, const Timings& baseline, const Timings& launcher)
{
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    // A baseline median of 2.0 s and a launcher median of 1.0 s give 0.500 and "2.00 times as
    // fast". A zero baseline makes both figures 0.
    const double median = ratio(launcher.median(), baseline.median());
    std::printf("%s: launcher time / baseline time: median %.3f (%.2f times as fast), minimum %.3f\n",
                qPrintable(row), median, ratio(1.0, median), ratio(launcher.minimum(), baseline.minimum()));
    std::fflush(stdout);
}

} // namespace BenchUtil
