/*
 * Exercises ServerListWorker end to end against a local HTTPS test service. Each test routes
 * canned answers for the server list, manifests, current-release queries and content-addressed
 * blobs, some of them held behind a named gate or stalled, and then queues fetches, update checks
 * and patches onto the worker. The Window helper turns every signal into a short text event, so
 * tests assert on the event sequence, on captured log lines, on the settings file and on files in
 * the server folder. init clears routes, recorded requests and the log, then builds a fresh worker
 * and window. cleanup deletes the worker on its own thread before deleting the window.
 */
#include "gameserverinfo.h"
#include "globals.h"
#include "httpsservice.h"
#include "logcapture.h"
#include "networkfixture.h"
#include "patcher.h"
#include "patchtestutil.h"
#include "serverlistworker.h"
#include "serviceurls.h"
#include "settings.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QPixmap>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

using namespace PatchTestUtil;

namespace {

// Every message of every thread while the suite runs.
LogCapture* g_log = nullptr;

// Matches a whole captured line exactly, so the expected text must include any quoting the logger
// added, as the quoted server names in the tests show. g_log is only set between initTestCase and
// cleanupTestCase.
bool logged(const QString& message)
{
    return g_log->lines().contains(message);
}

// Used where only the start of a line is fixed, such as a failure message whose tail holds a URL
// or error text.
bool loggedStartingWith(const QString& prefix)
{
    return !g_log->linesStartingWith(prefix).isEmpty();
}

// Parses the settings file as it now stands on disk. A file that cannot be opened gives an empty
// object. So does content that is not a JSON object, because QJsonDocument::fromJson returns a
// null document on a parse error.
QJsonObject settingsRoot()
{
    QFile file(StorageUtil::getSettingsPath());
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// QVERIFY inside a void helper records the failure and returns from this helper only. The calling
// test goes on, so a failed write is reported here first.
void writeSettings(const QJsonObject& root)
{
    QVERIFY(writeFile(StorageUtil::getSettingsPath(), QJsonDocument(root).toJson()));
}

} // namespace

// The main window's side: every signal of the worker arrives queued, in the order sent.
class Window : public QObject
{
    Q_OBJECT

public:
    // Booleans pass through QString::arg as integers. For example, "enable 2 0 0" reads as index 2
    // with both flags false, and "create 2 1 fizzwick" as index 2, installed, named fizzwick.
    explicit Window(ServerListWorker* worker)
    {
        connect(worker, &ServerListWorker::fetchFailed, this,
                [this](const QString& text) { events.append(QStringLiteral("failed ") + text); });
        connect(worker, &ServerListWorker::createWidget, this,
                [this](QVector<QPixmap*> icons, int index, bool installed, const GameServerInfo& info) {
                    // The window side frees the icon pointers it is sent, after noting how many
                    // arrived. Otherwise every created widget's pixmaps would stay allocated.
                    iconCounts.append(icons.size());
                    qDeleteAll(icons);
                    events.append(QStringLiteral("create %1 %2 %3").arg(index).arg(installed).arg(info.name));
                });
        connect(worker, &ServerListWorker::enableServer, this,
                [this](int index, bool supported, bool update) {
                    events.append(QStringLiteral("enable %1 %2 %3").arg(index).arg(supported).arg(update));
                });
        connect(worker, &ServerListWorker::patchDone, this,
                [this] { events.append(QStringLiteral("patch done")); });
        connect(worker, &ServerListWorker::patchError, this,
                [this](int code) { events.append(QStringLiteral("patch error %1").arg(code)); });
    }

    // Counts events by prefix. "patch" takes in both "patch done" and "patch error N", and
    // "enable" counts reports for every index.
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& event : events)
            n += event.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // Every signal in arrival order, as text. Tests compare whole slices of it or look for single
    // entries.
    QStringList events;
    // One entry per createWidget: the number of icons that signal carried.
    QList<int> iconCounts;
};

// Each test slot runs with a fresh worker and window made by init. The private helpers route
// answers on the shared service and queue calls onto the worker.
class ServerListWorkerTest : public QObject
{
    Q_OBJECT

private:
    // One service shared by the whole suite. Its routes and recorded requests persist until init
    // clears them.
    HttpsService& service() { return TestService::instance(); }
    // Recreated by init for each test. It is set to nullptr once deleted, which tells cleanup
    // there is nothing left to delete.
    ServerListWorker* worker = nullptr;
    Window* window = nullptr;

    // Absolute URL on the test service, used wherever a JSON answer must point back at another
    // route.
    QString url(const QString& path) { return service().url(path).toString(); }

    // Builds one list element whose four icon fields and manifest URL point at this service. The
    // manifest path is /manifests/<name>.json, so serveManifest with that path answers for this
    // server. The id is the name plus "-id".
    QJsonObject server(const QString& name)
    {
        return QJsonObject{
            {QStringLiteral("id"), name + QStringLiteral("-id")},
            {QStringLiteral("name"), name},
            {QStringLiteral("status"), QStringLiteral("UP")},
            {QStringLiteral("neutralIcon"), url(QStringLiteral("/icons/n.png"))},
            {QStringLiteral("hoverIcon"), url(QStringLiteral("/icons/h.png"))},
            {QStringLiteral("clickedIcon"), url(QStringLiteral("/icons/c.png"))},
            {QStringLiteral("disabledIcon"), url(QStringLiteral("/icons/d.png"))},
            {QStringLiteral("manifestUrl"), url(QStringLiteral("/manifests/%1.json").arg(name))}};
    }

    // A route set later for the same method and path takes the place of an earlier one;
    // updateChecks relies on this for the current-release path.
    void serveList(const QJsonArray& servers)
    {
        service().route("GET", "/api/v2/launcher/games", Route::json(QJsonDocument(servers).toJson()));
    }

    // With a gate, the answer waits for service().release(gate).
    void serveManifest(const QString& path, const QJsonObject& manifest,
                       const QByteArray& gate = QByteArray())
    {
        // An empty gate leaves the answer unheld. A named gate holds it until service().release
        // with that name.
        Route route = Route::json(QJsonDocument(manifest).toJson());
        route.gate = gate;
        service().route("GET", path.toUtf8(), route);
    }

    // The window connects right after the worker exists and before any call is queued, so the very
    // first signal already finds a receiver.
    void startWorker()
    {
        worker = new ServerListWorker(nullptr);
        window = new Window(worker);
    }

    // Queued calls run on the worker's thread in the order they were made, after whatever it is
    // already doing. So fetch, check and patch never run on the test thread, and a later queued
    // call starts only after the earlier call has returned.
    void fetch() { QMetaObject::invokeMethod(worker, &ServerListWorker::fetchServers, Qt::QueuedConnection); }
    // The worker is the lambda's context object, so the lambda runs on the worker's thread. The
    // pointer and index are copied in, and the index is passed on unchecked so tests can send -1
    // or one past the list.
    void check(int index)
    {
        QMetaObject::invokeMethod(
            worker, [w = worker, index] { w->checkForUpdates(index); }, Qt::QueuedConnection);
    }
    void patch(int index)
    {
        QMetaObject::invokeMethod(
            worker, [w = worker, index] { w->patch(index); }, Qt::QueuedConnection);
    }

    // Counts requests for an exact path since init cleared the record. Tests use it both to wait
    // until a gated request has arrived and to prove a request was never made.
    int requestCount(const QByteArray& path) { return service().requests(path).size(); }

private slots:
    void initTestCase()
    {
        // Both types travel as arguments of queued signals across threads. Registering them up
        // front lets Qt copy them into those queued calls.
        qRegisterMetaType<QVector<QPixmap*>>("QVector<QPixmap*>");
        qRegisterMetaType<GameServerInfo>("GameServerInfo");
        ServiceUrls::installTrustedRoots();
        // The capture exists before the network fixture starts, so messages from the network
        // thread's first work are caught.
        g_log = new LogCapture();
        NetworkFixture::start();
    }

    void cleanupTestCase()
    {
        // Stopped before the capture is deleted, so no thread can log into a freed capture.
        NetworkFixture::stop();
        delete g_log;
        g_log = nullptr;
    }

    void init()
    {
        // Each test starts from an empty root folder, so the settings file and server folders hold
        // only what the test itself writes.
        resetRootFolder();
        // Routes, recorded requests and log lines are cleared before the new worker exists, so
        // counts and log checks see only this test.
        service().clearRoutes();
        service().clearRequests();
        g_log->clear();
        startWorker();
    }

    void cleanup()
    {
        // The worker lives on the network thread and is destroyed there.
        ServerListWorker* w = worker;
        // A blocking queued call makes the test thread wait until the delete has run on the
        // worker's thread. shutDownDuringDownload has already deleted its worker and left the
        // pointer null, so nothing is sent in that case.
        if (w)
            QMetaObject::invokeMethod(
                w, [w] { delete w; }, Qt::BlockingQueuedConnection);
        worker = nullptr;
        // The window goes last, once no worker remains to signal it.
        delete window;
        window = nullptr;
    }

    void unusableLists_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failure"); // empty: no signal at all; "*": any text
        QTest::addColumn<bool>("stalled");    // half the body, then nothing: the stall limit ends it

        // An empty array and a JSON object both parse, so neither gives a failure signal. The
        // array nested inside the object yields no server.
        QTest::newRow("empty array") << QByteArray("[]") << 200 << QString() << false;
        QTest::newRow("object holding an array")
            << QByteArray("{\"servers\":[{\"name\":\"plumtart\"}]}") << 200 << QString() << false;
        // An empty body and a non-JSON page both give the fixed text "Bad server list".
        QTest::newRow("empty body") << QByteArray() << 200 << QStringLiteral("Bad server list") << false;
        QTest::newRow("html page") << QByteArray("<html><body>Maintenance</body></html>") << 200
                                   << QStringLiteral("Bad server list") << false;
        // A 503 fails the request even though its body is a valid empty array. The transfer
        // error's exact wording is not fixed here.
        QTest::newRow("server error") << QByteArray("[]") << 503 << QStringLiteral("*") << false;
        // Nobody cancelled anything: the window's title names the time-out.
        QTest::newRow("stalled answer") << QByteArray("[{\"name\":\"plumtart\"}]") << 200
                                        << QStringLiteral("Operation timed out") << true;
    }

    // For a row that expects no signal, the test waits for the request, then half a second, and
    // requires no event at all. Otherwise it waits for exactly one event. In every row, index 0
    // has no patcher afterwards.
    void unusableLists()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, failure);
        QFETCH(bool, stalled);
        Route answer = Route::text(body, status);
        answer.stall = stalled;
        if (stalled)
            AbstractNetWorker::setTransferTimeoutMs(700);
        // The guard restores the 60000 ms default however the test leaves, including the early
        // return of a failed QCOMPARE. Later tests therefore keep the normal limit.
        const auto restore = qScopeGuard([] { AbstractNetWorker::setTransferTimeoutMs(60000); });
        service().route("GET", "/api/v2/launcher/games", answer);
        fetch();
        if (failure.isEmpty()) {
            // The request must have been made before the quiet period counts; otherwise a slow
            // start could pass as silence.
            QTRY_COMPARE_WITH_TIMEOUT(requestCount("/api/v2/launcher/games"), 1, TestLimits::kHungMs);
            QTest::qWait(500);
            QCOMPARE(window->events, QStringList());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 1, TestLimits::kHungMs);
            if (failure == QLatin1String("*"))
                QVERIFY(window->events.first().size() > QStringLiteral("failed ").size());
            else
                QCOMPARE(window->events.first(), QStringLiteral("failed ") + failure);
        }
        QVERIFY(worker->getPatcher(0).isNull());
    }

    // One server at a time, in list order; a manifest that cannot be fetched leaves its server disabled.
    void walk()
    {
        // The three servers show three outcomes: plumtart's game program is missing, hailpuff's
        // manifest answers 404, and fizzwick's program is already on disk.
        serveList(QJsonArray{server(QStringLiteral("plumtart")), server(QStringLiteral("hailpuff")),
                             server(QStringLiteral("fizzwick"))});
        serveManifest(QStringLiteral("/manifests/plumtart.json"),
                      manifest(1, QJsonArray{entry(QStringLiteral("Plum.app/Contents/MacOS/Plum"), "p", 0)}));
        service().route("GET", "/manifests/hailpuff.json", Route::text("not found", 404));
        const QString fizz = StorageUtil::getServerFolder(QStringLiteral("fizzwick"));
        // The file is written with the same content the manifest names for it. So fizzwick is
        // created as installed and its enable reports no update.
        QVERIFY(writeFile(fizz + QStringLiteral("Fizz.app/Contents/MacOS/Fizz"), "f"));
        serveManifest(QStringLiteral("/manifests/fizzwick.json"),
                      manifest(1, QJsonArray{entry(QStringLiteral("Fizz.app/Contents/MacOS/Fizz"), "f", 1)}));

        fetch();
        // The events come in list order, each create before its enable. hailpuff gets a create but
        // no enable.
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 5, TestLimits::kHungMs);
        QCOMPARE(window->events,
                 (QStringList{QStringLiteral("create 0 0 plumtart"), QStringLiteral("enable 0 1 1"),
                              QStringLiteral("create 1 0 hailpuff"), QStringLiteral("create 2 1 fizzwick"),
                              QStringLiteral("enable 2 0 0")}));
        // Every created widget was sent four icons, one per icon field set by server().
        QCOMPARE(window->iconCounts, (QList<int>{4, 4, 4}));
        // A quiet wait proves the walk sends nothing after its last server.
        QTest::qWait(200);
        QCOMPARE(window->events.size(), 5);

        const QStringList names{QStringLiteral("plumtart"), QStringLiteral("hailpuff"),
                                QStringLiteral("fizzwick")};
        // A patcher exists for every listed server, including hailpuff whose manifest failed. Each
        // has its list index and lives on the network thread.
        for (int i = 0; i < names.size(); ++i) {
            const QPointer<Patcher> patcher = worker->getPatcher(i);
            QVERIFY(patcher);
            QCOMPARE(patcher->name, names.at(i));
            QCOMPARE(patcher->index, i);
            QCOMPARE(patcher->thread(), LauncherGlobals::NETWORK_THREAD.data());
        }
        // The missing program is the one file queued for plumtart.
        QCOMPARE(worker->getPatcher(0)->queuedFileCount(), 1);
        // Indices outside 0..2 give a null pointer rather than reading past the list.
        QVERIFY(worker->getPatcher(-1).isNull());
        QVERIFY(worker->getPatcher(3).isNull());
        QVERIFY(logged(QStringLiteral("Got icons for gameserver: \"hailpuff\"")));
        QVERIFY(logged(QStringLiteral("onManifest: 2 , 3")));
    }

    // The quality chosen in the settings counts from the next check on; a server without one gets "low".
    void textureQualityFromSettings()
    {
        // fizzwick stores the string "high". plumtart stores the number 3, which is not taken as a
        // quality, so plumtart ends with "low" just as a server without a setting would.
        writeSettings(QJsonObject{
            {QStringLiteral("servers"),
             QJsonObject{{QStringLiteral("fizzwick"),
                          QJsonObject{{QStringLiteral("textureQuality"), QStringLiteral("high")}}},
                         {QStringLiteral("plumtart"), QJsonObject{{QStringLiteral("textureQuality"), 3}}}}}});
        serveList(QJsonArray{server(QStringLiteral("fizzwick")), server(QStringLiteral("plumtart"))});
        // One manifest holding a high and a low texture file serves both servers. Any difference
        // in manifestFiles therefore comes only from each server's setting.
        const QJsonObject object =
            manifest(2,
                     QJsonArray{entry(QStringLiteral("tex-high.pak"), "h", 1, QStringLiteral("high")),
                                entry(QStringLiteral("tex-low.pak"), "l", 1, QStringLiteral("low"))},
                     url(QStringLiteral("/blobs/")));
        serveManifest(QStringLiteral("/manifests/fizzwick.json"), object);
        serveManifest(QStringLiteral("/manifests/plumtart.json"), object);
        fetch();
        // Both enables must have arrived, which means both manifests were read with the settings
        // in force.
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), 2, TestLimits::kHungMs);
        QCOMPARE(worker->getPatcher(0)->textureQuality, QStringLiteral("high"));
        QCOMPARE(worker->getPatcher(0)->manifestFiles, QSet<QString>{QStringLiteral("tex-high.pak")});
        QCOMPARE(worker->getPatcher(1)->textureQuality, QStringLiteral("low"));
        QCOMPARE(worker->getPatcher(1)->manifestFiles, QSet<QString>{QStringLiteral("tex-low.pak")});
    }

    // Update checks and the walk each have their own asset worker; one check at a time, a new manifest URL
    // counts for later checks and for the walk.
    void updateChecks()
    {
        // plumtart's manifest is held, so the walk stalls on server 0 while the checks run.
        // hailpuff's pinned manifest is empty and its current release points at hailpuff-new.json,
        // so the events and request counts show which manifest was read.
        serveList(QJsonArray{server(QStringLiteral("plumtart")), server(QStringLiteral("hailpuff"))});
        const QJsonObject object = manifest(1, QJsonArray{entry(QStringLiteral("x.bin"), "x", 1)});
        // Held until the check below has finished.
        serveManifest(QStringLiteral("/manifests/plumtart.json"), object, "walk");
        serveManifest(QStringLiteral("/manifests/hailpuff.json"), manifest(1, QJsonArray()));
        serveManifest(QStringLiteral("/manifests/hailpuff-new.json"), object);
        // The current-release answer for hailpuff names the new manifest URL.
        Route release =
            Route::json(QJsonDocument(QJsonObject{{QStringLiteral("manifestUrl"),
                                                   url(QStringLiteral("/manifests/hailpuff-new.json"))}})
                            .toJson());
        // Held until the second check has been turned away.
        release.gate = "release";
        // Kept out of the disk cache, which would otherwise stand in for the failing answer below.
        release.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
        service().route("GET", "/api/v2/client/hailpuff/current", release);

        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 1, TestLimits::kHungMs);
        QCOMPARE(window->events.first(), QStringLiteral("create 0 0 plumtart"));
        // The walk now waits for the first manifest.
        check(1);
        // Queued while the hailpuff check waits on its held current-release answer. This check is
        // turned away, not kept for later.
        check(0);
        QTRY_VERIFY_WITH_TIMEOUT(
            logged(QStringLiteral("update check already in progress; skipping request for 0")),
            TestLimits::kHungMs);
        // Releasing only after the request has arrived makes sure the gate really holds a request
        // in flight.
        QTRY_COMPARE_WITH_TIMEOUT(requestCount("/api/v2/client/hailpuff/current"), 1, TestLimits::kHungMs);
        service().release("release");
        QTRY_VERIFY_WITH_TIMEOUT(window->events.contains(QStringLiteral("enable 1 0 1")),
                                 TestLimits::kHungMs);
        // No current-release request for plumtart proves the dropped check never went out.
        QCOMPARE(requestCount("/api/v2/client/plumtart/current"), 0);
        // The check reports before the walk, which is still held on plumtart.
        QCOMPARE(window->events.at(1), QStringLiteral("enable 1 0 1"));

        service().release("walk");
        // Once the walk is let go, plumtart's enable arrives, then hailpuff is created and
        // enabled.
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 5, TestLimits::kHungMs);
        QCOMPARE(window->events.mid(2),
                 (QStringList{QStringLiteral("enable 0 0 1"), QStringLiteral("create 1 0 hailpuff"),
                              QStringLiteral("enable 1 0 1")}));
        // hailpuff.json was never asked for and hailpuff-new.json was asked for twice, once by the
        // check and once by the walk. So the walk used the URL the check learnt.
        QCOMPARE(requestCount("/manifests/hailpuff.json"), 0);
        QCOMPARE(requestCount("/manifests/hailpuff-new.json"), 2);

        // A failed current-release request and an answer without a URL both keep the URL the check learnt.
        service().route("GET", "/api/v2/client/hailpuff/current", Route::text("down", 500));
        // The 500 answer fails the current-release request. The check falls back to the learnt URL
        // and still reports.
        check(1);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 6, TestLimits::kHungMs);
        // The full line carries the transfer error text together with the request URL.
        QVERIFY(loggedStartingWith(QStringLiteral("current-release check failed: \"")));
        QVERIFY(logged(
            QStringLiteral("current-release check failed: \"%1\" -- falling back to pinned manifest URL")
                .arg(QStringLiteral("Error transferring %1 - server replied: Internal Server Error")
                         .arg(url(QStringLiteral("/api/v2/client/hailpuff/current"))))));
        // An answer whose manifestUrl is empty is treated like one without a URL.
        service().route("GET", "/api/v2/client/hailpuff/current", Route::json("{\"manifestUrl\":\"\"}"));
        check(1);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 7, TestLimits::kHungMs);
        QVERIFY(logged(QStringLiteral("current-release response had no manifestUrl; using pinned URL")));
        // Each of the two checks fetched hailpuff-new.json once more, making four, and the first
        // pinned manifest is still untouched.
        QCOMPARE(requestCount("/manifests/hailpuff-new.json"), 4);
        QCOMPARE(requestCount("/manifests/hailpuff.json"), 0);

        // A manifest that cannot be fetched ends the check without a word to the window, and frees it.
        service().route("GET", "/manifests/hailpuff-new.json", Route::text("gone", 404));
        // The manifest now answers 404, so this check ends with a log line and no event.
        check(1);
        QTRY_VERIFY_WITH_TIMEOUT(logged(QStringLiteral("update check: manifest fetch failed for index 1")),
                                 TestLimits::kHungMs);
        // This check going out and reporting shows the failed check released its place.
        check(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 8, TestLimits::kHungMs);
        QCOMPARE(window->events.last(), QStringLiteral("enable 0 0 1"));
    }

    // The window only asks for servers it was sent, but an index outside the list is never read.
    void indexOutsideList()
    {
        // Before any list has been fetched, every index is outside the list. The check is dropped
        // with a log line, and the patch answers with patch error 0.
        check(0);
        patch(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->events, QStringList{QStringLiteral("patch error 0")},
                                  TestLimits::kHungMs);
        QVERIFY(logged(QStringLiteral("update check for unknown server index 0 dropped")));

        // One server is listed, so after this fetch indices 1 and -1 lie outside the list.
        serveList(QJsonArray{server(QStringLiteral("plumtart"))});
        serveManifest(QStringLiteral("/manifests/plumtart.json"), manifest(1, QJsonArray()));
        fetch();
        // Three events: the earlier patch error, then plumtart's create and enable.
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 3, TestLimits::kHungMs);
        patch(1);
        patch(-1);
        check(-1);
        check(1);
        // Four calls were queued but only two events follow, both patch errors, because the
        // out-of-range checks are dropped silently.
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 5, TestLimits::kHungMs);
        QCOMPARE(window->events.mid(3),
                 (QStringList{QStringLiteral("patch error 0"), QStringLiteral("patch error 0")}));
        QVERIFY(logged(QStringLiteral("update check for unknown server index 1 dropped")));
        // "{}" carries no manifestUrl, so this in-range check falls back to the pinned manifest
        // and reports.
        service().route("GET", "/api/v2/client/plumtart/current", Route::json("{}"));
        check(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 6, TestLimits::kHungMs);
        QCOMPARE(window->events.last(), QStringLiteral("enable 0 0 0"));
        // The list was the first request the service saw, and exactly one current-release request
        // was made. So none of the out-of-range calls reached the network.
        QCOMPARE(service().requests().first().path, QByteArray("/api/v2/launcher/games"));
        int releaseRequests = 0;
        for (const RecordedRequest& request : service().requests())
            releaseRequests += request.path.startsWith("/api/v2/client/") ? 1 : 0;
        QCOMPARE(releaseRequests, 1);
    }

    // A successful patch records the version and the install for that server only, and only when named.
    void recordInstall_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("named version") << QStringLiteral("3.1");
        QTest::newRow("no version") << QString();
    }

    void recordInstall()
    {
        QFETCH(QString, version);
        // hailpuff's records and a top-level key the worker does not use must survive the record
        // for plumtart untouched.
        const QJsonObject before{
            {QStringLiteral("installedVersions"),
             QJsonObject{{QStringLiteral("hailpuff"), QStringLiteral("9")}}},
            {QStringLiteral("installedFiles"),
             QJsonObject{{QStringLiteral("hailpuff"), QJsonArray{QStringLiteral("h.bin")}}}},
            {QStringLiteral("handWritten"), true}};
        writeSettings(before);
        // Kept as raw bytes, so the no-version row can prove the file was not rewritten at all.
        const QByteArray settingsBefore = readFile(StorageUtil::getSettingsPath());

        serveList(QJsonArray{server(QStringLiteral("plumtart"))});
        // Blobs are served at /blobs/ plus the SHA-256 hex of their content; that is the path the
        // run requests under the manifest's /blobs/ base URL.
        const QByteArray a = "alpha", b = "beta";
        service().route("GET", ("/blobs/" + sha256Hex(a)).toUtf8(), Route::text(a));
        service().route("GET", ("/blobs/" + sha256Hex(b)).toUtf8(), Route::text(b));
        // present.bin is already on disk with its manifest content, yet it must still appear among
        // the recorded files.
        QVERIFY(writeFile(
            StorageUtil::getServerFolder(QStringLiteral("plumtart")) + QStringLiteral("present.bin"), "p"));
        serveManifest(
            QStringLiteral("/manifests/plumtart.json"),
            manifest(2,
                     QJsonArray{entry(QStringLiteral("sub/b.bin"), b), entry(QStringLiteral("a.bin"), a),
                                entry(QStringLiteral("present.bin"), "p")},
                     url(QStringLiteral("/blobs/")), QString(), version));
        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), 1, TestLimits::kHungMs);
        patch(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.last(), QStringLiteral("patch done"), TestLimits::kHungMs);
        QVERIFY(logged(QStringLiteral("emitting patch done.")));

        if (version.isEmpty()) {
            // Without a version, nothing is written: the settings file is byte for byte as before.
            QCOMPARE(readFile(StorageUtil::getSettingsPath()), settingsBefore);
            return;
        }
        const QJsonObject after = settingsRoot();
        QCOMPARE(after.value(QStringLiteral("installedVersions")).toObject(),
                 (QJsonObject{{QStringLiteral("hailpuff"), QStringLiteral("9")},
                              {QStringLiteral("plumtart"), version}}));
        const QJsonObject files = after.value(QStringLiteral("installedFiles")).toObject();
        QCOMPARE(files.value(QStringLiteral("hailpuff")).toArray(), QJsonArray{QStringLiteral("h.bin")});
        // Sorted before comparing, since this test does not check the stored order.
        QStringList installed;
        for (const QJsonValue& value : files.value(QStringLiteral("plumtart")).toArray())
            installed.append(value.toString());
        installed.sort();
        QCOMPARE(installed, (QStringList{QStringLiteral("a.bin"), QStringLiteral("present.bin"),
                                         QStringLiteral("sub/b.bin")}));
        // The extra key is carried through the rewrite.
        QCOMPARE(after.value(QStringLiteral("handWritten")), QJsonValue(true));
    }

    // Only an array of the server's previous files names what may be pruned.
    void previousFilesFromSettings_data()
    {
        QTest::addColumn<QJsonValue>("recorded");
        QTest::addColumn<bool>("removed");
        // Only the array row prunes. Its number element 7 sits beside the string and does not stop
        // stale.bin from being removed.
        QTest::newRow("array") << QJsonValue(QJsonArray{QStringLiteral("stale.bin"), 7}) << true;
        QTest::newRow("number") << QJsonValue(5) << false;
        QTest::newRow("string") << QJsonValue(QStringLiteral("stale.bin")) << false;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false;
    }

    void previousFilesFromSettings()
    {
        QFETCH(QJsonValue, recorded);
        QFETCH(bool, removed);
        // hailpuff's list names the same file. That must not prune plumtart's copy in the rows
        // where plumtart has no usable array.
        QJsonObject files{{QStringLiteral("hailpuff"), QJsonArray{QStringLiteral("stale.bin")}}};
        if (!recorded.isUndefined())
            files.insert(QStringLiteral("plumtart"), recorded);
        writeSettings(QJsonObject{{QStringLiteral("installedFiles"), files}});
        const QString folder = StorageUtil::getServerFolder(QStringLiteral("plumtart"));
        // stale.bin is on disk but not in the manifest. kept.bin is in both, so no row removes it.
        QVERIFY(writeFile(folder + QStringLiteral("stale.bin"), "s"));
        QVERIFY(writeFile(folder + QStringLiteral("kept.bin"), "k"));

        serveList(QJsonArray{server(QStringLiteral("plumtart"))});
        serveManifest(
            QStringLiteral("/manifests/plumtart.json"),
            manifest(2, QJsonArray{entry(QStringLiteral("kept.bin"), "k")}, url(QStringLiteral("/blobs/"))));
        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), 1, TestLimits::kHungMs);
        patch(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.last(), QStringLiteral("patch done"), TestLimits::kHungMs);
        QCOMPARE(QFileInfo::exists(folder + QStringLiteral("stale.bin")), !removed);
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("kept.bin")));
    }

    // A failed run goes on as the worker's patchError with its code; nothing is recorded.
    void failedPatch()
    {
        serveList(QJsonArray{server(QStringLiteral("plumtart"))});
        // The blob at the hash of "a" answers 200 with other content, so the downloaded body does
        // not match the path it was requested under.
        service().route("GET", ("/blobs/" + sha256Hex("a")).toUtf8(), Route::text("not a", 200));
        serveManifest(QStringLiteral("/manifests/plumtart.json"),
                      manifest(2, QJsonArray{entry(QStringLiteral("a.bin"), "a")},
                               url(QStringLiteral("/blobs/")), QString(), QStringLiteral("2.0")));
        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), 1, TestLimits::kHungMs);
        // Read after the walk, so the comparison covers only what the patch run writes.
        const QByteArray settingsBefore = readFile(StorageUtil::getSettingsPath());
        patch(0);
        // The run's failure reaches the window as patch error 2, with no patch done.
        QTRY_COMPARE_WITH_TIMEOUT(window->events.last(), QStringLiteral("patch error 2"),
                                  TestLimits::kHungMs);
        QCOMPARE(readFile(StorageUtil::getSettingsPath()), settingsBefore);
    }

    // A file whose download failed is fetched again by the next press, and nothing is recorded as installed
    // until it is on disk.
    void failedFileIsFetchedAgain()
    {
        serveList(QJsonArray{server(QStringLiteral("plumtart"))});
        const QByteArray a = "alpha", b = "beta";
        const QByteArray blobA = ("/blobs/" + sha256Hex(a)).toUtf8(),
                         blobB = ("/blobs/" + sha256Hex(b)).toUtf8();
        service().route("GET", blobA, Route::text(a));
        // b.bin's blob fails with 503 until its route is replaced below.
        service().route("GET", blobB, Route::text("gone", 503));
        serveManifest(
            QStringLiteral("/manifests/plumtart.json"),
            manifest(2, QJsonArray{entry(QStringLiteral("b.bin"), b), entry(QStringLiteral("a.bin"), a)},
                     url(QStringLiteral("/blobs/")), QString(), QStringLiteral("4.0")));
        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), 1, TestLimits::kHungMs);
        const QByteArray settingsBefore = readFile(StorageUtil::getSettingsPath());
        // Each press reports patch error 1 and requests b.bin's blob again. a.bin, kept from the
        // first press, is not fetched a second time.
        for (int press = 1; press <= 2; ++press) {
            patch(0);
            // The count takes in both done and error events, so it equals the number of presses
            // that have finished.
            QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("patch")), press, TestLimits::kHungMs);
            QCOMPARE(window->events.last(), QStringLiteral("patch error 1"));
            QCOMPARE(requestCount(blobB), press);
        }
        QCOMPARE(requestCount(blobA), 1);
        // Two failed runs left the settings file byte for byte as before.
        QCOMPARE(readFile(StorageUtil::getSettingsPath()), settingsBefore);

        service().route("GET", blobB, Route::text(b));
        patch(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.last(), QStringLiteral("patch done"), TestLimits::kHungMs);
        const QString folder = StorageUtil::getServerFolder(QStringLiteral("plumtart"));
        // Only a.bin and b.bin are listed below the folder after the third press.
        QCOMPARE(filesBelow(folder), (QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")}));
        QCOMPARE(requestCount(blobA), 1);
        // installedFiles holds only plumtart, listing a.bin before b.bin even though the manifest
        // named b.bin first.
        QCOMPARE(settingsRoot().value(QStringLiteral("installedFiles")).toObject(),
                 (QJsonObject{{QStringLiteral("plumtart"),
                               QJsonArray{QStringLiteral("a.bin"), QStringLiteral("b.bin")}}}));
    }

    // An update check can enable a server before the walk's answer for it comes, and a patch can start in
    // between: the late answer leaves the run's queue and record alone, sends nothing, and the walk goes on.
    void walkAnsweringDuringRun()
    {
        // plumtart's pinned manifest, held at "walk", names only stale.bin at version 1. Its
        // current release names a.bin and b.bin at version 2, and the run must end on that
        // version.
        serveList(QJsonArray{server(QStringLiteral("plumtart")), server(QStringLiteral("hailpuff"))});
        // The walk's answer is let go in the middle of the run's first download, which is held meanwhile.
        serveManifest(QStringLiteral("/manifests/plumtart.json"),
                      manifest(2, QJsonArray{entry(QStringLiteral("stale.bin"), "stale")},
                               url(QStringLiteral("/blobs/")), QString(), QStringLiteral("1")),
                      "walk");
        serveManifest(QStringLiteral("/manifests/hailpuff.json"), manifest(1, QJsonArray()));
        const QByteArray a = "alpha", b = "beta";
        const QByteArray blobB = ("/blobs/" + sha256Hex(b)).toUtf8();
        // b.bin's blob is held at "download", so the run stays under way while the walk's answer
        // arrives.
        Route held = Route::text(b);
        held.gate = "download";
        service().route("GET", blobB, held);
        service().route("GET", ("/blobs/" + sha256Hex(a)).toUtf8(), Route::text(a));
        service().route("GET", ("/blobs/" + sha256Hex("stale")).toUtf8(), Route::text("stale"));
        serveManifest(
            QStringLiteral("/manifests/plumtart-current.json"),
            manifest(2, QJsonArray{entry(QStringLiteral("a.bin"), a), entry(QStringLiteral("b.bin"), b)},
                     url(QStringLiteral("/blobs/")), QString(), QStringLiteral("2")));
        service().route(
            "GET", "/api/v2/client/plumtart/current",
            Route::json(QJsonDocument(QJsonObject{{QStringLiteral("manifestUrl"),
                                                   url(QStringLiteral("/manifests/plumtart-current.json"))}})
                            .toJson()));

        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->events, QStringList{QStringLiteral("create 0 0 plumtart")},
                                  TestLimits::kHungMs);
        // The check reports from the current-release manifest before the walk has its answer.
        check(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 2, TestLimits::kHungMs);
        QCOMPARE(window->events.last(), QStringLiteral("enable 0 0 1"));
        // The walk's answer is still to come.
        QTRY_COMPARE_WITH_TIMEOUT(requestCount("/manifests/plumtart.json"), 1, TestLimits::kHungMs);
        patch(0);
        // Waiting for b.bin's request means the run is at its held download when the walk is let
        // go.
        QTRY_COMPARE_WITH_TIMEOUT(requestCount(blobB), 1, TestLimits::kHungMs);
        service().release("walk");
        QTRY_VERIFY_WITH_TIMEOUT(
            logged(QStringLiteral("patch in progress; check leaves the results of \"plumtart\" alone")),
            TestLimits::kHungMs);
        // The walk moves on to hailpuff and finishes it while the run still waits.
        QTRY_VERIFY_WITH_TIMEOUT(window->events.contains(QStringLiteral("enable 1 0 0")),
                                 TestLimits::kHungMs);
        QVERIFY(window->events.contains(QStringLiteral("create 1 0 hailpuff")));
        QVERIFY(!window->events.contains(QStringLiteral("patch done")));
        service().release("download");
        QTRY_VERIFY_WITH_TIMEOUT(window->events.contains(QStringLiteral("patch done")), TestLimits::kHungMs);
        // Only the check's enable for index 0 was sent; the late walk answer sent none.
        QCOMPARE(window->count(QStringLiteral("enable 0 ")), 1);

        const QString folder = StorageUtil::getServerFolder(QStringLiteral("plumtart"));
        // stale.bin from the walk's manifest never reached disk.
        QCOMPARE(filesBelow(folder), (QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")}));
        const QJsonObject recorded = settingsRoot();
        // The recorded version is the run's version, 2, not the walk's 1.
        QCOMPARE(
            recorded.value(QStringLiteral("installedVersions")).toObject().value(QStringLiteral("plumtart")),
            QJsonValue(QStringLiteral("2")));
        QStringList installed;
        for (const QJsonValue& value : recorded.value(QStringLiteral("installedFiles"))
                                           .toObject()
                                           .value(QStringLiteral("plumtart"))
                                           .toArray())
            installed.append(value.toString());
        installed.sort();
        QCOMPARE(installed, (QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")}));
    }

    // The walk and an update check of the same server each fetch the manifest with their own asset worker
    // and both report; the answer that comes later stands.
    void checkOfTheServerTheWalkIsAt_data()
    {
        QTest::addColumn<QByteArray>("first"); // the gate let go first; the other follows its report
        QTest::addColumn<QStringList>("enables");
        QTest::addColumn<QString>("version");

        // The walk's manifest offers a missing game program, the check's an empty install.
        QTest::newRow("walk answers later")
            << QByteArray("check")
            << QStringList{QStringLiteral("enable 0 0 0"), QStringLiteral("enable 0 1 1")}
            << QStringLiteral("walk");
        QTest::newRow("check answers later")
            << QByteArray("walk")
            << QStringList{QStringLiteral("enable 0 1 1"), QStringLiteral("enable 0 0 0")}
            << QStringLiteral("check");
    }

    void checkOfTheServerTheWalkIsAt()
    {
        QFETCH(QByteArray, first);
        QFETCH(QStringList, enables);
        QFETCH(QString, version);

        // Each manifest carries its own version string, so the patcher's version shows which
        // answer was kept.
        serveList(QJsonArray{server(QStringLiteral("plumtart"))});
        serveManifest(QStringLiteral("/manifests/plumtart.json"),
                      manifest(1, QJsonArray{entry(QStringLiteral("Plum.app/Contents/MacOS/Plum"), "p", 0)},
                               QString(), QString(), QStringLiteral("walk")),
                      "walk");
        serveManifest(QStringLiteral("/manifests/plumtart-check.json"),
                      manifest(1, QJsonArray(), QString(), QString(), QStringLiteral("check")), "check");
        service().route(
            "GET", "/api/v2/client/plumtart/current",
            Route::json(QJsonDocument(QJsonObject{{QStringLiteral("manifestUrl"),
                                                   url(QStringLiteral("/manifests/plumtart-check.json"))}})
                            .toJson()));
        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->events, QStringList{QStringLiteral("create 0 0 plumtart")},
                                  TestLimits::kHungMs);
        check(0);
        // Both requests wait at their gates before either answer goes.
        QTRY_COMPARE_WITH_TIMEOUT(requestCount("/manifests/plumtart.json"), 1, TestLimits::kHungMs);
        QTRY_COMPARE_WITH_TIMEOUT(requestCount("/manifests/plumtart-check.json"), 1, TestLimits::kHungMs);
        // One gate is released and its report awaited before the other is let go, so the order of
        // the two reports is fixed.
        service().release(first);
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 2, TestLimits::kHungMs);
        service().release(first == "walk" ? QByteArray("check") : QByteArray("walk"));
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 3, TestLimits::kHungMs);
        QCOMPARE(window->events.mid(1), enables);
        // One request each: neither side fetched the other's manifest or repeated its own.
        QCOMPARE(requestCount("/manifests/plumtart.json"), 1);
        QCOMPARE(requestCount("/manifests/plumtart-check.json"), 1);
        const QPointer<Patcher> patcher = worker->getPatcher(0);
        QCOMPARE(patcher->version, version);
        // The walk's manifest queues the missing program; the check's queues nothing.
        QCOMPARE(patcher->queuedFileCount(), version == QLatin1String("walk") ? 1 : 0);
        // No third report follows the two.
        QTest::qWait(200);
        QCOMPARE(window->events.size(), 3);
    }

    // An element of the list that is not an object still makes a server, with an empty key and no URLs: its
    // requests fail, it stays disabled, and the walk goes on.
    void elementThatIsNotAnObject()
    {
        // The number 42 sits at index 1, between two normal servers.
        serveList(QJsonArray{server(QStringLiteral("plumtart")), 42, server(QStringLiteral("fizzwick"))});
        serveManifest(QStringLiteral("/manifests/plumtart.json"), manifest(1, QJsonArray()));
        serveManifest(QStringLiteral("/manifests/fizzwick.json"), manifest(1, QJsonArray()));
        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->events.size(), 5, TestLimits::kHungMs);
        // The middle server is created with an empty name and never enabled. fizzwick still
        // follows at index 2.
        QCOMPARE(window->events,
                 (QStringList{QStringLiteral("create 0 0 plumtart"), QStringLiteral("enable 0 0 0"),
                              QStringLiteral("create 1 0 "), QStringLiteral("create 2 0 fizzwick"),
                              QStringLiteral("enable 2 0 0")}));
        // Even the element that is not an object is sent four icons.
        QCOMPARE(window->iconCounts, (QList<int>{4, 4, 4}));
        const QPointer<Patcher> patcher = worker->getPatcher(1);
        QVERIFY(patcher);
        QCOMPARE(patcher->name, QString());
        QCOMPARE(patcher->index, 1);
        QTest::qWait(200);
        QCOMPARE(window->events.size(), 5);
    }

    // The window's store saves server settings, each save its own transaction, while finished patches record
    // their installs from the network thread: neither side loses the other's changes.
    void settingsSavedWhilePatchesRecord()
    {
        // Enough records for an unguarded one to meet a save of this thread (about half the runs catch a
        // record made without the file mutex; every run catches one that changes a store read earlier).
        const int servers = 16;
        // Each server gets its own blob, manifest and version v<i>, so every record is distinct
        // and can be checked.
        QJsonArray list;
        for (int i = 0; i < servers; ++i) {
            const QString name = QStringLiteral("server%1").arg(i);
            list.append(server(name));
            const QByteArray content = name.toUtf8();
            service().route("GET", ("/blobs/" + sha256Hex(content)).toUtf8(), Route::text(content));
            serveManifest(QStringLiteral("/manifests/%1.json").arg(name),
                          manifest(2, QJsonArray{entry(QStringLiteral("%1.bin").arg(name), content)},
                                   url(QStringLiteral("/blobs/")), QString(), QStringLiteral("v%1").arg(i)));
        }
        serveList(list);
        fetch();
        // All servers are enabled before any patch is asked for.
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), servers, TestLimits::kHungMs);

        // One patch after the other, as the window asks for them, while this thread keeps saving.
        int saves = 0;
        int started = 0;
        QElapsedTimer timer;
        timer.start();
        // Bounded by kHungMs, so a stuck run ends the loop and fails the checks below rather than
        // hanging.
        while (window->count(QStringLiteral("patch done")) < servers &&
               timer.elapsed() < TestLimits::kHungMs) {
            // A new patch is asked for only once every started patch has reported, because "patch
            // " counts both done and error events.
            if (started == window->count(QStringLiteral("patch ")) && started < servers)
                patch(started++);
            {
                // Each save counts on from what it re-read: a save lost to the other side stays missing.
                QMutexLocker lock(Settings::fileMutex());
                // A fresh store reads the file as it is now. The surrounding lock makes this
                // read-modify-save one unit under Settings::fileMutex.
                Settings store(nullptr, StorageUtil::getSettingsPath());
                QJsonObject values = store.serverSettings(QStringLiteral("server0"));
                values.insert(QStringLiteral("saves"), values.value(QStringLiteral("saves")).toInt() + 1);
                store.setServerSettings(QStringLiteral("server0"), values);
                store.save();
            }
            ++saves;
            // processEvents delivers the worker's queued signals to the window. Without it the
            // counts in the loop condition would never change.
            QThread::yieldCurrentThread();
            QCoreApplication::processEvents();
        }
        QCOMPARE(window->count(QStringLiteral("patch done")), servers);
        QCOMPARE(window->count(QStringLiteral("patch error")), 0);

        const QJsonObject root = settingsRoot();
        // The saves counter must equal the number of saves made, so no record overwrote one of
        // them.
        QCOMPARE(root.value(QStringLiteral("servers"))
                     .toObject()
                     .value(QStringLiteral("server0"))
                     .toObject()
                     .value(QStringLiteral("saves"))
                     .toInt(),
                 saves);
        QJsonObject versions;
        QJsonObject files;
        for (int i = 0; i < servers; ++i) {
            const QString name = QStringLiteral("server%1").arg(i);
            versions.insert(name, QStringLiteral("v%1").arg(i));
            files.insert(name, QJsonArray{QStringLiteral("%1.bin").arg(name)});
        }
        // Every one of the sixteen versions and file lists was recorded.
        QCOMPARE(root.value(QStringLiteral("installedVersions")).toObject(), versions);
        QCOMPARE(root.value(QStringLiteral("installedFiles")).toObject(), files);
    }

    // Shut-down stops the network thread before the worker's destructor asks the patchers to go, so their
    // destructors never run: the unfinished file of a download under way must go when the thread stops.
    void shutDownDuringDownload()
    {
        serveList(QJsonArray{server(QStringLiteral("plumtart"))});
        // A 1 MiB body that stalls partway keeps the download under way with an unfinished file on
        // disk.
        const QByteArray content(1 << 20, 's');
        Route stalled = Route::text(content);
        stalled.stall = true;
        service().route("GET", ("/blobs/" + sha256Hex(content)).toUtf8(), stalled);
        serveManifest(QStringLiteral("/manifests/plumtart.json"),
                      manifest(2, QJsonArray{entry(QStringLiteral("big.bin"), content)},
                               url(QStringLiteral("/blobs/"))));
        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), 1, TestLimits::kHungMs);
        const QPointer<Patcher> patcher = worker->getPatcher(0);
        const QString folder = StorageUtil::getServerFolder(QStringLiteral("plumtart"));
        patch(0);
        // Waiting for the unfinished file makes sure the download is mid-transfer at shut-down.
        QTRY_VERIFY_WITH_TIMEOUT(!partialFilesBelow(folder).isEmpty(), TestLimits::kHungMs);

        // As at shut-down: quit and wait, then destroy the worker on this thread.
        QThread* network = LauncherGlobals::NETWORK_THREAD.data();
        // quit makes the thread's event loop return, and wait blocks until it has. No queued work
        // runs on that thread after this.
        network->quit();
        QVERIFY(network->wait(TestLimits::kHungMs));
        // Deleted on the test thread while its own thread is stopped. The pointer is cleared so
        // cleanup does not send a blocking call to a stopped thread, which would never return.
        delete worker;
        worker = nullptr;
        // The unfinished file is gone and the target file was never created, although the patcher
        // still exists.
        QCOMPARE(partialFilesBelow(folder), QStringList());
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("big.bin")));
        // Still alive: its deletion can only run once the thread's event loop runs again.
        QVERIFY(patcher);

        // Started again for the next tests, the thread runs the patcher's deferred deletion.
        network->start(QThread::InheritPriority);
        QTRY_VERIFY_WITH_TIMEOUT(patcher.isNull(), TestLimits::kHungMs);
        // No patch signal reached the window during or after the shut-down.
        QCOMPARE(window->count(QStringLiteral("patch")), 0);
    }

    // An update check asked for just before a run can answer during it: the run's queue stays as it is, and
    // the check still ends.
    void checkAnsweringDuringRun()
    {
        serveList(QJsonArray{server(QStringLiteral("plumtart"))});
        const QByteArray a = "alpha", b = "beta";
        for (const QByteArray& content : {a, b}) {
            Route route = Route::text(content);
            route.gate = "download"; // held until the check has answered
            service().route("GET", ("/blobs/" + sha256Hex(content)).toUtf8(), route);
        }
        serveManifest(
            QStringLiteral("/manifests/plumtart.json"),
            manifest(2, QJsonArray{entry(QStringLiteral("a.bin"), a), entry(QStringLiteral("b.bin"), b)},
                     url(QStringLiteral("/blobs/"))));
        // "{}" names no URL, so the check reads the pinned manifest.
        service().route("GET", "/api/v2/client/plumtart/current", Route::json("{}"));
        fetch();
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), 1, TestLimits::kHungMs);
        // Both files are queued before the run starts.
        QCOMPARE(worker->getPatcher(0)->queuedFileCount(), 2);

        // The patch is queued before the check, so the run is already under way when the check's
        // answer is handled.
        patch(0);
        check(0);
        QTRY_VERIFY_WITH_TIMEOUT(
            logged(QStringLiteral("patch in progress; check leaves the results of \"plumtart\" alone")),
            TestLimits::kHungMs);
        // The run is still held at its downloads when the check answers.
        QVERIFY(!window->events.contains(QStringLiteral("patch done")));
        service().release("download");
        QTRY_COMPARE_WITH_TIMEOUT(window->events.last(), QStringLiteral("patch done"), TestLimits::kHungMs);
        // The check that answered during the run sent no enable.
        QCOMPARE(window->count(QStringLiteral("enable")), 1);
        const QString folder = StorageUtil::getServerFolder(QStringLiteral("plumtart"));
        QCOMPARE(readFile(folder + QStringLiteral("a.bin")), a);
        QCOMPARE(readFile(folder + QStringLiteral("b.bin")), b);

        // The check ended: the next one goes out and reports.
        check(0);
        QTRY_COMPARE_WITH_TIMEOUT(window->count(QStringLiteral("enable")), 2, TestLimits::kHungMs);
        // Both files are on disk now, so the fresh check reports no update.
        QCOMPARE(window->events.last(), QStringLiteral("enable 0 0 0"));
    }
};

// The moc output included after this line is needed because both Q_OBJECT classes are declared in
// this .cpp file.
BRINDLEMOOR_NET_TEST_MAIN(ServerListWorkerTest)
#include "test_serverlistworker.moc"
