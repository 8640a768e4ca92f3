/*
 * Reads a patch manifest from a JSON object into ParsedManifest and its ManifestFile entries, and
 * answers which entries a client takes. parse() reads the header fields with their defaults, then
 * passes each object in "files" to ManifestFile::fromJSONObject and skips entries that are not
 * objects. fromJSONObject fills gaps: a missing target or filename takes the other's value, and a
 * file of filetype 0 without a platform counts as windows. Sizes go through byteCount, so sizes
 * past the int range are kept. required(), platformMatches() and qualityMatches() are the filters
 * over those fields.
 */
#include "manifest.h"

#include <QJsonArray>
#include <QJsonValue>
#include <cmath>

namespace Manifest {

namespace {

// Game files reach several GiB, beyond what toInt() reads; the other rules of toInt(0) stay: only an integral
// number counts, anything else is 0.
qint64 byteCount(const QJsonValue& value)
{
    // Strings, booleans, arrays and null all give 0, as toInt(0) would.
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // Every integral double below 2^63 in magnitude converts exactly.
    constexpr double kLimit = 9223372036854775808.0;
    // The negated range test also turns NaN away, since every comparison with NaN is false; 1.5
    // fails the trunc check and gives 0, while 5e9 passes and gives 5000000000.
    if (!(number > -kLimit && number < kLimit) || std::trunc(number) != number)
        return 0;
    return qint64(number);
}

} // namespace

ManifestFile ManifestFile::fromJSONObject(const QJsonObject& object)
{
    ManifestFile file;
    file.filename = object.value(QLatin1String("filename")).toString();
    file.filetype = object.value(QLatin1String("filetype")).toInt(0);
    file.filesize = byteCount(object.value(QLatin1String("filesize")));
    // A missing hash gives an empty array; fromHex skips characters that are not hex digits.
    file.filehash = QByteArray::fromHex(object.value(QLatin1String("filehash")).toString().toUtf8());
    file.target = object.value(QLatin1String("target")).toString();
    // When both names are missing, both stay empty.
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
    // The unsigned cast turns negative filetypes into large values, so only 0 and 1 are required.
    return unsigned(filetype) <= 1;
}

bool ManifestFile::platformMatches() const
{
    // An empty platform matches every client; otherwise only "mac_x86_64" matches.
    return platform.isEmpty() || platform == QLatin1String("mac_x86_64");
}

bool ManifestFile::qualityMatches(const QString& wanted) const
{
    return quality.isEmpty() || quality == wanted;
}

ParsedManifest parse(const QJsonObject& root)
{
    ParsedManifest manifest;
    // Defaults to 1 when the key is absent or not a number.
    manifest.schemaVersion = root.value(QLatin1String("schemaVersion")).toInt(1);
    manifest.version = root.value(QLatin1String("version")).toString();
    manifest.blobBaseUrl = root.value(QLatin1String("blobBaseUrl")).toString();
    manifest.endpointType = root.value(QLatin1String("endpointType")).toString(QStringLiteral("github"));

    const QJsonArray files = root.value(QLatin1String("files")).toArray();
    // Can reserve more than is used when entries are skipped.
    manifest.files.reserve(files.size());
    for (const QJsonValue& entry : files) {
        if (entry.isObject())
            manifest.files.append(ManifestFile::fromJSONObject(entry.toObject()));
    }
    return manifest;
}

} // namespace Manifest
