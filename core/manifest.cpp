#include "manifest.h"

#include <QJsonArray>
#include <QJsonValue>

namespace Manifest {

ManifestFile ManifestFile::fromJSONObject(const QJsonObject& object)
{
    ManifestFile file;
    file.filename = object.value(QLatin1String("filename")).toString();
    file.filetype = object.value(QLatin1String("filetype")).toInt(0);
    file.filesize = object.value(QLatin1String("filesize")).toInt(0);
    file.filehash = QByteArray::fromHex(object.value(QLatin1String("filehash")).toString().toUtf8());
    file.target = object.value(QLatin1String("target")).toString();
    if (file.target.isEmpty())
        file.target = file.filename;
    if (file.filename.isEmpty())
        file.filename = file.target;
    // Game programs without a platform are the Windows build.
    file.platform = object.value(QLatin1String("platform"))
                        .toString(file.filetype == 0 ? QStringLiteral("windows") : QString());
    file.quality = object.value(QLatin1String("quality")).toString();
    file.compressed = object.value(QLatin1String("compressed")).toBool(false);
    return file;
}

bool ManifestFile::required() const
{
    return unsigned(filetype) <= 1;
}

bool ManifestFile::platformMatches() const
{
    return platform.isEmpty() || platform == QLatin1String("mac_x86_64");
}

bool ManifestFile::qualityMatches(const QString& wanted) const
{
    return quality.isEmpty() || quality == wanted;
}

ParsedManifest parse(const QJsonObject& root)
{
    ParsedManifest manifest;
    manifest.schemaVersion = root.value(QLatin1String("schemaVersion")).toInt(1);
    manifest.version = root.value(QLatin1String("version")).toString();
    manifest.blobBaseUrl = root.value(QLatin1String("blobBaseUrl")).toString();
    manifest.endpointType = root.value(QLatin1String("endpointType")).toString(QStringLiteral("github"));

    const QJsonArray files = root.value(QLatin1String("files")).toArray();
    manifest.files.reserve(files.size());
    for (const QJsonValue& entry : files) {
        if (entry.isObject())
            manifest.files.append(ManifestFile::fromJSONObject(entry.toObject()));
    }
    return manifest;
}

} // namespace Manifest
