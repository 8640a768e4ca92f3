/*
 * Tests PopulationWorker against the shared HTTPS test service: each test routes an answer for
 * /api/pop/<key>, hands the worker a key and drives its fetch slot with blocking queued calls,
 * then waits for the updatePopulation reports gathered in a list. The answer rows pin down the
 * reported number for each kind of reply: the JSON population when it is an integer that fits an
 * int, 0 for other population values, and -1 when no population could be read. For the polling
 * test only, a chained message handler timestamps each logged population request against a shared
 * clock, so the ten-second period is measured where the worker sends. init starts the network
 * fixture and makes a fresh worker; cleanup stops the fixture before deleting it.
 */
#include "globals.h"
#include "httpsservice.h"
#include "logcapture.h"
#include "networkfixture.h"
#include "populationworker.h"
#include "testenv.h"
#include "testlimits.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

using Report = QPair<QString, int>;

namespace {

// When the worker sent each population request, by the line it logs as it sends: what the service sees
// comes later by however long the connection takes on a busy machine.
QMutex sentMutex;
// Started by the polling test just before it sets the first key, so every recorded time is
// milliseconds since then.
QElapsedTimer sentClock;
// Appended by the handler on whatever thread logs the line and read by the test thread, hence
// always under sentMutex.
QList<qint64> sent;
// The handler that was active before recordSend went in; chaining to it lets every message still
// reach the earlier handlers.
QtMessageHandler previousHandler = nullptr;

// Records only lines that start "GET: " and name /api/pop/, so other requests and messages add no
// times but still pass through.
void recordSend(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.startsWith(QLatin1String("GET: ")) && text.contains(QLatin1String("/api/pop/"))) {
        QMutexLocker lock(&sentMutex);
        sent.append(sentClock.elapsed());
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

// Hands back a copy taken under the lock, so the caller can read it while the handler keeps
// appending.
QList<qint64> sendTimes()
{
    QMutexLocker lock(&sentMutex);
    return sent;
}

} // namespace

class PopulationWorkerTest : public QObject
{
    Q_OBJECT

private:
    // One service shared by every test, which is why init clears its routes and recorded requests.
    HttpsService& service = TestService::instance();
    PopulationWorker* worker = nullptr;
    // The worker emits on its own thread, so these reports arrive queued and are appended only
    // while a QTRY macro or qWait runs this thread's event loop.
    QList<Report> reports;

    // Blocking, so the key is in place on the worker's thread before the test takes its next step;
    // invoking by name requires setGameserver to be a slot or invokable.
    void setGameserver(const QString& key)
    {
        QMetaObject::invokeMethod(worker, "setGameserver", Qt::BlockingQueuedConnection, Q_ARG(QString, key));
    }

    // What a tick does, without waiting ten seconds for it.
    void tick() { QMetaObject::invokeMethod(worker, "fetch", Qt::BlockingQueuedConnection); }

private slots:
    // Every test starts with no routes, no recorded requests, no reports and a new worker.
    void init()
    {
        NetworkFixture::start();
        service.clearRoutes();
        service.clearRequests();
        reports.clear();
        worker = new PopulationWorker();
        connect(worker, &PopulationWorker::updatePopulation, this,
                [this](QString gameserver, int population) {
                    reports.append({gameserver, population});
                });
    }

    // The fixture is stopped before the worker is deleted, the same order the shut-down test
    // checks.
    void cleanup()
    {
        NetworkFixture::stop();
        delete worker;
        worker = nullptr;
    }

    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("population");

        QTest::newRow("a population") << 200 << QByteArray(R"({"population": 57})") << 57;
        QTest::newRow("zero is online with nobody") << 200 << QByteArray(R"({"population": 0})") << 0;
        // -1 stands for "no population read": a missing key, a body that is not JSON, a top-level
        // array or an error status.
        QTest::newRow("no population") << 200 << QByteArray(R"({"players": 57})") << -1;
        QTest::newRow("not JSON") << 200 << QByteArray("57") << -1;
        QTest::newRow("an array") << 200 << QByteArray(R"([{"population": 57}])") << -1;
        QTest::newRow("error status, body unread") << 500 << QByteArray(R"({"population": 57})") << -1;
        // These rows show that a population value only passes through when it is an integral JSON
        // number within int range; 3000000000 exceeds it, so it reads as 0 like a string, a
        // fraction or null.
        QTest::newRow("a string reads as 0") << 200 << QByteArray(R"({"population": "57"})") << 0;
        QTest::newRow("a fraction reads as 0") << 200 << QByteArray(R"({"population": 57.5})") << 0;
        QTest::newRow("too large reads as 0") << 200 << QByteArray(R"({"population": 3000000000})") << 0;
        QTest::newRow("null reads as 0") << 200 << QByteArray(R"({"population": null})") << 0;
    }

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, population);
        // A key of its own per row, so no answer of another row can come from the disk cache.
        const QString key = QString::fromLatin1(QTest::currentDataTag());
        // Data tags hold spaces, so the key is percent-encoded to match the request path, for
        // example "a population" becomes /api/pop/a%20population.
        const QByteArray path = "/api/pop/" + QUrl::toPercentEncoding(key);
        service.route("GET", path, Route::json(body, status));

        LogCapture log;
        setGameserver(key);
        tick();
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, TestLimits::kHungMs);
        QCOMPARE(reports.at(0), Report(key, population));
        // Exactly one request per tick, whatever the answer: a failed answer is not retried.
        QCOMPARE(service.requests(path).size(), 1);

        // One response line per reply; on an error status the body is not read, so there is no
        // "got pop for" line, while for any other status the key is logged and then the number on
        // a line of its own, -1 included.
        QCOMPARE(log.linesStartingWith(QStringLiteral("PopulationWorker::onResponse")).size(), 1);
        if (status >= 400) {
            QVERIFY(log.lines().contains(QStringLiteral(
                "Unexpected error while getting population:  QNetworkReply::InternalServerError")));
            QVERIFY(log.linesStartingWith(QStringLiteral("got pop for")).isEmpty());
        } else {
            QVERIFY(log.lines().contains(QStringLiteral("got pop for \"%1\"").arg(key)));
            QVERIFY(log.lines().contains(QString::number(population)));
        }
    }

    void keyFillsOneSegment()
    {
        // Each character here has to be encoded for the key to remain one path segment: "/" gives
        // %2F, " " gives %20, "?" gives %3F and "#" gives %23, which the route spells out.
        const QString key = QStringLiteral("plum/tart ?#");
        service.route("GET", "/api/pop/plum%2Ftart%20%3F%23", Route::json(R"({"population": 3})"));
        setGameserver(key);
        tick();
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, TestLimits::kHungMs);
        QCOMPARE(reports.at(0), Report(key, 3));
    }

    void emptyKeySendsNothing()
    {
        service.route("GET", "/api/pop/hailpuff", Route::json(R"({"population": 8})"));
        setGameserver(QString());
        tick();
        // An empty key must not cause a request; 300 ms gives a wrongly sent one time to reach the
        // service before the count is checked.
        QTest::qWait(300);
        QCOMPARE(service.requests().size(), 0);
        QCOMPARE(reports.size(), 0);

        // The same worker then sends and reports normally once a real key is set.
        setGameserver(QStringLiteral("hailpuff"));
        tick();
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, TestLimits::kHungMs);
        QCOMPARE(reports.at(0), Report(QStringLiteral("hailpuff"), 8));
    }

    void lateAnswerKeepsItsKey()
    {
        Route slow = Route::json(R"({"population": 12})");
        // The 400 ms delay keeps the reply under way while the key changes to fizzwick.
        slow.delayMs = 400;
        service.route("GET", "/api/pop/plumtart", slow);
        setGameserver(QStringLiteral("plumtart"));
        tick();
        setGameserver(QStringLiteral("fizzwick"));
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, TestLimits::kHungMs);
        // The report carries the key the request was sent for, not the one current when the answer
        // came.
        QCOMPARE(reports.at(0), Report(QStringLiteral("plumtart"), 12));
    }

    // Waits out two real periods (about 20 s).
    void pollsEveryTenSeconds()
    {
        service.route("GET", "/api/pop/plumtart", Route::json(R"({"population": 1})"));
        service.route("GET", "/api/pop/fizzwick", Route::json(R"({"population": 2})"));
        sent.clear();
        // Installed only for this test and put back by the scope guard, even when a failed check
        // returns from the test early.
        previousHandler = qInstallMessageHandler(recordSend);
        const auto restore = qScopeGuard([] { qInstallMessageHandler(previousHandler); });
        sentClock.start();
        setGameserver(QStringLiteral("plumtart"));
        // No tick is invoked here, so the first send comes from the worker's own timer; its time,
        // measured from just before the key was set, shows a key does not trigger an immediate
        // fetch.
        QTRY_COMPARE_WITH_TIMEOUT(sendTimes().size(), 1, TestLimits::kHungMs);
        const qint64 first = sendTimes().at(0);
        // A coarse timer may fire up to 5 % early or late.
        QVERIFY2(first >= 9400 && first <= 11000, qPrintable(QString::number(first)));

        QTest::qWait(2000);
        // A new key neither restarts the period nor sends a request of its own.
        setGameserver(QStringLiteral("fizzwick"));
        QTest::qWait(500);
        // At 2.5 s after the first send there is still only that one: the key change sent nothing.
        QCOMPARE(sendTimes().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(sendTimes().size(), 2, TestLimits::kHungMs);
        const qint64 second = sendTimes().at(1);
        QTRY_COMPARE_WITH_TIMEOUT(service.requests().size(), 2, TestLimits::kHungMs);
        // The gap between the two sends at the worker is what is checked, not when the service saw
        // them, which lags by however long each connection takes.
        QVERIFY2(second - first >= 9000 && second - first <= 11000,
                 qPrintable(QString::number(second - first)));
        // The second request already uses the new key, taken up by the next tick without a request
        // of its own.
        QCOMPARE(service.requests().at(0).path, QByteArray("/api/pop/plumtart"));
        QCOMPARE(service.requests().at(1).path, QByteArray("/api/pop/fizzwick"));
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 2, TestLimits::kHungMs);
        QCOMPARE(reports.at(1), Report(QStringLiteral("fizzwick"), 2));
    }

    // Only a key is set and no fetch made, so the only thing under test is tearing down a worker
    // whose timer lives on the network thread.
    void shutDownStopsTheTimerOnItsThread()
    {
        setGameserver(QStringLiteral("plumtart"));
        LogCapture log;
        NetworkFixture::stop();
        delete worker; // on the GUI thread, after the network thread has ended, as at shut-down
        worker = nullptr;
        // Passes only if no log line contains Qt's warning about stopping timers from another
        // thread.
        QVERIFY2(!log.contains(QStringLiteral("Timers cannot be stopped")), qPrintable(log.text()));
    }
};

BRINDLEMOOR_NET_TEST_MAIN(PopulationWorkerTest)
#include "test_populationworker.moc"
