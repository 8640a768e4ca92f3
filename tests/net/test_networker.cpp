/*
 * Tests the network worker against the local HTTPS service: each test routes an answer on the
 * service, issues a GET or POST from the worker's own thread, and waits until a Recorder holds
 * what the reply handler saw. init starts the network fixture, creates a fresh worker and empties
 * the service's routes and recorded requests. cleanup stops the fixture, deletes the worker and
 * restores the 60000 ms transfer timeout that one test lowers. The checks compare the worker's
 * outcome with what the service recorded: headers, JSON bodies, disk caching next to 5xx answers,
 * log lines, size caps, redirects, stalls and the lifetime of replies.
 */
#include "abstractnetworker.h"
#include "fixtures.h"
#include "globals.h"
#include "httpsservice.h"
#include "logcapture.h"
#include "networkfixture.h"
#include "serviceurls.h"
#include "testenv.h"
#include "testlimits.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// A copy of a finished reply's state, taken inside the handler so the test thread can read it
// after the reply is gone. A default Outcome (no error, status 0, empty body) is also what at()
// returns for an index not yet filled.
struct Outcome
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when the reply has no HTTP status, as with a refused connection, since an invalid
    // QVariant converts to 0.
    int status = 0;
    QByteArray body;
    bool fromCache = false;
    QByteArray location;
    QString failure; // the text the user is shown
};

// Collects what the handler of each finished reply saw; the handlers run on the network thread.
class Recorder
{
public:
    // The lambda captures this, so the Recorder must outlive every reply it is handed to. Each
    // call of the lambda appends exactly one Outcome, which is what the count checks rely on to
    // catch a handler called twice.
    AbstractNetWorker::ReplyHandler handler()
    {
        return [this](QSharedPointer<QNetworkReply> reply) {
            Outcome outcome;
            outcome.error = reply->error();
            outcome.failure = AbstractNetWorker::failureText(reply.data());
            outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // The body is read only while the reply is open; otherwise it stays empty.
            if (reply->isOpen())
                outcome.body = reply->readAll();
            outcome.fromCache = reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool();
            outcome.location = reply->rawHeader("Location");
            // The lock covers only the append, because the test thread polls count() and at()
            // while this runs on the network thread.
            QMutexLocker lock(&mutex);
            outcomes.append(outcome);
        };
    }

    int count() const
    {
        QMutexLocker lock(&mutex);
        return outcomes.size();
    }

    Outcome at(int i) const
    {
        QMutexLocker lock(&mutex);
        // value() rather than at(), so reading ahead of the handler yields a default Outcome
        // instead of asserting.
        return outcomes.value(i);
    }

private:
    // Mutable so that the const readers can lock it.
    mutable QMutex mutex;
    QList<Outcome> outcomes;
};

QUrl serviceUrl(const QString& path)
{
    return TestService::instance().url(path);
}

} // namespace

class NetWorkerTest : public QObject
{
    Q_OBJECT

private:
    HttpsService& service = TestService::instance();
    AbstractNetWorker* worker = nullptr;

    // The request is issued from inside runOn, on the worker's thread, which is where the worker
    // lives according to workerLivesOnNetworkThread; noCache is passed to the worker unchanged.
    void get(const QUrl& url, Recorder& recorder, bool noCache = false)
    {
        NetworkFixture::runOn(worker, [&] { worker->get(url, recorder.handler(), noCache); });
    }

    // Selects the kind of answer, which sets its size cap (see answerCaps); the cache stays
    // allowed.
    void get(const QUrl& url, Recorder& recorder, AbstractNetWorker::Answer kind)
    {
        NetworkFixture::runOn(worker, [&] { worker->get(url, recorder.handler(), false, kind); });
    }

    void post(const QUrl& url, const QJsonDocument& document, Recorder& recorder)
    {
        NetworkFixture::runOn(worker, [&] { worker->post(url, document, recorder.handler()); });
    }

private slots:
    void init()
    {
        NetworkFixture::start();
        // No parent: cleanup deletes it by hand, and replyNobodyTakes may delete it earlier and
        // set the pointer to null, which cleanup's delete then ignores.
        worker = new AbstractNetWorker(nullptr);
        service.clearRoutes();
        service.clearRequests();
    }

    void cleanup()
    {
        NetworkFixture::stop();
        delete worker;
        worker = nullptr;
        // Restores the limit that stalledTransferEndsWithError lowers to 700 ms, so later tests
        // run with the worker's usual timeout.
        AbstractNetWorker::setTransferTimeoutMs(60000);
    }

    void workerLivesOnNetworkThread()
    {
        QCOMPARE(worker->thread(), LauncherGlobals::NETWORK_THREAD.data());
        QVERIFY(worker->thread() != QThread::currentThread());
    }

    void userAgentOnEveryRequest_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::newRow("GET") << QByteArray("GET");
        QTest::newRow("POST") << QByteArray("POST");
    }

    void userAgentOnEveryRequest()
    {
        QFETCH(QByteArray, method);
        // One path per method, so the recorded list for a path holds only the request of this row.
        const QByteArray path = "/agent/" + method.toLower();
        service.route(method, path, Route::json("{}"));
        Recorder recorder;
        if (method == "GET")
            get(serviceUrl(QString::fromLatin1(path)), recorder);
        else
            post(serviceUrl(QString::fromLatin1(path)), QJsonDocument(QJsonObject()), recorder);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, TestLimits::kHungMs);
        QCOMPARE(recorder.at(0).error, QNetworkReply::NoError);
        const QList<RecordedRequest> requests = service.requests(path);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).method, method);
        QCOMPARE(requests.at(0).header("User-Agent"), QByteArray("BrindlemoorLauncher 2.4.2"));
    }

    void postSendsIndentedJson()
    {
        service.route("POST", "/api/Launcher/Login", Route::json(R"({"success":true})"));
        // Worked example: the keys come out sorted and four-space indented with a trailing
        // newline, so password precedes username in the expected body.
        const QJsonDocument document(QJsonObject{{QStringLiteral("username"), QStringLiteral("Wumble")},
                                                 {QStringLiteral("password"), 7}});
        Recorder recorder;
        post(ServiceUrls::launcherLogin(), document, recorder);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, TestLimits::kHungMs);
        QCOMPARE(recorder.at(0).body, QByteArray(R"({"success":true})"));
        const QList<RecordedRequest> requests = service.requests("/api/Launcher/Login");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(requests.at(0).body,
                 QByteArray("{\n    \"password\": 7,\n    \"username\": \"Wumble\"\n}\n"));
    }

    void diskCache_data()
    {
        QTest::addColumn<bool>("noCache");
        QTest::addColumn<int>("expectedRequests");
        // Example: the first answer carries max-age=600, so a second GET within ten minutes is
        // served from disk and the service records one request; with the cache bypassed it records
        // two.
        QTest::newRow("cache allowed: the fresh answer is served from the cache") << false << 1;
        QTest::newRow("cache bypassed: every request reaches the service") << true << 2;
    }

    void diskCache()
    {
        QFETCH(bool, noCache);
        QFETCH(int, expectedRequests);
        // Separate paths per row keep an entry cached by one row from answering the other.
        const QByteArray path = noCache ? "/cache/bypassed" : "/cache/allowed";
        Route fresh = Route::json(R"({"v":1})");
        fresh.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=600")));
        service.route("GET", path, fresh);

        Recorder recorder;
        get(serviceUrl(QString::fromLatin1(path)), recorder, noCache);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, TestLimits::kHungMs);
        get(serviceUrl(QString::fromLatin1(path)), recorder, noCache);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, TestLimits::kHungMs);

        QCOMPARE(service.requests(path).size(), expectedRequests);
        QCOMPARE(recorder.at(0).fromCache, false);
        QCOMPARE(recorder.at(1).fromCache, !noCache);
        QCOMPARE(recorder.at(1).body, QByteArray(R"({"v":1})"));
        QCOMPARE(recorder.at(1).error, QNetworkReply::NoError);
    }

    // The toolkit would answer a 5xx status with the answer stored for the URL, as a success (and at times
    // with the error's body spliced onto it). Both rows failed that way before the launcher's own cache.
    void serverErrorIsNotHiddenByTheCache_data()
    {
        QTest::addColumn<bool>("noCache");
        QTest::addColumn<QByteArray>("storedCacheControl");
        // An empty value adds no Cache-Control header, so the stored answer is not fresh and the
        // next request goes to the service anyway.
        QTest::newRow("cache allowed, stored answer no longer fresh") << false << QByteArray();
        QTest::newRow("cache bypassed, stored answer still fresh") << true << QByteArray("max-age=600");
    }

    void serverErrorIsNotHiddenByTheCache()
    {
        QFETCH(bool, noCache);
        QFETCH(QByteArray, storedCacheControl);
        const QByteArray path = noCache ? "/stale/bypassed" : "/stale/allowed";
        Route first = Route::json(R"({"population": 12})");
        if (!storedCacheControl.isEmpty())
            first.headers.append(qMakePair(QByteArray("Cache-Control"), storedCacheControl));
        service.route("GET", path, first);
        Recorder recorder;
        get(serviceUrl(QString::fromLatin1(path)), recorder, noCache);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, TestLimits::kHungMs);
        QCOMPARE(recorder.at(0).error, QNetworkReply::NoError);

        // Each pass reroutes the path to an error; the final total of 3 requests (the first answer
        // plus 500 and 503) shows that both errors came from the network and not from the cache.
        for (int status : {500, 503}) {
            service.route("GET", path, Route::text("down for baking", status));
            const int before = recorder.count();
            get(serviceUrl(QString::fromLatin1(path)), recorder, noCache);
            QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), before + 1, TestLimits::kHungMs);
            // The new outcome sits at the index equal to the count taken before the request.
            const Outcome outcome = recorder.at(before);
            // The body serves as the failure message, so a stored answer handed over in place of
            // the error shows up in the log.
            QVERIFY2(outcome.error != QNetworkReply::NoError, outcome.body.constData());
            QCOMPARE(outcome.fromCache, false);
            QCOMPARE(outcome.status, status);
        }
        QCOMPARE(service.requests(path).size(), 3);
    }

    void logLines()
    {
        service.route("GET", "/log/get", Route::text("ok"));
        service.route("POST", "/log/post", Route::text("ok"));
        LogCapture log;
        Recorder recorder;
        const QUrl getUrl = serviceUrl(QStringLiteral("/log/get"));
        const QUrl postUrl = serviceUrl(QStringLiteral("/log/post"));
        get(getUrl, recorder);
        post(postUrl, QJsonDocument(QJsonObject()), recorder);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, TestLimits::kHungMs);

        // The URL is logged in QDebug's form of a QUrl, quoted inside QUrl(...).
        const QString urlText = QStringLiteral("QUrl(\"%1\")").arg(getUrl.toString());
        const QStringList sent = log.linesStartingWith(QStringLiteral("GET: "));
        QCOMPARE(sent.size(), 1);
        // "GET:", the URL, "::", the thread id, "::", the same id again.
        const QStringList items = sent.at(0).split(QLatin1Char(' '));
        QCOMPARE(items.size(), 6);
        QCOMPARE(items.at(1), urlText);
        QCOMPARE(items.at(2), QStringLiteral("::"));
        QCOMPARE(items.at(4), QStringLiteral("::"));
        QCOMPARE(items.at(3), items.at(5));

        const QStringList finished = log.linesStartingWith(QStringLiteral("GET FINISHED: "));
        QCOMPARE(finished.size(), 1);
        QVERIFY2(
            finished.at(0).startsWith(QStringLiteral("GET FINISHED: ") + urlText + QStringLiteral(" :: ")),
            qPrintable(finished.at(0)));
        // The reply finishes on the thread that sent it.
        QCOMPARE(finished.at(0).section(QLatin1Char(' '), -1), items.at(3));

        // The prefix matches both a send line and a finished line, so a single match shows that a
        // POST logs only its finished line.
        const QStringList posted = log.linesStartingWith(QStringLiteral("POST"));
        QCOMPARE(posted.size(), 1);
        QVERIFY2(posted.at(0).startsWith(
                     QStringLiteral("POST FINISHED: QUrl(\"%1\") :: ").arg(postUrl.toString())),
                 qPrintable(posted.at(0)));
    }

    void closedPortCallsHandlerOnce()
    {
        // Listening and then closing leaves a local port that most likely has no listener, so
        // connecting to it is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();

        LogCapture log;
        Recorder recorder;
        const QUrl url(QStringLiteral("https://127.0.0.1:%1/closed").arg(port));
        get(url, recorder);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, TestLimits::kHungMs);
        QCOMPARE(recorder.at(0).error, QNetworkReply::ConnectionRefusedError);
        // The pause leaves room for a second call of the handler or a second finished line, which
        // the following checks would catch.
        QTest::qWait(300);
        QCOMPARE(recorder.count(), 1);
        QCOMPARE(
            log.linesStartingWith(QStringLiteral("GET FINISHED: QUrl(\"%1\")").arg(url.toString())).size(),
            1);
    }

    // A server that sends more than an answer of its kind may have: the reply ends as soon as the cap is
    // passed, with or without a length announced, and fails like any network error.
    void answerCaps_data()
    {
        using Answer = AbstractNetWorker::Answer;
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<bool>("accepted");
        // Worked example: the JSON cap is 16777216 bytes, so a body of exactly that size passes
        // and 16777217 fails; the icon cap is 4194304.
        const qint64 json = 16 * 1024 * 1024;
        const qint64 icon = 4 * 1024 * 1024;
        QTest::newRow("JSON at its cap") << QByteArray("GET") << int(Answer::Json) << json << false << true;
        QTest::newRow("JSON one byte over")
            << QByteArray("GET") << int(Answer::Json) << json + 1 << false << false;
        QTest::newRow("JSON over, no length")
            << QByteArray("GET") << int(Answer::Json) << json + 1 << true << false;
        // post() takes no kind; the row's Json kind only sets the expected text, so this row shows
        // that POST answers are held to the JSON cap.
        QTest::newRow("POST answer over")
            << QByteArray("POST") << int(Answer::Json) << json + 1 << true << false;
        // The manifest row reuses the JSON size, so it fails only if the manifest cap is no larger
        // than the JSON cap.
        QTest::newRow("manifest over")
            << QByteArray("GET") << int(Answer::Manifest) << json + 1 << true << false;
        QTest::newRow("icon at its cap") << QByteArray("GET") << int(Answer::Icon) << icon << true << true;
        QTest::newRow("icon one byte over")
            << QByteArray("GET") << int(Answer::Icon) << icon + 1 << true << false;
    }

    void answerCaps()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, kind);
        QFETCH(qint64, size);
        QFETCH(bool, chunked);
        QFETCH(bool, accepted);
        const auto answer = AbstractNetWorker::Answer(kind);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        Route big;
        big.bodyFile = folder.filePath(QStringLiteral("body"));
        QVERIFY(Fixtures::writeFile(big.bodyFile, QByteArray(int(size), ' ')));
        big.chunked = chunked;
        // Hashing the data tag gives every row its own path.
        const QByteArray path = "/big/" + QByteArray::number(qHash(QTest::currentDataTag()));
        service.route(method, path, big);

        LogCapture log;
        Recorder recorder;
        if (method == "POST")
            post(serviceUrl(QString::fromLatin1(path)), QJsonDocument(QJsonObject()), recorder);
        else
            get(serviceUrl(QString::fromLatin1(path)), recorder, answer);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, TestLimits::kHungMs);
        const QStringList aborted = log.linesStartingWith(QStringLiteral("Answer larger than"));
        // An accepted answer must arrive whole, with no abort line in the log.
        if (accepted) {
            QCOMPARE(recorder.at(0).error, QNetworkReply::NoError);
            QCOMPARE(recorder.at(0).body.size(), int(size));
            QCOMPARE(aborted, QStringList());
        } else {
            // A capped answer reports the cancel error, although the handler's failure text names
            // the size.
            QCOMPARE(recorder.at(0).error, QNetworkReply::OperationCanceledError);
            // Nobody cancelled anything: the text says the answer was too large.
            QCOMPARE(
                recorder.at(0).failure,
                QStringLiteral("Answer larger than %1 bytes").arg(AbstractNetWorker::maxAnswerBytes(answer)));
            QCOMPARE(aborted.size(), 1);
            QVERIFY2(aborted.at(0).startsWith(QStringLiteral("Answer larger than %1 bytes, aborting:")
                                                  .arg(AbstractNetWorker::maxAnswerBytes(answer))),
                     qPrintable(aborted.at(0)));
        }
    }

    void redirectIsHandedOverAsItCame()
    {
        // The redirect route answers with status 302, the body "moved" and the target in Location.
        service.route("GET", "/moved", Route::redirect(serviceUrl(QStringLiteral("/target")).toEncoded()));
        service.route("GET", "/target", Route::text("followed"));
        Recorder recorder;
        get(serviceUrl(QStringLiteral("/moved")), recorder);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, TestLimits::kHungMs);
        QCOMPARE(recorder.at(0).error, QNetworkReply::NoError);
        QCOMPARE(recorder.at(0).status, 302);
        QCOMPARE(recorder.at(0).body, QByteArray("moved"));
        QCOMPARE(recorder.at(0).location, serviceUrl(QStringLiteral("/target")).toEncoded());
        // The pause gives the worker time to follow the redirect if it did; the target must still
        // have no requests and the handler must have run once.
        QTest::qWait(300);
        QCOMPARE(service.requests("/target").size(), 0);
        QCOMPARE(recorder.count(), 1);
    }

    void stalledTransferEndsWithError()
    {
        QCOMPARE(AbstractNetWorker::transferTimeoutMs(), 60000); // the product's limit
        // A stall of 700 ms ends the test quickly; the lower bound of 600 ms below leaves 100 ms
        // of slack for timer precision.
        AbstractNetWorker::setTransferTimeoutMs(700);
        Route stalled = Route::text(QByteArray(4096, 'x'));
        stalled.stall = true;
        service.route("GET", "/stall", stalled);

        Recorder recorder;
        QElapsedTimer clock;
        clock.start();
        get(serviceUrl(QStringLiteral("/stall")), recorder);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, TestLimits::kHungMs);
        QVERIFY2(clock.elapsed() >= 600, qPrintable(QString::number(clock.elapsed())));
        // The toolkit aborts the stalled reply.
        QCOMPARE(recorder.at(0).error, QNetworkReply::OperationCanceledError);
    }

    void heldHandleKeepsReplyUntilDropped()
    {
        service.route("GET", "/held", Route::text("kept"));
        QSharedPointer<QNetworkReply> held;
        // Atomic, because the handler increments it on the network thread while the test thread
        // polls it.
        QAtomicInt calls;
        NetworkFixture::runOn(worker, [&] {
            worker->get(serviceUrl(QStringLiteral("/held")), [&](QSharedPointer<QNetworkReply> reply) {
                held = reply;
                calls.ref();
            });
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls.loadAcquire(), 1, TestLimits::kHungMs);

        QPointer<QNetworkReply> watched;
        bool aliveAfterEvents = false;
        bool aliveRightAfterDrop = false;
        // The QPointer is set and read only on the network thread, which owns the reply.
        NetworkFixture::runOn(worker, [&] { watched = held.data(); });
        // Let the network thread run its pending events: the held reply must survive them.
        QTest::qWait(200);
        NetworkFixture::runOn(worker, [&] {
            aliveAfterEvents = !watched.isNull();
            // Dropping the last shared reference must not destroy the reply within this same call;
            // it goes only after control returns to the thread's event loop, which the final wait
            // observes.
            held.clear();
            aliveRightAfterDrop = !watched.isNull();
        });
        QVERIFY(aliveAfterEvents);
        QVERIFY(aliveRightAfterDrop);
        QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), TestLimits::kHungMs);
    }

    void replyNobodyTakes_data()
    {
        QTest::addColumn<bool>("workerGoesFirst");
        QTest::newRow("worker destroyed while its request runs") << true;
        QTest::newRow("request under way at shut-down") << false;
    }

    // Neither reaches a handler, and the manager destroyed after its thread raises no toolkit warning.
    void replyNobodyTakes()
    {
        QFETCH(bool, workerGoesFirst);
        Route slow = Route::text("late");
        // 400 ms keeps the reply running while the worker is deleted; 1500 ms keeps it running
        // when the fixture stops.
        slow.delayMs = workerGoesFirst ? 400 : 1500;
        service.route("GET", "/late", slow);
        Recorder recorder;
        get(serviceUrl(QStringLiteral("/late")), recorder);
        if (workerGoesFirst) {
            // The worker is deleted on its own thread, with its request still running.
            NetworkFixture::runOn(worker, [&] { delete worker; });
            worker = nullptr;
        }
        QTRY_COMPARE_WITH_TIMEOUT(service.requests("/late").size(), 1, TestLimits::kHungMs);
        if (workerGoesFirst)
            QTRY_VERIFY_WITH_TIMEOUT(!NetworkFixture::replyUnderWay(), TestLimits::kHungMs);
        // Capture starts before stop(), so warnings raised while the thread and manager are torn
        // down are collected.
        LogCapture log;
        NetworkFixture::stop();
        QCOMPARE(recorder.count(), 0);
        QVERIFY2(!log.contains(QStringLiteral("Timers cannot be stopped")), qPrintable(log.text()));
    }
};

BRINDLEMOOR_NET_TEST_MAIN(NetWorkerTest)
#include "test_networker.moc"
