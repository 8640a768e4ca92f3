#pragma once

#include "httpsservice.h"

#include <QByteArray>
#include <QColor>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

class MainWindow;

// The launcher's long-lived objects as start-up makes them, minus the login dialog: the real workers on a
// network thread, the main window in this thread, and the connections of the start-up wiring that touch the
// window. Destroying it stops the thread first, as the launcher's shut-down does.
class LauncherUnderTest
{
public:
    LauncherUnderTest();
    ~LauncherUnderTest();

    MainWindow* window() const { return mainWindow.data(); }

    LauncherUnderTest(const LauncherUnderTest&) = delete;
    LauncherUnderTest& operator=(const LauncherUnderTest&) = delete;

private:
    QScopedPointer<MainWindow> mainWindow;
};

// What the local service offers the launcher: the server list, icons, manifests with their game files,
// populations, sign-ins and game tokens.
namespace ServiceContent {

HttpsService& service();

// Colours of the four icons every server gets: neutral, hover, clicked, disabled.
QList<QColor> iconColours();

// One element of the server list whose icons and manifest are served here.
QJsonObject server(const QString& key, int population = 4,
                   const QString& date = QStringLiteral("2021-03-05"));
void serveList(const QList<QJsonObject>& servers);

// One game file: its manifest entry and its bytes, served at the manifest's blob base.
struct GameFile
{
    QJsonObject entry;
    QByteArray content;
};
using GameFiles = QList<GameFile>;

// `statedSize` is what the manifest says of the size (the content's own size when negative).
GameFile file(const QString& target, const QByteArray& content, int filetype = 1, qint64 statedSize = -1);
// Returns the manifest it serves.
QJsonObject serveManifest(const QString& key, const GameFiles& files);

// A game program of the server that appends one line per start to recordPath(): the server key, its working
// folder, the graphics backend it inherited, its argument count and its arguments.
QByteArray gameScript(const QString& key);
QString recordPath();
QStringList recordedStarts();
// Info.plist naming the script, the script, and a file of the data folder (the working folder).
GameFiles gameFiles(const QString& key);
// Writes the files into the server's folder as a patch would.
void install(const QString& key, const GameFiles& files);

// Sign-ins succeed for the password "pw" and set a session cookie naming the account; tokens are
// "token-<account>", except for the accounts listed, whose token request fails with `reason`.
void serveAccounts(const QStringList& failingTokens = {}, const QString& reason = QString(),
                   int tokenDelayMs = 0);
void servePopulation(const QString& key, const QByteArray& body, int status = 200);

} // namespace ServiceContent
