#pragma once

#include <QJsonDocument>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QUrl>
#include <functional>

// Base of the network workers: lives on the network thread and sends every request through the shared
// manager with the launcher's User-Agent, handing each finished reply, failed or not, to its handler.
class AbstractNetWorker : public QObject
{
    Q_OBJECT

public:
    using ReplyHandler = std::function<void(QSharedPointer<QNetworkReply>)>;

    explicit AbstractNetWorker(QObject* parent);

    void get(const QUrl& url, ReplyHandler handler);
    void get(const QUrl& url, ReplyHandler handler, bool noCache);
    void post(const QUrl& url, const QJsonDocument& document, ReplyHandler handler);

    // A request that receives no bytes for this long ends with a network error.
    static int transferTimeoutMs();
    static void setTransferTimeoutMs(int ms);

signals:
    void requestFinished(QSharedPointer<QNetworkReply> reply);
    void requestErrored(QSharedPointer<QNetworkReply> reply);

private slots:
    void handleRequest();

protected:
    void _get(const QUrl& url, bool noCache);
    void _post(const QUrl& url, const QJsonDocument& document);

    QPointer<QNetworkReply> lastReply;
    QPointer<QNetworkCookieJar> cookieJar;

private:
    void handOver(ReplyHandler handler, const char* finishedLabel);
};
