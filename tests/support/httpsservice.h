#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>

// A real HTTPS service on 127.0.0.1 for tests and the demo. Its certificate is issued at start-up by a CA
// made for the process; routes are set per test and every request is recorded.
struct RecordedRequest
{
    QByteArray method;
    QByteArray path;                      // as received, still percent-encoded, without the query
    QByteArray query;                     // without the "?"
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QMap<QByteArray, QByteArray> cookies; // from the Cookie header
    QByteArray body;

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct Route
{
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers; // e.g. {"Set-Cookie", "session=abc; Path=/"}
    QByteArray body;
    QString bodyFile;     // serve this file's content instead of body (streamed, any size)
    int delayMs = 0;      // wait before answering
    QByteArray gate;      // when set, hold the answer back until release(gate)
    bool chunked = false; // send the body without Content-Length
    bool stall = false;   // send the headers and half of the body, then nothing until the service stops
    bool endless = false; // send the body again and again, without a length, until the client goes
    // Gzip the body for a client that accepts it. Off by default: the toolkit always accepts gzip, and the
    // compression would take most of a large answer's time and change the length that the client sees.
    bool compressed = false;
    // When set, counts the bytes that an endless answer has sent so far.
    std::shared_ptr<std::atomic<qint64>> sentBytes;
    // When set, turns true once an endless answer has stopped sending: the client went or the service stops.
    std::shared_ptr<std::atomic<bool>> ended;
    // Computes the answer from the request instead of the fields above (status, headers, body are used).
    std::function<Route(const RecordedRequest&)> handler;

    static Route text(const QByteArray& body, int status = 200);
    static Route json(const QByteArray& body, int status = 200);
    static Route redirect(const QByteArray& location, int status = 302);
};

class HttpsService
{
public:
    HttpsService();
    ~HttpsService();

    // Listens on 127.0.0.1 on a free port (or the given one). False when it cannot.
    bool start(quint16 port = 0);
    void stop();

    quint16 port() const;
    // "127.0.0.1:<port>", the form the host settings take.
    QString hostPort() const;
    QUrl url(const QString& pathAndQuery) const;

    // method "GET" or "POST"; path exact (percent-encoded as it will arrive). A later route replaces an
    // earlier one for the same method and path. Unrouted requests get 404.
    void route(const QByteArray& method, const QByteArray& path, const Route& route);
    void clearRoutes();
    // Lets the answers held at the gate go, and every later one at once; clearRoutes closes all gates.
    void release(const QByteArray& gate);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QByteArray& path) const;
    void clearRequests();

    // PEM files of the CA that issued the service's certificate, and of another CA that did not.
    static QString caCertificatePath();
    static QString otherCaCertificatePath();

    HttpsService(const HttpsService&) = delete;
    HttpsService& operator=(const HttpsService&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

namespace TestService {

// For network tests: the process's one service, started on first use, with BRINDLEMOOR_API_HOST,
// BRINDLEMOOR_CONTENT_HOST and BRINDLEMOOR_RAW_HOST set to it and BRINDLEMOOR_CA_CERTS to its CA. Call it in
// main before anything reads the host settings (BRINDLEMOOR_NET_TEST_MAIN does).
HttpsService& instance();

} // namespace TestService

#define BRINDLEMOOR_NET_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        TestEnv::prepare();                                                                                  \
        TestService::instance();                                                                             \
        QApplication app(argc, argv);                                                                        \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
