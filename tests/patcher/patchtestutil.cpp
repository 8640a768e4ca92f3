/*
 * Helpers for the patcher tests: SHA-256 digests, builders for manifest entries and manifest
 * objects, file reads and writes, listings of the files below a folder, and a recursive chown to
 * the unprivileged account. Entries take their size and hash from the same content, so a test only
 * has to choose which bytes to put on disk.
 */
#include "patchtestutil.h"

#include "testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>

namespace PatchTestUtil {

QByteArray sha256(const QByteArray& data)
{
    // Returns the raw 32-byte digest, which is what Patcher stores and compares.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QString sha256Hex(const QByteArray& data)
{
    // The 64-character lowercase hex form that manifests carry.
    return QString::fromLatin1(sha256(data).toHex());
}

QJsonObject entry(const QString& target, const QByteArray& content, int filetype, const QString& quality)
{
    // The platform is fixed, so every entry is for the platform the tests expect unless a test
    // overwrites or removes the key.
    QJsonObject object{{QStringLiteral("target"), target},
                       {QStringLiteral("filetype"), filetype},
                       {QStringLiteral("filesize"), content.size()},
                       {QStringLiteral("filehash"), sha256Hex(content)},
                       {QStringLiteral("platform"), QStringLiteral("mac_x86_64")}};
    // Quality is left out entirely when empty, which lets tests tell an entry with no quality
    // apart from one with a quality.
    if (!quality.isEmpty())
        object.insert(QStringLiteral("quality"), quality);
    return object;
}

QJsonObject manifest(int schemaVersion, const QJsonArray& files, const QString& blobBaseUrl,
                     const QString& endpointType, const QString& version)
{
    QJsonObject object{{QStringLiteral("schemaVersion"), schemaVersion}, {QStringLiteral("files"), files}};
    // Each optional key is written only when non-empty, so tests can check the patcher's defaults
    // when it is absent.
    if (!blobBaseUrl.isEmpty())
        object.insert(QStringLiteral("blobBaseUrl"), blobBaseUrl);
    if (!endpointType.isEmpty())
        object.insert(QStringLiteral("endpointType"), endpointType);
    if (!version.isEmpty())
        object.insert(QStringLiteral("version"), version);
    return object;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    // The mkpath result is ignored; a folder that could not be made shows up as the open failure
    // below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning("cannot write %s", qPrintable(path));
        return false;
    }
    // A short write counts as failure.
    return file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

void resetRootFolder()
{
    QDir(TestEnv::rootFolder()).removeRecursively();
    QDir().mkpath(TestEnv::rootFolder());
}

QStringList filesBelow(const QString& folder)
{
    QStringList files;
    // Hidden and System entries are included, so dotfiles such as unfinished downloads and special
    // files are listed too; the result is sorted for stable comparisons.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

QStringList partialFilesBelow(const QString& folder)
{
    QStringList partial;
    for (const QString& file : filesBelow(folder)) {
        // Only the name is checked for the prefix, not the folder, so partial files at any depth
        // count.
        if (QFileInfo(file).fileName().startsWith(QLatin1String(".bmpatch-")))
            partial.append(file);
    }
    return partial;
}

bool giveToOrdinaryUser(const QString& folder)
{
    // The folder itself comes first, then everything below it, hidden entries included.
    QStringList paths{folder};
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    for (const QString& path : qAsConst(paths)) {
        // Sets both owner and group to kOrdinaryId and stops at the first path it cannot change,
        // which needs root.
        if (::chown(QFile::encodeName(path).constData(), kOrdinaryId, kOrdinaryId) != 0)
            return false;
    }
    return true;
}

} // namespace PatchTestUtil
