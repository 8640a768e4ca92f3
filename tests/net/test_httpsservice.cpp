#include "httpsservice.h"
#include "serviceurls.h"
#include "testenv.h"
#include "testlimits.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// The value of TCP_NODELAY on every socket of this process that the service accepted: bound to its port
// on 127.0.0.1 and connected to a peer.
QList<int> noDelayOfAcceptedSockets(quint16 port)
{
    QList<int> values;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& entry : fds) {
        // Any other descriptor fails the first call.
        const int fd = entry.toInt();
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        int value = -1;
        socklen_t size = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0)
            values.append(value);
    }
    return values;
}

} // namespace

// The local service sends what a test routes, as the test means it.
class HttpsServiceTest : public QObject
{
    Q_OBJECT

private:
    HttpsService& service = TestService::instance();
    QNetworkAccessManager manager;

    // Asks for the path with "Accept-Encoding: gzip" set by hand, so the answer arrives as sent.
    QNetworkReply* get(const QByteArray& path)
    {
        QNetworkRequest request(service.url(QString::fromLatin1(path)));
        request.setRawHeader("Accept-Encoding", "gzip");
        return manager.get(request);
    }

private slots:
    void initTestCase() { ServiceUrls::installTrustedRoots(); }

    void compressionOnlyWhereAsked_data()
    {
        QTest::addColumn<bool>("compressed");
        QTest::newRow("as routed") << false;
        QTest::newRow("compression asked for") << true;
    }

    void compressionOnlyWhereAsked()
    {
        QFETCH(bool, compressed);
        const QByteArray body(64 * 1024, 'a');
        Route route = Route::text(body);
        route.compressed = compressed;
        service.route("GET", "/compression", route);
        service.clearRequests();

        QScopedPointer<QNetworkReply> reply(get("/compression"));
        QSignalSpy finished(reply.data(), &QNetworkReply::finished);
        QVERIFY(finished.wait(TestLimits::kHungMs));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        const QByteArray received = reply->readAll();
        if (compressed) {
            QCOMPARE(reply->rawHeader("Content-Encoding"), QByteArray("gzip"));
            QVERIFY(received.size() < body.size() / 10);
        } else {
            QVERIFY(!reply->hasRawHeader("Content-Encoding"));
            QCOMPARE(received, body);
        }
        // The request as the client sent it.
        QCOMPARE(service.requests("/compression").value(0).header("accept-encoding"), QByteArray("gzip"));
    }

    // An answer goes out at once, without waiting for the client's delayed acknowledgement.
    void acceptedSocketsSendWithoutDelay()
    {
        Route held = Route::text("held");
        held.gate = "socket";
        service.route("GET", "/held", held);
        QScopedPointer<QNetworkReply> reply(get("/held"));
        QTRY_VERIFY_WITH_TIMEOUT(!service.requests("/held").isEmpty(), TestLimits::kHungMs);
        const QList<int> values = noDelayOfAcceptedSockets(service.port());
        service.release("socket");
        QVERIFY(!values.isEmpty());
        QCOMPARE(values.count(1), values.size());
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), TestLimits::kHungMs);
    }
};

BRINDLEMOOR_NET_TEST_MAIN(HttpsServiceTest)
#include "test_httpsservice.moc"
