#include "httpsservice.h"

#include "testca.h"

#include <QFile>
#include <QMutexLocker>
#include <QSet>
#include <atomic>
#include <chrono>
#include <httplib.h>
#include <thread>

namespace {

QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

std::string str(const QByteArray& b)
{
    return std::string(b.constData(), size_t(b.size()));
}

// The target is split at its first "?", e.g. "/a?b=1&c" gives path "/a" and query "b=1&c"; header
// names are lower-cased, and of repeated headers QMap::insert keeps the last.
RecordedRequest record(const httplib::Request& req)
{
    RecordedRequest r;
    r.method = bytes(req.method);
    const QByteArray target = bytes(req.target);
    const int question = target.indexOf('?');
    r.path = question < 0 ? target : target.left(question);
    r.query = question < 0 ? QByteArray() : target.mid(question + 1);
    for (const auto& header : req.headers)
        r.headers.insert(bytes(header.first).toLower(), bytes(header.second));
    const QList<QByteArray> cookies = r.header("cookie").split(';');
    // Pieces are split on ";" and trimmed: "a=1; b=2" gives a→1 and b→2, while a piece without a
    // name before "=", or with no "=" at all as in an absent Cookie header, is skipped.
    for (const QByteArray& cookie : cookies) {
        const QByteArray trimmed = cookie.trimmed();
        const int eq = trimmed.indexOf('=');
        if (eq > 0)
            r.cookies.insert(trimmed.left(eq), trimmed.mid(eq + 1));
    }
    r.body = bytes(req.body);
    return r;
}

} // namespace

namespace {

// Builds a route with the status, body and one header; every other field keeps its default.
Route answer(int status, const QByteArray& body, const QByteArray& header, const QByteArray& value)
{
    Route r;
    r.status = status;
    r.body = body;
    r.headers.append(qMakePair(header, value));
    return r;
}

} // namespace

Route Route::text(const QByteArray& body, int status)
{
    return answer(status, body, "Content-Type", "text/plain");
}

Route Route::json(const QByteArray& body, int status)
{
    return answer(status, body, "Content-Type", "application/json");
}

Route Route::redirect(const QByteArray& location, int status)
{
    return answer(status, "moved", "Location", location);
}

struct HttpsService::Impl
{
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    quint16 port = 0;

    // Guards routes, requests and openGates, which the pool's handler threads and the test thread
    // both use; mutable so gateOpen() can lock it from a const method.
    mutable QMutex mutex;
    QMap<QPair<QByteArray, QByteArray>, Route> routes;
    QList<RecordedRequest> requests;
    QSet<QByteArray> openGates;

    bool gateOpen(const QByteArray& gate) const
    {
        QMutexLocker lock(&mutex);
        return openGates.contains(gate);
    }

    // Sleeps in small steps so that stop() is never held up by a delayed or stalled answer.
    bool sleepUnlessStopping(int ms) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (stopping)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !stopping;
    }

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        // Recorded before the lookup, so unrouted requests show up in requests() too.
        const RecordedRequest recorded = record(req);
        Route route;
        bool found = false;
        {
            QMutexLocker lock(&mutex);
            requests.append(recorded);
            const auto it = routes.constFind({recorded.method, recorded.path});
            if (it != routes.constEnd()) {
                // A copy, so the handler below can change it without the lock and without touching
                // the stored route.
                route = *it;
                found = true;
            }
        }
        if (!found || !route.compressed) {
            // The service library compresses whenever the request accepts it, and decides from the very
            // request object that the handler is given; the answer is written only after the handler.
            const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        }
        if (!found) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        if (route.handler) {
            // The handler runs without the lock held. Its status, headers, body and bodyFile
            // replace the route's; the delay is the larger of both, e.g. 100 and 250 give 250; its
            // gate is taken only when set; chunked, stall, endless and compressed stay as the
            // route had them.
            const Route computed = route.handler(recorded);
            route.status = computed.status;
            route.headers = computed.headers;
            route.body = computed.body;
            route.bodyFile = computed.bodyFile;
            route.delayMs = qMax(route.delayMs, computed.delayMs);
            if (!computed.gate.isEmpty())
                route.gate = computed.gate;
        }
        if (route.delayMs > 0 && !sleepUnlessStopping(route.delayMs)) {
            res.status = 503;
            return;
        }
        // Polled every 10 ms until release() puts the gate into openGates; a stop meanwhile
        // answers 503.
        while (!route.gate.isEmpty() && !gateOpen(route.gate)) {
            if (!sleepUnlessStopping(10)) {
                res.status = 503;
                return;
            }
        }

        res.status = route.status;
        std::string contentType = "application/octet-stream";
        // Content-Type is kept aside because each way of setting the body takes it as an argument
        // of its own, defaulting to application/octet-stream; other headers go into a multimap, so
        // two Set-Cookie entries both go out.
        for (const auto& header : route.headers) {
            if (header.first.toLower() == "content-type")
                contentType = str(header.second);
            else
                res.headers.emplace(str(header.first), str(header.second));
        }

        if (route.stall) {
            const std::string body = str(route.body);
            // The declared length is the whole body but only the first half is written, e.g. 5 of
            // 10 bytes, and a one-byte body sends nothing; returning false after the wait ends the
            // answer.
            res.set_content_provider(body.size(), contentType,
                                     [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0 && body.size() > 1)
                                             sink.write(body.data(), body.size() / 2);
                                         // Then nothing more until the service stops or a bound passes.
                                         sleepUnlessStopping(300000);
                                         return false;
                                     });
            return;
        }

        if (route.endless) {
            // An empty body is replaced by 64 KiB of 'e'; each call writes the whole body once
            // more.
            const std::string body = route.body.isEmpty() ? std::string(64 * 1024, 'e') : str(route.body);
            const std::shared_ptr<std::atomic<qint64>> sent = route.sentBytes;
            const std::shared_ptr<std::atomic<bool>> ended = route.ended;
            res.set_chunked_content_provider(
                contentType,
                [this, body, sent](size_t, httplib::DataSink& sink) {
                    if (stopping || !sink.write(body.data(), body.size()))
                        return false;
                    if (sent)
                        *sent += qint64(body.size());
                    return true;
                },
                [ended](bool) {
                    // Runs when the server lets go of the provider, whether the client left or the
                    // service stopped.
                    if (ended)
                        *ended = true;
                });
            return;
        }

        if (!route.bodyFile.isEmpty()) {
            // Shared by the provider copies so the file stays open as long as any of them; its
            // size is taken once, here.
            auto file = std::make_shared<QFile>(route.bodyFile);
            if (!file->open(QIODevice::ReadOnly)) {
                res.status = 500;
                return;
            }
            const size_t size = size_t(file->size());
            auto provider = [file](size_t offset, size_t length, httplib::DataSink& sink) {
                // One buffer per server thread, reused between calls; each call reads at most 256
                // KiB and seeks only when the offset is not where the last read ended.
                static thread_local QByteArray buffer;
                const size_t chunk = std::min<size_t>(length, 256 * 1024);
                buffer.resize(int(chunk));
                if (size_t(file->pos()) != offset)
                    file->seek(qint64(offset));
                const qint64 got = file->read(buffer.data(), qint64(chunk));
                if (got <= 0)
                    return false;
                return sink.write(buffer.constData(), size_t(got));
            };
            if (route.chunked) {
                res.set_chunked_content_provider(
                    contentType, [file, size, provider](size_t offset, httplib::DataSink& sink) {
                        if (offset >= size) {
                            sink.done();
                            return true;
                        }
                        return provider(offset, size - offset, sink);
                    });
            } else {
                res.set_content_provider(size, contentType, provider);
            }
            return;
        }

        if (route.chunked) {
            const std::string body = str(route.body);
            res.set_chunked_content_provider(contentType, [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body.size()) {
                    // Pieces of at most 16 KiB: a 40 KiB body goes as 16, 16 and 8 KiB, then
                    // done() on the next call.
                    const size_t chunk = std::min<size_t>(body.size() - offset, 16 * 1024);
                    if (!sink.write(body.data() + offset, chunk))
                        return false;
                } else {
                    sink.done();
                }
                return true;
            });
            return;
        }
        res.set_content(str(route.body), contentType);
    }
};

HttpsService::HttpsService()
    : d(new Impl)
{}

HttpsService::~HttpsService()
{
    stop();
}

bool HttpsService::start(quint16 port)
{
    // A running service is left as it is; start() after stop() builds a new server.
    if (d->server)
        return true;
    const TestCa::Material& ca = TestCa::material();
    d->server.reset(new httplib::SSLServer(ca.serverCert, ca.serverKey));
    if (!d->server->is_valid()) {
        d->server.reset();
        return false;
    }
    // Sixteen worker threads, so answers held by a delay, gate or stall keep other requests
    // waiting only once that many are held.
    d->server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Without it every small answer waits for the client's delayed acknowledgement (about 40 ms). Linux
    // gives the listening socket's option to every socket it accepts.
    d->server->set_tcp_nodelay(true);
    d->server->set_keep_alive_timeout(5);
    d->server->set_read_timeout(30, 0);
    d->server->set_write_timeout(30, 0);
    d->server->set_payload_max_length(64 * 1024 * 1024);
    // Matches any path, newlines included, so routing is done by handle() and not by the library.
    const char* any = R"([\s\S]*)";
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { d->handle(req, res); };
    d->server->Get(any, handler);
    d->server->Post(any, handler);
    d->server->Put(any, handler);
    d->server->Delete(any, handler);

    // With a port given, bind_to_port reports only success, so -1 marks failure; with 0,
    // bind_to_any_port returns the chosen port or -1.
    int bound = port ? (d->server->bind_to_port("127.0.0.1", port) ? port : -1)
                     : d->server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        d->server.reset();
        return false;
    }
    d->port = quint16(bound);
    d->stopping = false;
    d->thread = std::thread([this] { d->server->listen_after_bind(); });
    return true;
}

void HttpsService::stop()
{
    if (!d->server)
        return;
    // Set first, so held handlers answer 503 and streaming providers return; the listening thread
    // can then end and be joined before the server is destroyed.
    d->stopping = true;
    d->server->stop();
    if (d->thread.joinable())
        d->thread.join();
    d->server.reset();
}

quint16 HttpsService::port() const
{
    return d->port;
}

QString HttpsService::hostPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(d->port);
}

QUrl HttpsService::url(const QString& pathAndQuery) const
{
    return QUrl(QStringLiteral("https://") + hostPort() + pathAndQuery, QUrl::StrictMode);
}

void HttpsService::route(const QByteArray& method, const QByteArray& path, const Route& route)
{
    QMutexLocker lock(&d->mutex);
    d->routes.insert({method, path}, route);
}

void HttpsService::clearRoutes()
{
    QMutexLocker lock(&d->mutex);
    d->routes.clear();
    d->openGates.clear();
}

void HttpsService::release(const QByteArray& gate)
{
    QMutexLocker lock(&d->mutex);
    d->openGates.insert(gate);
}

QList<RecordedRequest> HttpsService::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

QList<RecordedRequest> HttpsService::requests(const QByteArray& path) const
{
    QMutexLocker lock(&d->mutex);
    QList<RecordedRequest> matching;
    for (const RecordedRequest& r : d->requests) {
        if (r.path == path)
            matching.append(r);
    }
    return matching;
}

void HttpsService::clearRequests()
{
    QMutexLocker lock(&d->mutex);
    d->requests.clear();
}

QString HttpsService::caCertificatePath()
{
    return TestCa::material().caPemPath;
}

QString HttpsService::otherCaCertificatePath()
{
    return TestCa::material().otherCaPemPath;
}

namespace TestService {

HttpsService& instance()
{
    // The lambda runs once, on first use, and the service is never deleted; the atexit hook stops
    // it so its thread is joined before the process ends, and the environment is set before
    // returning so that later reads of the host settings see this service.
    static HttpsService* service = [] {
        auto* s = new HttpsService();
        if (!s->start())
            qFatal("cannot start the local HTTPS service on 127.0.0.1");
        const QByteArray host = s->hostPort().toUtf8();
        qputenv("BRINDLEMOOR_API_HOST", host);
        qputenv("BRINDLEMOOR_CONTENT_HOST", host);
        qputenv("BRINDLEMOOR_RAW_HOST", host);
        qputenv("BRINDLEMOOR_CA_CERTS", HttpsService::caCertificatePath().toUtf8());
        std::atexit([] { instance().stop(); });
        return s;
    }();
    return *service;
}

} // namespace TestService
