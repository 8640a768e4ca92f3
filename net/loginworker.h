#pragma once

#include "abstractnetworker.h"

#include <QFile>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QString>
#include <QUrl>

// The launcher check with its self-update, sign-in with each account's login cookies, and game tokens.
class LoginWorker : public AbstractNetWorker
{
    Q_OBJECT

public:
    explicit LoginWorker(QObject* parent = nullptr);
    ~LoginWorker() override;

    // Built from the host settings on first use, so that the settings can be given before that.
    static QUrl LOGIN_ENDPOINT_URL();
    static QUrl TOKEN_ENDPOINT_URL();
    static QUrl VERSION_CHECK_ENDPOINT_URL();

    void requestLauncherVersion();

signals:
    void loginResponse(QString user, bool success, QString message);
    void tokenResponse(bool success, QString message, QString token);
    void launcherUpToDate();
    void launcherUpdating();
    void launcherUpdated(QString executableName);

public slots:
    void requestLogin(const QString& user, const QString& pass);
    void requestToken(const QString& user, const QString& gameserver);
    void switchUser(const QString& user);

private:
    void requestNewLauncher(const QString& version);

    void onLauncherVersionResponse(QSharedPointer<QNetworkReply> reply);
    static void stageBody(QNetworkReply* reply, QFile* payload);
    void onLauncherDownloadResponse(QSharedPointer<QNetworkReply> reply, QSharedPointer<QFile> payload);
    void onLoginResponse(QSharedPointer<QNetworkReply> reply, const QString& user);
    void onTokenResponse(QSharedPointer<QNetworkReply> reply, const QString& user);

    // The account's cookies that a request to the url carries.
    QList<QNetworkCookie> sessionFor(const QString& user, const QUrl& url) const;
    // Takes the cookies that the answer set into the account's session.
    void keepSession(const QString& user, QNetworkReply* reply);

    // Each account's session under its lower-case user name: the cookies its successful sign-ins and its
    // token requests were left with, kept apart from every other account's.
    QMap<QString, QList<QNetworkCookie>> cookies;
};
