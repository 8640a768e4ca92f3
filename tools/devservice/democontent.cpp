/*
 * Serves a fixed set of demo game servers through an HttpsService for a launcher to talk to.
 * addRoutes registers every route in one pass: the launcher version and optional bundle, and login
 * and token endpoints linked by a session cookie. It also registers the server list with generated
 * icons and, for each server, its population, current-manifest pointer, manifest and every game
 * file. gameFiles builds each server's files from the game program plus generated content. The
 * server's schema decides the manifest shape and the URL path of each file. Manifest entries and
 * file routes come from the same list, so their sizes and hashes agree.
 */
#include "democontent.h"

#include "httpsservice.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QRandomGenerator>
#include <QUrl>

namespace DemoContent {

namespace {

// One demo server. With schema 2 its files are served by content hash under /blobs/ and it gets
// two extra texture files; with schema 1, endpointType picks the path layout.
struct DemoServer
{
    QString key;
    QString date;
    QString status;
    QColor colour;
    int schema;           // 1 or 2
    QString endpointType; // schema 1 only
    // Base figure for the population route; an UP server adds a random amount per request.
    int population;
};

// A function-local static built on first use, so pointers from find stay valid for the rest of the
// program; its order sets the ids 1 to 4 that addRoutes hands out.
const QList<DemoServer>& servers()
{
    static const QList<DemoServer> kServers = {
        {QStringLiteral("plumtart"), QStringLiteral("2021-03-05T10:00:00Z"), QStringLiteral("UP"),
         QColor(0x8e, 0x3b, 0x8f), 1, QStringLiteral("moorcdn"), 132},
        {QStringLiteral("wumbletransfer"), QStringLiteral("2022-07"), QStringLiteral("UP"),
         QColor(0xe0, 0x8a, 0x2c), 1, QStringLiteral("github"), 57},
        {QStringLiteral("hailpuff"), QStringLiteral("2019-11-20"), QStringLiteral("DOWN"),
         QColor(0x5a, 0x9b, 0xd5), 2, QString(), 0},
        {QStringLiteral("fizzwick"), QStringLiteral("2024-02-01"), QStringLiteral("UP"),
         QColor(0x4c, 0xa8, 0x4f), 2, QString(), 311},
    };
    return kServers;
}

// Linear search by exact key; nullptr for an unknown key.
const DemoServer* find(const QString& key)
{
    for (const DemoServer& server : servers()) {
        if (server.key == key)
            return &server;
    }
    return nullptr;
}

// First path segment for schema-1 servers whose endpointType is not "moorcdn".
const QString kRawAccount = QStringLiteral("brindlemoor");

QByteArray png(const QImage& image)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// One server icon in one state: a round tart in the server's colour with its initial.
QByteArray icon(const DemoServer& server, const QString& state)
{
    // The outer crust ellipse is drawn first, then the coloured filling inside it, then the
    // initial centred on the filling.
    QImage image(104, 96, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = server.colour;
    // States other than these three, such as "neutral", keep the server's colour; lighter(130) and
    // darker(130) shift it by 30 percent.
    if (state == QLatin1String("hover"))
        fill = fill.lighter(130);
    else if (state == QLatin1String("clicked"))
        fill = fill.darker(130);
    else if (state == QLatin1String("disabled"))
        fill = QColor(150, 150, 150);
    p.setBrush(QColor(0xd9, 0xa4, 0x65));
    p.setPen(QPen(QColor(0x7a, 0x4a, 0x1d), 3));
    p.drawEllipse(QRectF(8, 6, 88, 84));
    p.setBrush(fill);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(18, 16, 68, 64));
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(40);
    font.setBold(true);
    p.setFont(font);
    // First character of the key, upper-cased: "plumtart" gives "P".
    p.drawText(QRectF(18, 16, 68, 64), Qt::AlignCenter, server.key.left(1).toUpper());
    return png(image);
}

QByteArray infoPlist(const QString& executable)
{
    // A minimal plist naming only the bundle's executable; the name is inserted as given.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "    <key>CFBundleExecutable</key>\n    <string>%1</string>\n"
                          "</dict>\n</plist>\n")
        .arg(executable)
        .toUtf8();
}

// Content that does not compress away, the same at every start.
QByteArray filler(const QString& seed, int size)
{
    QByteArray data;
    data.reserve(size + 32);
    // The seed is hashed once, then each 32-byte block is the SHA-256 of the one before. For 3 <<
    // 20 = 3145728 bytes that is 98304 blocks; the last block may overshoot by up to 31 bytes,
    // hence the extra reserve and the truncate.
    QByteArray block = QCryptographicHash::hash(seed.toUtf8(), QCryptographicHash::Sha256);
    while (data.size() < size) {
        block = QCryptographicHash::hash(block, QCryptographicHash::Sha256);
        data.append(block);
    }
    data.truncate(size);
    return data;
}

QByteArray digest(const QByteArray& content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256);
}

QByteArray jsonBytes(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

QStringList serverKeys()
{
    QStringList keys;
    for (const DemoServer& server : servers())
        keys.append(server.key);
    return keys;
}

QString manifestVersion(const QString& key)
{
    // "fizzwick" gives "fizzwick-1.0".
    return key + QStringLiteral("-1.0");
}

QList<GameFile> gameFiles(const QString& key, const Options& options)
{
    const DemoServer* server = find(key);
    QFile program(options.gameProgram);
    // An unknown key or an unreadable game program gives an empty list, which addRoutes treats as
    // failure.
    if (!server || !program.open(QIODevice::ReadOnly))
        return {};
    const QString app = QStringLiteral("Brindlemoor.app/Contents/");
    const QString mac = QStringLiteral("mac_x86_64");
    // Field order is target, filetype, platform, quality, content, urlPath. Only the executable
    // and Info.plist carry a platform.
    QList<GameFile> files = {
        {app + QStringLiteral("MacOS/Brindlemoor"), 0, mac, QString(), program.readAll(), {}},
        {app + QStringLiteral("Info.plist"), 1, mac, QString(), infoPlist(QStringLiteral("Brindlemoor")), {}},
        {QStringLiteral("data/world.dat"),
         1,
         QString(),
         QString(),
         filler(key + QStringLiteral("world"), 3 << 20),
         {}},
        {QStringLiteral("data/music/theme.ogg"),
         2,
         QString(),
         QString(),
         filler(key + QStringLiteral("theme"), 640 * 1024),
         {}},
        {QStringLiteral("data/readme.txt"),
         2,
         QString(),
         QString(),
         QStringLiteral("Welcome to %1.\n").arg(key).toUtf8(),
         {}},
    };
    // Schema-2 servers get two more files that differ only by quality.
    if (server->schema >= 2) {
        files.append({QStringLiteral("data/textures/low.pak"),
                      1,
                      QString(),
                      QStringLiteral("low"),
                      filler(key + QStringLiteral("low"), 256 * 1024),
                      {}});
        files.append({QStringLiteral("data/textures/high.pak"),
                      1,
                      QString(),
                      QStringLiteral("high"),
                      filler(key + QStringLiteral("high"), 1 << 20),
                      {}});
    }
    // Schema 2 uses "/blobs/" plus the hex SHA-256 of the content. "moorcdn" gives
    // "/plumtart/Brindlemoor.app/Contents/Info.plist" for plumtart's plist. Any other type gives a
    // path like "/brindlemoor/wumbletransfer/master/data/readme.txt".
    for (GameFile& file : files) {
        if (server->schema >= 2)
            file.urlPath = "/blobs/" + digest(file.content).toHex();
        else if (server->endpointType == QLatin1String("moorcdn"))
            file.urlPath = "/" + key.toUtf8() + "/" + file.target.toUtf8();
        else
            file.urlPath =
                "/" + kRawAccount.toUtf8() + "/" + key.toUtf8() + "/master/" + file.target.toUtf8();
    }
    return files;
}

QJsonObject loginAnswer(const QByteArray& body)
{
    // Invalid JSON yields an empty object, hence an empty user name and a failed login; success
    // needs a non-empty name and the one fixed password.
    const QJsonObject request = QJsonDocument::fromJson(body).object();
    const QString user = request.value(QStringLiteral("username")).toString();
    if (user.isEmpty() || request.value(QStringLiteral("password")).toString() != QLatin1String("moor"))
        return {{QStringLiteral("success"), false},
                {QStringLiteral("message"), QStringLiteral("Wrong user name or password.")}};
    return {{QStringLiteral("success"), true}, {QStringLiteral("message"), QStringLiteral("Welcome back!")}};
}

bool addRoutes(HttpsService& service, const Options& options)
{
    // Every absolute URL in the server list and the manifests starts with this host and port.
    const QString base = QStringLiteral("https://") + service.hostPort();
    service.route("GET", "/api/Launcher/Version", Route::text(options.launcherVersion.toUtf8()));
    // The bundle route exists only when a zip is given; the version is percent-encoded into its
    // path.
    if (!options.launcherBundleZip.isEmpty()) {
        Route bundle;
        bundle.body = options.launcherBundleZip;
        bundle.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/zip")));
        service.route("GET",
                      "/binaries/launcher/mac/" + QUrl::toPercentEncoding(options.launcherVersion) +
                          "/Brindlemoor.app.zip",
                      bundle);
    }

    // The session cookie names the account, so a token names whom it was issued to.
    Route login;
    // On success the cookie holds the lower-cased user name as UTF-8 hex ("Moor" becomes
    // "6d6f6f72"), limited to /api paths.
    login.handler = [](const RecordedRequest& request) {
        const QJsonObject answer = loginAnswer(request.body);
        Route route = Route::json(jsonBytes(answer));
        if (answer.value(QStringLiteral("success")).toBool()) {
            // The body is parsed a second time for the name; loginAnswer has already ensured it is
            // non-empty.
            const QString user =
                QJsonDocument::fromJson(request.body).object().value(QStringLiteral("username")).toString();
            route.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("bm_session=") +
                                                                         user.toLower().toUtf8().toHex() +
                                                                         "; Path=/api; Secure; HttpOnly"));
        }
        return route;
    };
    service.route("POST", "/api/Launcher/Login", login);

    Route token;
    // Without the bm_session cookie the answer is a failure. Otherwise the user is decoded from
    // the hex, and a missing gameServer gives an empty server.
    token.handler = [](const RecordedRequest& request) {
        const QByteArray session = request.cookies.value("bm_session");
        const QString server =
            QJsonDocument::fromJson(request.body).object().value(QStringLiteral("gameServer")).toString();
        if (session.isEmpty())
            return Route::json(R"({"success": false, "error": "Not signed in."})");
        const QString user = QString::fromUtf8(QByteArray::fromHex(session));
        const QJsonObject answer{
            {QStringLiteral("success"), true},
            {QStringLiteral("token"),
             QStringLiteral("demo-%1-%2-%3").arg(user, server).arg(QRandomGenerator::global()->generate())}};
        return Route::json(jsonBytes(answer));
    };
    service.route("POST", "/api/web/token", token);

    QJsonArray list;
    int id = 1;
    for (const DemoServer& server : servers()) {
        const QByteArray key = server.key.toUtf8();
        const QString manifestUrl =
            base + QStringLiteral("/manifests/") + server.key + QStringLiteral(".json");
        QJsonObject element{{QStringLiteral("id"), QString::number(id)},
                            {QStringLiteral("name"), server.key},
                            {QStringLiteral("gameEndpoint"), QStringLiteral("127.0.0.1:%1").arg(7000 + id)},
                            {QStringLiteral("date"), server.date},
                            {QStringLiteral("status"), server.status},
                            {QStringLiteral("manifestUrl"), manifestUrl},
                            {QStringLiteral("population"), server.population}};
        ++id;
        // Each state gets both a route and a field named after it, e.g. "hoverIcon" pointing at
        // base + "/icons/plumtart/hover.png".
        for (const QString& state : {QStringLiteral("neutral"), QStringLiteral("hover"),
                                     QStringLiteral("clicked"), QStringLiteral("disabled")}) {
            const QString path = QStringLiteral("/icons/%1/%2.png").arg(server.key, state);
            element.insert(state + QStringLiteral("Icon"), base + path);
            Route r;
            r.body = icon(server, state);
            r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
            service.route("GET", path.toUtf8(), r);
        }
        list.append(element);

        service.route("GET", "/api/v2/client/" + key + "/current",
                      Route::json(jsonBytes(QJsonObject{{QStringLiteral("manifestUrl"), manifestUrl}})));
        Route pop;
        const bool up = server.status == QLatin1String("UP");
        const int basePopulation = server.population;
        // The values are captured by copy because the handler runs long after this loop. A DOWN
        // server answers "{}"; an UP one adds 0 to 11, as bounded's upper end is exclusive, so
        // fizzwick reports 311 to 322.
        pop.handler = [up, basePopulation](const RecordedRequest&) {
            if (!up)
                return Route::json("{}");
            const int population = basePopulation + int(QRandomGenerator::global()->bounded(0, 12));
            return Route::json(QByteArray("{\"population\": ") + QByteArray::number(population) + "}");
        };
        service.route("GET", "/api/pop/" + key, pop);

        const QList<GameFile> content = gameFiles(server.key, options);
        // Stops at the first server whose files cannot be built; routes already added for earlier
        // servers remain registered.
        if (content.isEmpty())
            return false;
        QJsonArray files;
        for (const GameFile& file : content) {
            // filename is the last path segment ("data/music/theme.ogg" gives "theme.ogg").
            // filehash is the same hex digest used in the blob path, so for schema 2, blobBaseUrl
            // plus filehash is the file's route.
            QJsonObject entry{
                {QStringLiteral("filename"), file.target.section(QLatin1Char('/'), -1)},
                {QStringLiteral("target"), file.target},
                {QStringLiteral("filetype"), file.filetype},
                {QStringLiteral("filesize"), int(file.content.size())},
                {QStringLiteral("filehash"), QString::fromLatin1(digest(file.content).toHex())}};
            if (!file.platform.isEmpty())
                entry.insert(QStringLiteral("platform"), file.platform);
            if (!file.quality.isEmpty())
                entry.insert(QStringLiteral("quality"), file.quality);
            files.append(entry);

            Route body;
            body.body = file.content;
            // Every game file is delayed by the same configured amount.
            body.delayMs = options.fileDelayMs;
            service.route("GET", file.urlPath, body);
        }
        QJsonObject manifest{{QStringLiteral("schemaVersion"), server.schema},
                             {QStringLiteral("version"), manifestVersion(server.key)},
                             {QStringLiteral("files"), files}};
        // Schema 2 manifests point at the blob base URL; schema 1 manifests carry the endpointType
        // that shaped the file paths instead.
        if (server.schema >= 2)
            manifest.insert(QStringLiteral("blobBaseUrl"), base + QStringLiteral("/blobs/"));
        else
            manifest.insert(QStringLiteral("endpointType"), server.endpointType);
        service.route("GET", "/manifests/" + key + ".json", Route::json(jsonBytes(manifest)));
    }
    // Registered only after every server succeeded; this one uses toJson's default indented
    // format, unlike the compact answers elsewhere.
    service.route("GET", "/api/v2/launcher/games", Route::json(QJsonDocument(list).toJson()));
    return true;
}

} // namespace DemoContent
