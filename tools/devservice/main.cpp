// The local development service: the launcher's web API, icons, manifests and game files on 127.0.0.1 over
// HTTPS, with demo content made at start-up. Writes an env file that points the launcher at it.
#include "httpsservice.h"
#include "testca.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRandomGenerator>
#include <QTextStream>
#include <QThread>
#include <csignal>

namespace {

struct DemoServer
{
    QString key;
    QString date;
    QString status;
    QColor colour;
    int schema;           // 1 or 2
    QString endpointType; // schema 1 only
};

const QList<DemoServer> kServers = {
    {QStringLiteral("plumtart"), QStringLiteral("2021-03-05T10:00:00Z"), QStringLiteral("UP"),
     QColor(0x8e, 0x3b, 0x8f), 1, QStringLiteral("moorcdn")},
    {QStringLiteral("wumbletransfer"), QStringLiteral("2022-07"), QStringLiteral("UP"),
     QColor(0xe0, 0x8a, 0x2c), 1, QStringLiteral("github")},
    {QStringLiteral("hailpuff"), QStringLiteral("2019-11-20"), QStringLiteral("DOWN"),
     QColor(0x5a, 0x9b, 0xd5), 2, QString()},
    {QStringLiteral("fizzwick"), QStringLiteral("2024-02-01"), QStringLiteral("UP"), QColor(0x4c, 0xa8, 0x4f),
     2, QString()},
};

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
    QImage image(104, 96, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = server.colour;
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
    p.drawText(QRectF(18, 16, 68, 64), Qt::AlignCenter, server.key.left(1).toUpper());
    return png(image);
}

// The demo game program: records how it was started, so a person can see what the launcher passed.
QByteArray gameProgram(const QString& key)
{
    return QStringLiteral(
               "#!/bin/sh\n"
               "# Demo game program of \"%1\": records its arguments, graphics backend and folder.\n"
               "log=\"$(pwd)/launches.log\"\n"
               "{ date; echo \"args: $*\"; echo \"BMA_GRAPHICS_BACKEND=$BMA_GRAPHICS_BACKEND\"; "
               "echo \"cwd: $(pwd)\"; echo; } >> \"$log\"\n")
        .arg(key)
        .toUtf8();
}

QByteArray infoPlist(const QString& executable)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "    <key>CFBundleExecutable</key>\n    <string>%1</string>\n"
                          "</dict>\n</plist>\n")
        .arg(executable)
        .toUtf8();
}

struct GameFile
{
    QString target;
    int filetype;
    QString platform;
    QString quality;
    QByteArray content;
};

QList<GameFile> gameFiles(const DemoServer& server)
{
    const QString app = QStringLiteral("Brindlemoor.app/Contents/");
    const QString mac = QStringLiteral("mac_x86_64");
    QList<GameFile> files = {
        {app + QStringLiteral("MacOS/Brindlemoor"), 0, mac, QString(), gameProgram(server.key)},
        {app + QStringLiteral("Info.plist"), 1, mac, QString(), infoPlist(QStringLiteral("Brindlemoor"))},
        {QStringLiteral("data/world.dat"), 1, QString(), QString(),
         QByteArray("moorland world of ").append(server.key.toUtf8()).repeated(2000)},
        {QStringLiteral("data/music/theme.ogg"), 2, QString(), QString(), QByteArray(64 * 1024, '\x5a')},
        {QStringLiteral("data/readme.txt"), 2, QString(), QString(),
         QStringLiteral("Welcome to %1.\n").arg(server.key).toUtf8()},
    };
    if (server.schema >= 2) {
        files.append({QStringLiteral("data/textures/low.pak"), 1, QString(), QStringLiteral("low"),
                      QByteArray(128 * 1024, 'l')});
        files.append({QStringLiteral("data/textures/high.pak"), 1, QString(), QStringLiteral("high"),
                      QByteArray(512 * 1024, 'h')});
    }
    return files;
}

QByteArray digest(const QByteArray& content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256);
}

void addRoutes(HttpsService& service, const QString& launcherVersion, const QString& rawAccount)
{
    const QString base = QStringLiteral("https://") + service.hostPort();
    service.route("GET", "/api/Launcher/Version", Route::text(launcherVersion.toUtf8()));

    // Any user name signs in with the password "moor"; the session cookie names the account.
    Route login;
    login.handler = [](const RecordedRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString user = body.value(QStringLiteral("username")).toString();
        if (user.isEmpty() || body.value(QStringLiteral("password")).toString() != QLatin1String("moor"))
            return Route::json(R"({"success": false, "message": "Wrong user name or password."})");
        Route ok = Route::json(R"({"success": true, "message": "Welcome back!"})");
        ok.headers.append(
            qMakePair(QByteArray("Set-Cookie"),
                      QByteArray("bm_session=") + user.toLower().toUtf8().toHex() + "; Path=/api; Secure"));
        return ok;
    };
    service.route("POST", "/api/Launcher/Login", login);

    Route token;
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
        return Route::json(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    };
    service.route("POST", "/api/web/token", token);

    QJsonArray list;
    int id = 1;
    for (const DemoServer& server : kServers) {
        const QByteArray key = server.key.toUtf8();
        const QString manifestUrl =
            base + QStringLiteral("/manifests/") + server.key + QStringLiteral(".json");
        QJsonObject element{{QStringLiteral("id"), QString::number(id++)},
                            {QStringLiteral("name"), server.key},
                            {QStringLiteral("gameEndpoint"), QStringLiteral("127.0.0.1:%1").arg(7000 + id)},
                            {QStringLiteral("date"), server.date},
                            {QStringLiteral("status"), server.status},
                            {QStringLiteral("manifestUrl"), manifestUrl},
                            {QStringLiteral("population"), int(QRandomGenerator::global()->bounded(5, 400))}};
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

        service.route(
            "GET", "/api/v2/client/" + key + "/current",
            Route::json(QJsonDocument(QJsonObject{{QStringLiteral("manifestUrl"), manifestUrl}}).toJson()));
        Route pop;
        const bool up = server.status == QLatin1String("UP");
        pop.handler = [up](const RecordedRequest&) {
            if (!up)
                return Route::json("{}");
            return Route::json(QByteArray("{\"population\": ") +
                               QByteArray::number(QRandomGenerator::global()->bounded(20, 300)) + "}");
        };
        service.route("GET", "/api/pop/" + key, pop);

        QJsonArray files;
        for (const GameFile& file : gameFiles(server)) {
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
            QByteArray path;
            if (server.schema >= 2)
                path = "/blobs/" + digest(file.content).toHex();
            else if (server.endpointType == QLatin1String("moorcdn"))
                path = "/" + key + "/" + file.target.toUtf8();
            else
                path = "/" + rawAccount.toUtf8() + "/" + key + "/master/" + file.target.toUtf8();
            service.route("GET", path, body);
        }
        QJsonObject manifest{{QStringLiteral("schemaVersion"), server.schema},
                             {QStringLiteral("version"), QStringLiteral("%1-1.0.%2").arg(server.key).arg(id)},
                             {QStringLiteral("files"), files}};
        if (server.schema >= 2)
            manifest.insert(QStringLiteral("blobBaseUrl"), base + QStringLiteral("/blobs/"));
        else
            manifest.insert(QStringLiteral("endpointType"), server.endpointType);
        service.route("GET", "/manifests/" + key + ".json", Route::json(QJsonDocument(manifest).toJson()));
    }
    service.route("GET", "/api/v2/launcher/games", Route::json(QJsonDocument(list).toJson()));
}

volatile std::sig_atomic_t g_stop = 0;

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption folderOption(QStringLiteral("folder"),
                                          QStringLiteral("Folder for the CA certificate and the env file."),
                                          QStringLiteral("folder"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port on 127.0.0.1 (0: any free)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption versionOption(QStringLiteral("launcher-version"),
                                           QStringLiteral("Launcher version the service expects."),
                                           QStringLiteral("version"), QStringLiteral("2.4.2"));
    parser.addOptions({folderOption, portOption, versionOption});
    parser.process(app);
    const QString folder = parser.value(folderOption);
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        fputs("devservice: --folder is required and must be writable\n", stderr);
        return 2;
    }

    TestCa::setPemFolder(folder);
    HttpsService service;
    if (!service.start(quint16(parser.value(portOption).toUInt()))) {
        fputs("devservice: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    const QString rawAccount = QStringLiteral("brindlemoor");
    addRoutes(service, parser.value(versionOption), rawAccount);

    QFile env(folder + QStringLiteral("/service.env"));
    if (!env.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return 1;
    QTextStream out(&env);
    out << "export BRINDLEMOOR_API_HOST=" << service.hostPort() << '\n'
        << "export BRINDLEMOOR_CONTENT_HOST=" << service.hostPort() << '\n'
        << "export BRINDLEMOOR_RAW_HOST=" << service.hostPort() << '\n'
        << "export BRINDLEMOOR_RAW_ACCOUNT=" << rawAccount << '\n'
        << "export BRINDLEMOOR_CA_CERTS=" << HttpsService::caCertificatePath() << '\n';
    out.flush();
    env.close();
    printf("devservice: listening on https://%s (env in %s)\n", qPrintable(service.hostPort()),
           qPrintable(env.fileName()));
    fflush(stdout);

    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    while (!g_stop)
        QThread::msleep(100);
    service.stop();
    return 0;
}
