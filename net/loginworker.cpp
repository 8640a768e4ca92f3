#include "loginworker.h"

#include "selfupdate.h"
#include "serviceurls.h"
#include "version.h"

#include <QDebug>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkCookieJar>
#include <QNetworkRequest>

namespace {

const qint64 kStageChunkBytes = 1024 * 1024;

QJsonObject bodyObject(QNetworkReply* reply)
{
    return QJsonDocument::fromJson(reply->readAll()).object();
}

// Only a JSON true counts: a string or number that reads as true does not.
bool successOf(const QJsonObject& object)
{
    return object.contains(QLatin1String("success")) && object.value(QLatin1String("success")).toBool(false);
}

QString textOf(const QJsonObject& object, const QString& key)
{
    return object.contains(key) ? object.value(key).toString() : QStringLiteral("unknown error");
}

// One account's session held under the toolkit's own rules: which cookies apply to an address, and how a
// new cookie replaces the one of the same name, domain and path, or removes it when already expired.
class SessionJar : public QNetworkCookieJar
{
public:
    explicit SessionJar(const QList<QNetworkCookie>& session) { setAllCookies(session); }
    using QNetworkCookieJar::allCookies;
};

} // namespace

LoginWorker::LoginWorker(QObject* parent)
    : AbstractNetWorker(parent)
{
    cookieJar = new QNetworkCookieJar();
}

LoginWorker::~LoginWorker()
{
    delete cookieJar.data();
}

QUrl LoginWorker::LOGIN_ENDPOINT_URL()
{
    return ServiceUrls::launcherLogin();
}

QUrl LoginWorker::TOKEN_ENDPOINT_URL()
{
    return ServiceUrls::webToken();
}

QUrl LoginWorker::VERSION_CHECK_ENDPOINT_URL()
{
    return ServiceUrls::launcherVersion();
}

void LoginWorker::requestLauncherVersion()
{
    qDebug() << "Checking launcher version...";
    get(VERSION_CHECK_ENDPOINT_URL(),
        [this](QSharedPointer<QNetworkReply> reply) { onLauncherVersionResponse(reply); });
}

void LoginWorker::onLauncherVersionResponse(QSharedPointer<QNetworkReply> reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "Failed to connect for launcher version: " << reply->errorString();
        emit launcherUpToDate();
        return;
    }
    QString version = QString::fromUtf8(reply->readAll()).trimmed();
    if (version.size() >= 2 && version.startsWith(QLatin1Char('"')) && version.endsWith(QLatin1Char('"')))
        version = version.mid(1, version.size() - 2);
    qDebug() << "Expected launcher version:" << version;

    if (version.isEmpty()) {
        qDebug() << "Empty expected version; skipping launcher update.";
        emit launcherUpToDate();
    } else if (version == Launcher::version()) {
        emit launcherUpToDate();
    } else {
        requestNewLauncher(version);
    }
}

void LoginWorker::requestNewLauncher(const QString& version)
{
    const QUrl url = ServiceUrls::launcherBundle(version);
    qDebug() << "Downloading launcher version" << version << "from" << url;
    emit launcherUpdating();
    // The bundle goes to the staging folder as it arrives, never whole into memory.
    auto payload = QSharedPointer<QFile>::create();
    if (!SelfUpdate::beginPayload(*payload)) {
        qDebug() << "Launcher update was not applied; continuing on the current version.";
        emit launcherUpToDate();
        return;
    }
    get(
        url,
        [this, payload](QSharedPointer<QNetworkReply> reply) { onLauncherDownloadResponse(reply, payload); },
        false, Answer::Bundle);
    if (QNetworkReply* reply = lastReply.data())
        connect(reply, &QNetworkReply::readyRead, this,
                [reply, payload] { stageBody(reply, payload.data()); });
}

void LoginWorker::stageBody(QNetworkReply* reply, QFile* payload)
{
    if (!payload->isOpen()) {
        reply->readAll();
        return;
    }
    while (reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(kStageChunkBytes);
        if (abortAbove(reply, payload->pos() + chunk.size(), maxAnswerBytes(Answer::Bundle))) {
            payload->close();
            return;
        }
        if (payload->write(chunk) != chunk.size()) {
            // A full disk: the download ends here.
            qDebug() << "could not stage update archive";
            qDebug() << "reason:" << payload->errorString();
            payload->close();
            if (reply->isRunning())
                reply->abort();
            return;
        }
    }
}

void LoginWorker::onLauncherDownloadResponse(QSharedPointer<QNetworkReply> reply,
                                             QSharedPointer<QFile> payload)
{
    if (reply->error() == QNetworkReply::NoError)
        stageBody(reply.data(), payload.data());
    const bool staged = payload->isOpen() && payload->flush();
    if (payload->isOpen() && !staged) {
        qDebug() << "could not stage update archive";
        qDebug() << "reason:" << payload->errorString();
    }
    payload->close();
    if (reply->error() != QNetworkReply::NoError || !staged) {
        if (reply->error() != QNetworkReply::NoError)
            qDebug() << "Failed to download new launcher:" << reply->errorString();
        SelfUpdate::abandonPayload();
        emit launcherUpToDate();
        return;
    }
    qDebug() << "Downloaded new launcher.";
    if (!SelfUpdate::relaunchPayload()) {
        qDebug() << "Launcher update was not applied; continuing on the current version.";
        emit launcherUpToDate();
    }
}

void LoginWorker::requestLogin(const QString& user, const QString& pass)
{
    qDebug() << "Doing login...\n";
    QJsonObject body;
    body.insert(QStringLiteral("username"), user);
    body.insert(QStringLiteral("password"), pass);
    // Answers may come back in another order than their requests: each one speaks for its own user. A
    // service may take an account that still has its session as signed in, and set no new cookie.
    post(
        LOGIN_ENDPOINT_URL(), QJsonDocument(body),
        [this, user](QSharedPointer<QNetworkReply> reply) { onLoginResponse(reply, user); },
        sessionFor(user, LOGIN_ENDPOINT_URL()));
}

void LoginWorker::onLoginResponse(QSharedPointer<QNetworkReply> reply, const QString& user)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit loginResponse(user, false, failureText(reply.data()));
        reply->deleteLater();
        return;
    }
    const QJsonObject answer = bodyObject(reply.data());
    const bool success = successOf(answer);
    const QString message = textOf(answer, QStringLiteral("message"));
    // A refused sign-in leaves the session that the account already has.
    if (success)
        keepSession(user, reply.data());
    emit loginResponse(user, success, message);
    reply->deleteLater();
}

QList<QNetworkCookie> LoginWorker::sessionFor(const QString& user, const QUrl& url) const
{
    return SessionJar(cookies.value(user.toLower())).cookiesForUrl(url);
}

void LoginWorker::keepSession(const QString& user, QNetworkReply* reply)
{
    const auto set = qvariant_cast<QList<QNetworkCookie>>(reply->header(QNetworkRequest::SetCookieHeader));
    if (set.isEmpty())
        return;
    const QString key = user.toLower();
    SessionJar session(cookies.value(key));
    session.setCookiesFromUrl(set, reply->url());
    cookies.insert(key, session.allCookies());
}

void LoginWorker::requestToken(const QString& user, const QString& gameserver)
{
    QJsonObject body;
    body.insert(QStringLiteral("gameServer"), gameserver);
    // No other account's cookie may ride along: the service would issue that account's token.
    post(
        TOKEN_ENDPOINT_URL(), QJsonDocument(body),
        [this, user](QSharedPointer<QNetworkReply> reply) { onTokenResponse(reply, user); },
        sessionFor(user, TOKEN_ENDPOINT_URL()));
}

void LoginWorker::switchUser(const QString&)
{
    // Each request carries its own account's session, so the shared jar has no account to switch to.
}

void LoginWorker::onTokenResponse(QSharedPointer<QNetworkReply> reply, const QString& user)
{
    // The service may renew or end the session with any answer.
    keepSession(user, reply.data());
    if (reply->error() != QNetworkReply::NoError) {
        emit tokenResponse(false, failureText(reply.data()), QString());
        return;
    }
    const QJsonObject answer = bodyObject(reply.data());
    const bool success = successOf(answer);
    const QString message = textOf(answer, QStringLiteral("error"));
    const QString token = success ? answer.value(QLatin1String("token")).toString() : QString();
    emit tokenResponse(success, message, token);
}
