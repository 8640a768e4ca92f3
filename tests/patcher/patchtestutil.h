#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Manifests, files and folders for the patcher's tests.
namespace PatchTestUtil {

QByteArray sha256(const QByteArray& data);
QString sha256Hex(const QByteArray& data);

// One manifest entry for this platform whose hash is that of `content`.
QJsonObject entry(const QString& target, const QByteArray& content, int filetype = 1,
                  const QString& quality = QString());
QJsonObject manifest(int schemaVersion, const QJsonArray& files, const QString& blobBaseUrl = QString(),
                     const QString& endpointType = QString(), const QString& version = QString());

// Writes a file, making its folders; false (and a test failure message) when it cannot.
bool writeFile(const QString& path, const QByteArray& content);
QByteArray readFile(const QString& path);

// The launcher's root folder made empty and present.
void resetRootFolder();
// Every file below `folder`, hidden ones included, as paths relative to it.
QStringList filesBelow(const QString& folder);
// Leftover files of unfinished downloads below `folder`.
QStringList partialFilesBelow(const QString& folder);

// The account "nobody": root ignores file modes and process limits, an ordinary account meets them.
constexpr int kOrdinaryId = 65534;
// Gives the ordinary account `folder` and everything below it; false when that fails.
bool giveToOrdinaryUser(const QString& folder);

} // namespace PatchTestUtil
