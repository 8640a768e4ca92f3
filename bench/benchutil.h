#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QVector>

// What the benchmarks share: the hash lists the scripts make, the manifests built from them, figures.
namespace BenchUtil {

// Lines of `openssl dgst -sha256 -r` ("<hex> *<file>") or of `sha256sum` ("<hex>  <file>"): file and hex.
QList<QPair<QString, QString>> readHashList(const QString& path);
// A manifest of required files for this platform, one per listed file, with the listed hashes.
QJsonObject manifestOf(const QList<QPair<QString, QString>>& files, int schemaVersion,
                       const QString& blobBaseUrl);
qint64 totalSize(const QList<QPair<QString, QString>>& files, const QString& folder);
// Peak resident memory of this process in MiB.
double peakRssMiB();
void printFigure(const QString& name, double seconds, qint64 bytes);

// The times of repeated runs of one contender.
class Timings
{
public:
    void add(double seconds) { runs.append(seconds); }
    double minimum() const;
    double median() const;

private:
    QVector<double> runs;
};

// One line with the minimum and the median and their rates.
void printTimings(const QString& name, const Timings& timings, qint64 bytes);
// The launcher's time against the baseline's from the same runs, by median and by minimum.
void printRatio(const QString& row, const Timings& baseline, const Timings& launcher);

} // namespace BenchUtil
