#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

class HttpsService;

// The development service's demo content: four servers with icons, populations, manifests and game files,
// a sign-in that takes any name with the password "moor", game tokens, and optionally a newer launcher.
namespace DemoContent {

struct Options
{
    // What the service answers to the launcher-version request.
    QString launcherVersion = QStringLiteral("2.4.2");
    // The zipped bundle served for launcherVersion; empty: none is served.
    QByteArray launcherBundleZip;
    // The executable served as each demo server's game program.
    QString gameProgram;
    // Wait before each game file, so that a patch shows its progress to a person.
    int fileDelayMs = 0;
};

struct GameFile
{
    QString target;
    int filetype = 1;
    QString platform;
    QString quality;
    QByteArray content;
    QByteArray urlPath; // where the service serves it
};

QStringList serverKeys();
// The files of a server's manifest, the game program included. Empty for an unknown key or an unreadable
// game program.
QList<GameFile> gameFiles(const QString& key, const Options& options);
// The version a server's manifest names.
QString manifestVersion(const QString& key);

// Adds every route to the service; false when the game program cannot be read.
bool addRoutes(HttpsService& service, const Options& options);

// The service's answer to a login request body: success for any name with the password "moor".
QJsonObject loginAnswer(const QByteArray& body);

} // namespace DemoContent
