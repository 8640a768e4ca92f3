/*
 * Builds the launcher's objects for window tests and stocks a local HTTPS service with what the
 * launcher fetches. LauncherUnderTest starts the network fixture, creates the three global workers
 * and the main window, and connects signals between them. Its destructor quits and joins the
 * network thread before freeing the workers and the window, and stops the fixture last.
 * ServiceContent registers routes on TestService::instance(): server-list elements point at four
 * shared icon URLs and at /manifests/<key>.json, which serveManifest fills with blobs named by
 * file hash, and the served game program writes each start to a record file that tests read back.
 */
#include "mainwindowfixture.h"

#include "globals.h"
#include "loginworker.h"
#include "mainwindow.h"
#include "networkfixture.h"
#include "patchtestutil.h"
#include "populationworker.h"
#include "serverlistworker.h"
#include "storageutil.h"
#include "testenv.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QThread>

using LauncherGlobals::LOGIN_WORKER;
using LauncherGlobals::POP_WORKER;
using LauncherGlobals::SERVER_LIST_WORKER;

LauncherUnderTest::LauncherUnderTest()
{
    NetworkFixture::start();
    // The workers have no parent; the global pointers own them until the destructor resets them.
    LOGIN_WORKER.reset(new LoginWorker(nullptr));
    SERVER_LIST_WORKER.reset(new ServerListWorker(nullptr));
    POP_WORKER.reset(new PopulationWorker(nullptr));
    mainWindow.reset(new MainWindow(nullptr));
    MainWindow* w = mainWindow.data();

    // The start-up wiring's connections that reach the window, in its order (those of the login dialog
    // are left to the tests, which stand in for it).
    QObject::connect(w, &MainWindow::requestToken, LOGIN_WORKER.data(), &LoginWorker::requestToken);
    QObject::connect(LOGIN_WORKER.data(), &LoginWorker::tokenResponse, w, &MainWindow::tokenResponse);
    QObject::connect(LOGIN_WORKER.data(), &LoginWorker::loginResponse, w, &MainWindow::loginResponse);
    QObject::connect(w, &MainWindow::requestSwitchUser, LOGIN_WORKER.data(), &LoginWorker::switchUser);
    QObject::connect(w, &MainWindow::requestFetchServers, SERVER_LIST_WORKER.data(),
                     &ServerListWorker::fetchServers);
    QObject::connect(SERVER_LIST_WORKER.data(), &ServerListWorker::createWidget, w,
                     &MainWindow::createServerWidget);
    QObject::connect(SERVER_LIST_WORKER.data(), &ServerListWorker::enableServer, w,
                     &MainWindow::enableServer);
    QObject::connect(SERVER_LIST_WORKER.data(), &ServerListWorker::fetchFailed, w,
                     &MainWindow::onFetchFailed);
    QObject::connect(w, &MainWindow::requestGameserver, SERVER_LIST_WORKER.data(), &ServerListWorker::patch);
    QObject::connect(SERVER_LIST_WORKER.data(), &ServerListWorker::patchError, w, &MainWindow::onPatchFailed);
    QObject::connect(w, &MainWindow::checkForUpdates, SERVER_LIST_WORKER.data(),
                     &ServerListWorker::checkForUpdates);
    QObject::connect(w, &MainWindow::requestPop, POP_WORKER.data(), &PopulationWorker::setGameserver);
    QObject::connect(POP_WORKER.data(), &PopulationWorker::updatePopulation, w, &MainWindow::updatePop);
    QObject::connect(SERVER_LIST_WORKER.data(), &ServerListWorker::patchDone, w, &MainWindow::onPatchSuccess);
}

LauncherUnderTest::~LauncherUnderTest()
{
    // The thread is stopped and joined first, so nothing running on it can still reach the workers
    // or the window while they are destroyed below.
    LauncherGlobals::NETWORK_THREAD->quit();
    LauncherGlobals::NETWORK_THREAD->wait();
    LOGIN_WORKER.reset();
    SERVER_LIST_WORKER.reset();
    POP_WORKER.reset();
    mainWindow.reset();
    // Stopped last, the reverse of the constructor, which starts the fixture before anything else.
    NetworkFixture::stop();
}

namespace ServiceContent {

namespace {

constexpr QSize kIconSize(104, 96);
// The same order as the icon members in server() and as iconColours(): index 1 is "hover", served
// as /icons/hover.png and filled with (30, 200, 30).
const QStringList kIconNames{QStringLiteral("neutral"), QStringLiteral("hover"), QStringLiteral("clicked"),
                             QStringLiteral("disabled")};

// Encodes a 104×96 image filled with one colour as PNG bytes in memory, so each icon state can be
// told apart by colour alone.
QByteArray png(const QColor& colour)
{
    QImage image(kIconSize, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

HttpsService& service()
{
    return TestService::instance();
}

QList<QColor> iconColours()
{
    return {QColor(200, 30, 30), QColor(30, 200, 30), QColor(30, 30, 200), QColor(180, 0, 180)};
}

QJsonObject server(const QString& key, int population, const QString& date)
{
    // For key "Alpha" this gives id "Alpha-id", endpoint "Alpha.game.example:7777" and a manifest
    // at the service's /manifests/Alpha.json.
    QJsonObject element{{QStringLiteral("id"), key + QStringLiteral("-id")},
                        {QStringLiteral("name"), key},
                        {QStringLiteral("gameEndpoint"), key + QStringLiteral(".game.example:7777")},
                        {QStringLiteral("date"), date},
                        {QStringLiteral("status"), QStringLiteral("UP")},
                        {QStringLiteral("population"), population},
                        {QStringLiteral("manifestUrl"),
                         service().url(QStringLiteral("/manifests/%1.json").arg(key)).toString()}};
    const QStringList members{QStringLiteral("neutralIcon"), QStringLiteral("hoverIcon"),
                              QStringLiteral("clickedIcon"), QStringLiteral("disabledIcon")};
    // Every server gets the same four icon URLs, so the icon routes serveList adds serve all
    // servers alike.
    for (int i = 0; i < members.size(); ++i)
        element.insert(members.at(i),
                       service().url(QStringLiteral("/icons/%1.png").arg(kIconNames.at(i))).toString());
    return element;
}

void serveList(const QList<QJsonObject>& servers)
{
    QJsonArray list;
    for (const QJsonObject& element : servers) {
        list.append(element);
        // The key is the element's "name", percent-encoded in the path, so "My Server" gives
        // /api/v2/client/My%20Server/current.
        const QString key = element.value(QStringLiteral("name")).toString();
        // Update checks keep the manifest URL of the list.
        service().route("GET", "/api/v2/client/" + QUrl::toPercentEncoding(key) + "/current",
                        Route::json("{}"));
    }
    const QList<QColor> colours = iconColours();
    for (int i = 0; i < kIconNames.size(); ++i) {
        Route icon;
        icon.headers = {{"Content-Type", "image/png"}};
        icon.body = png(colours.at(i));
        service().route("GET", "/icons/" + kIconNames.at(i).toUtf8() + ".png", icon);
    }
    // The whole list is served as one JSON array, in the order given.
    service().route("GET", "/api/v2/launcher/games", Route::json(QJsonDocument(list).toJson()));
}

GameFile file(const QString& target, const QByteArray& content, int filetype, qint64 statedSize)
{
    QJsonObject entry = PatchTestUtil::entry(target, content, filetype);
    // JSON numbers are doubles, so the stated size is inserted as one. A negative value leaves the
    // entry as PatchTestUtil::entry made it.
    if (statedSize >= 0)
        entry.insert(QStringLiteral("filesize"), double(statedSize));
    return {entry, content};
}

QJsonObject serveManifest(const QString& key, const GameFiles& files)
{
    QJsonArray listed;
    for (const GameFile& file : files) {
        Route blob;
        blob.body = file.content;
        // Each blob is served under its entry's filehash beneath /blobs/, the base URL the
        // manifest names, so files with equal hashes share one route.
        service().route("GET", "/blobs/" + file.entry.value(QStringLiteral("filehash")).toString().toLatin1(),
                        blob);
        listed.append(file.entry);
    }
    const QJsonObject manifest = PatchTestUtil::manifest(
        2, listed, service().url(QStringLiteral("/blobs/")).toString(), QString(), QStringLiteral("1.0"));
    service().route("GET", "/manifests/" + key.toUtf8() + ".json",
                    Route::json(QJsonDocument(manifest).toJson()));
    return manifest;
}

QString recordPath()
{
    return TestEnv::home() + QStringLiteral("/starts.txt");
}

// For key "Alpha", started in /srv/alpha with the arguments "-x y" and no backend set, the script
// appends "Alpha|/srv/alpha||2|-x y". pwd -P gives the folder with links resolved.
QByteArray gameScript(const QString& key)
{
    return "#!/bin/sh\n"
           "echo \"" +
           key.toUtf8() + "|$(pwd -P)|$BMA_GRAPHICS_BACKEND|$#|$*\" >> '" + recordPath().toUtf8() + "'\n";
}

QStringList recordedStarts()
{
    QFile record(recordPath());
    // With no record file, nothing has started yet and the list is empty. Empty lines, such as the
    // one after the last newline, are dropped.
    if (!record.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

GameFiles gameFiles(const QString& key)
{
    const QByteArray plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                             "<key>CFBundleExecutable</key><string>game</string>\n</dict></plist>\n";
    // The script has filetype 0, which install marks executable; the plist keeps the default 1,
    // and the readme is 2.
    return {file(QStringLiteral("Game.app/Contents/Info.plist"), plist),
            file(QStringLiteral("Game.app/Contents/MacOS/game"), gameScript(key), 0),
            file(QStringLiteral("data/readme.txt"), "Welcome to " + key.toUtf8() + "\n", 2)};
}

void install(const QString& key, const GameFiles& files)
{
    const QString folder = StorageUtil::getServerFolder(key);
    for (const GameFile& file : files) {
        const QString path = folder + file.entry.value(QStringLiteral("target")).toString();
        PatchTestUtil::writeFile(path, file.content);
        // Only filetype 0 gets the owner execute bit, added to the permissions the file already
        // has.
        if (file.entry.value(QStringLiteral("filetype")).toInt() == 0)
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    }
}

void serveAccounts(const QStringList& failingTokens, const QString& reason, int tokenDelayMs)
{
    Route login;
    login.handler = [](const RecordedRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString user = body.value(QStringLiteral("username")).toString();
        // A wrong password still gets a JSON answer, with success false and no cookie.
        if (body.value(QStringLiteral("password")).toString() != QLatin1String("pw"))
            return Route::json(R"({"success": false, "message": "Wrong password"})");
        Route answer = Route::json(R"({"success": true, "message": "Welcome"})");
        // The cookie holds the lower-cased user name, and the token route matches failingTokens
        // against that value. Signing in as "Bob" yields "token-bob", and only "bob" in
        // failingTokens makes the request fail.
        answer.headers.append({"Set-Cookie", "session=" + user.toLower().toUtf8() + "; Path=/"});
        return answer;
    };
    service().route("POST", "/api/Launcher/Login", login);

    Route token;
    token.delayMs = tokenDelayMs;
    token.handler = [failingTokens, reason](const RecordedRequest& request) {
        const QString user = QString::fromUtf8(request.cookies.value("session"));
        // A request with no session cookie has had no sign-in, and it fails like a listed account,
        // with the same reason.
        if (user.isEmpty() || failingTokens.contains(user)) {
            const QJsonObject answer{{QStringLiteral("success"), false}, {QStringLiteral("error"), reason}};
            return Route::json(QJsonDocument(answer).toJson());
        }
        const QJsonObject answer{{QStringLiteral("success"), true},
                                 {QStringLiteral("token"), "token-" + user}};
        return Route::json(QJsonDocument(answer).toJson());
    };
    service().route("POST", "/api/web/token", token);
}

void servePopulation(const QString& key, const QByteArray& body, int status)
{
    // The key is percent-encoded into the path as in serveList; the body and status are whatever
    // the test passes.
    service().route("GET", "/api/pop/" + QUrl::toPercentEncoding(key), Route::json(body, status));
}

} // namespace ServiceContent
