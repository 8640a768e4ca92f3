#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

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

} // namespace BenchUtil
