/*
 * Declares the parsed manifest: a ParsedManifest holds the header fields and the ManifestFile
 * entries, each filled by fromJSONObject and filtered by its three predicates.
 */
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

// A game server's patch manifest.
namespace Manifest {

class ManifestFile
{
public:
    static ManifestFile fromJSONObject(const QJsonObject& object);

    bool required() const;
    bool platformMatches() const;
    bool qualityMatches(const QString& quality) const;

    QString filename;
    QString target;
    // 0 and 1 make a file required; 0 also gives the windows platform default.
    int filetype = 0;
    qint64 filesize = 0;
    QString platform;
    QString quality;
    bool compressed = false;
    QByteArray filehash;
};

class ParsedManifest
{
public:
    int schemaVersion = 1;
    QString version;
    QString blobBaseUrl;
    QString endpointType;
    QVector<ManifestFile> files;
};

ParsedManifest parse(const QJsonObject& root);

} // namespace Manifest
