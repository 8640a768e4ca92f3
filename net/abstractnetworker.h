#pragma once

#include <QJsonDocument>
#include <QList>
#include <QNetworkCookie>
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

    // What a request fetches. Each kind has a cap on its answer, ample for real data: a reply that passes
    // it is aborted and reaches its handler as failed, so a server that sends endless data cannot exhaust
    // memory.
    enum class Answer
    {
        Json,     // the service's answers (JSON or the version text)
        Icon,     // a server icon
        Manifest, // a manifest: names the game programs to run, so https only
        Bundle,   // the launcher bundle: read as it arrives, never kept in the disk cache
    };
    static qint64 maxAnswerBytes(Answer kind);

    explicit AbstractNetWorker(QObject* parent);

    void get(const QUrl& url, ReplyHandler handler);
    void get(const QUrl& url, ReplyHandler handler, bool noCache);
    void get(const QUrl& url, ReplyHandler handler, bool noCache, Answer kind);
    void post(const QUrl& url, const QJsonDocument& document, ReplyHandler handler);
    // A POST that carries exactly these cookies: the shared jar adds none to it and keeps none of the
    // answer's, which stay for the handler to read from the reply.
    void post(const QUrl& url, const QJsonDocument& document, ReplyHandler handler,
              const QList<QNetworkCookie>& ownCookies);

    // A request that receives no bytes for this long ends with a network error.
    static int transferTimeoutMs();
    static void setTransferTimeoutMs(int ms);

    // The reply's error text for the user. The toolkit reports a stall past the limit above, and an answer
    // aborted at its cap, as a cancellation, which the user never asked for: they read as what happened.
    static QString failureText(QNetworkReply* reply);

signals:
    void requestFinished(QSharedPointer<QNetworkReply> reply);
    void requestErrored(QSharedPointer<QNetworkReply> reply);

private slots:
    void handleRequest();

protected:
    void _get(const QUrl& url, bool noCache, Answer kind = Answer::Json);
    void _post(const QUrl& url, const QJsonDocument& document,
               const QList<QNetworkCookie>* ownCookies = nullptr);

    QPointer<QNetworkReply> lastReply;
    QPointer<QNetworkCookieJar> cookieJar;

private:
    void handOver(ReplyHandler handler, const char* finishedLabel);
    void capAnswer(Answer kind);

protected:
    // True (and logged) when bytes pass the cap; a reply still running is then aborted.
    static bool abortAbove(QNetworkReply* reply, qint64 bytes, qint64 cap);
};
