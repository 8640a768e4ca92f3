#include "abstractnetworker.h"

#include "globals.h"
#include "refusedreply.h"
#include "version.h"

#include <QAbstractNetworkCache>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <atomic>

namespace {

const qint64 kMaxJsonBytes = 16 * 1024 * 1024;
const qint64 kMaxIconBytes = 4 * 1024 * 1024;
const qint64 kMaxBundleBytes = 512 * 1024 * 1024;

// A stalled connection would otherwise hold up whatever waits for its answer for good.
std::atomic<int> g_transferTimeoutMs{60000};

// The cap of a reply that the launcher aborted itself, so its cancellation is not taken for a time-out.
const char* const kAbortedAtCap = "brindlemoorAbortedAtCap";

QNetworkRequest makeRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, Launcher::userAgent());
    request.setTransferTimeout(g_transferTimeoutMs.load());
    return request;
}

void deleteReplyLater(QNetworkReply* reply)
{
    reply->deleteLater();
}

// The toolkit leaves a reply's transfer timer running after the reply finishes, and only the network
// thread may stop it: a reply still alive when that thread ends (one whose worker went first, or one under
// way at shut-down) would otherwise make the manager's destruction at exit warn.
void stopTimersWhenThreadEnds(QNetworkReply* reply)
{
    QObject::connect(
        QThread::currentThread(), &QThread::finished, reply,
        [reply] {
            for (QTimer* timer : reply->findChildren<QTimer*>())
                timer->stop();
        },
        Qt::DirectConnection);
}

} // namespace

AbstractNetWorker::AbstractNetWorker(QObject* parent)
    : QObject(parent)
{
    moveToThread(LauncherGlobals::NETWORK_THREAD.data());
}

void AbstractNetWorker::get(const QUrl& url, ReplyHandler handler)
{
    get(url, std::move(handler), false);
}

void AbstractNetWorker::get(const QUrl& url, ReplyHandler handler, bool noCache)
{
    get(url, std::move(handler), noCache, Answer::Json);
}

void AbstractNetWorker::get(const QUrl& url, ReplyHandler handler, bool noCache, Answer kind)
{
    _get(url, noCache, kind);
    capAnswer(kind);
    handOver(std::move(handler), "GET FINISHED:");
}

qint64 AbstractNetWorker::maxAnswerBytes(Answer kind)
{
    switch (kind) {
    case Answer::Icon:
        return kMaxIconBytes;
    case Answer::Bundle:
        return kMaxBundleBytes;
    case Answer::Json:
    case Answer::Manifest:
        break;
    }
    return kMaxJsonBytes;
}

void AbstractNetWorker::post(const QUrl& url, const QJsonDocument& document, ReplyHandler handler)
{
    _post(url, document);
    capAnswer(Answer::Json);
    handOver(std::move(handler), "POST FINISHED:");
}

void AbstractNetWorker::post(const QUrl& url, const QJsonDocument& document, ReplyHandler handler,
                             const QList<QNetworkCookie>& ownCookies)
{
    _post(url, document, &ownCookies);
    capAnswer(Answer::Json);
    handOver(std::move(handler), "POST FINISHED:");
}

int AbstractNetWorker::transferTimeoutMs()
{
    return g_transferTimeoutMs.load();
}

void AbstractNetWorker::setTransferTimeoutMs(int ms)
{
    g_transferTimeoutMs.store(ms);
}

QString AbstractNetWorker::failureText(QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::OperationCanceledError)
        return reply->errorString();
    const QVariant cap = reply->property(kAbortedAtCap);
    if (cap.isValid())
        return QStringLiteral("Answer larger than %1 bytes").arg(cap.toLongLong());
    return QStringLiteral("Operation timed out");
}

void AbstractNetWorker::handleRequest()
{
    if (!lastReply)
        return;
    QSharedPointer<QNetworkReply> reply(lastReply.data(), deleteReplyLater);
    if (reply->error() == QNetworkReply::NoError)
        emit requestFinished(reply);
    else
        emit requestErrored(reply);
}

void AbstractNetWorker::_get(const QUrl& url, bool noCache, Answer kind)
{
    qDebug() << "GET:" << url << "::" << QThread::currentThreadId() << "::" << QThread::currentThreadId();
    if (cookieJar)
        LauncherGlobals::NETWORK_MGR->setCookieJar(cookieJar.data());
    QNetworkRequest request = makeRequest(url);
    if (kind == Answer::Manifest && url.scheme() != QLatin1String("https")) {
        // Over any other scheme the manifest, hashes included, could be replaced on the way.
        qDebug() << "Refusing to fetch a manifest of scheme" << url.scheme() << "- only https is allowed";
        lastReply = new RefusedReply(
            request, QStringLiteral("Protocol \"%1\" is not allowed for manifests").arg(url.scheme()), this);
        return;
    }
    if (kind == Answer::Bundle)
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (noCache) {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        // A stored answer would stand in for a 5xx status (see NetworkDiskCache); this request asks the
        // service, so an error must stay an error.
        if (QAbstractNetworkCache* cache = LauncherGlobals::NETWORK_MGR->cache())
            cache->remove(url);
    }
    lastReply = LauncherGlobals::NETWORK_MGR->get(request);
    stopTimersWhenThreadEnds(lastReply.data());
}

void AbstractNetWorker::_post(const QUrl& url, const QJsonDocument& document,
                              const QList<QNetworkCookie>* ownCookies)
{
    if (cookieJar)
        LauncherGlobals::NETWORK_MGR->setCookieJar(cookieJar.data());
    QNetworkRequest request = makeRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (ownCookies) {
        // The jar is shared by every request in flight: what it holds when this one is sent, or when its
        // answer comes, may be another request's.
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        if (!ownCookies->isEmpty())
            request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(*ownCookies));
    }
    lastReply = LauncherGlobals::NETWORK_MGR->post(request, document.toJson(QJsonDocument::Indented));
    stopTimersWhenThreadEnds(lastReply.data());
}

bool AbstractNetWorker::abortAbove(QNetworkReply* reply, qint64 bytes, qint64 cap)
{
    if (bytes <= cap)
        return false;
    // Once aborted, the reply has said so already.
    if (reply->isRunning() || reply->error() == QNetworkReply::NoError)
        qDebug() << "Answer larger than" << cap << "bytes, aborting:" << reply->url();
    if (reply->isRunning()) {
        reply->setProperty(kAbortedAtCap, cap);
        reply->abort();
    }
    return true;
}

void AbstractNetWorker::capAnswer(Answer kind)
{
    QNetworkReply* reply = lastReply.data();
    if (!reply)
        return;
    const qint64 cap = maxAnswerBytes(kind);
    // Until the reply has finished nobody reads it, so what waits unread is all that came; a reader that
    // takes the answer as it arrives (the bundle) counts what it took itself. Progress, which the toolkit
    // reports at most every 150 ms, catches an announced length.
    connect(reply, &QNetworkReply::readyRead, reply,
            [reply, cap] { abortAbove(reply, reply->bytesAvailable(), cap); });
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [reply, cap](qint64, qint64 total) { abortAbove(reply, total, cap); });
}

void AbstractNetWorker::handOver(ReplyHandler handler, const char* finishedLabel)
{
    QPointer<QNetworkReply> reply = lastReply;
    if (!reply)
        return;
    // The connection goes with the reply, and with this worker if it is destroyed first.
    connect(reply.data(), &QNetworkReply::finished, this, [reply, handler, finishedLabel]() {
        if (!reply)
            return;
        QSharedPointer<QNetworkReply> handle(reply.data(), deleteReplyLater);
        qDebug() << finishedLabel << handle->url() << "::" << QThread::currentThreadId();
        handler(handle);
    });
}
