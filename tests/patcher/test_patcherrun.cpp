/*
 * Drives Patcher through whole runs against the local HTTPS test service, then checks the signals,
 * the requests and what the server folder holds afterwards. Each test starts from an empty root
 * folder and a service with no routes, since init clears both. It builds a manifest with the
 * PatchTestUtil helpers, lets checkManifest fill the queue, calls patch and waits through
 * RunRecorder for exactly one end signal. Two tests run this same executable again as a child
 * process, and main picks the child mode from an environment variable before any test set-up. The
 * removal counter and the saved message handler are shared between the test process and its
 * checking thread.
 */
#include "fsfault.h"
#include "globals.h"
#include "httpsservice.h"
#include "isolatedprocess.h"
#include "patcher.h"
#include "patchtestutil.h"
#include "plainhttpserver.h"
#include "serviceurls.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace PatchTestUtil;

namespace {

// Every Patcher here is built with this key, so all tests share one server folder below the root
// folder, which init clears before each test.
const QString Key = QStringLiteral("plumtart");

// The signals of one run, in the order they came; consecutive progress reports count once.
class RunRecorder
{
public:
    // Each lambda uses the patcher as its context object. A patcher that is destroyed first
    // therefore drops these connections on its own, and the destructor covers the opposite order.
    explicit RunRecorder(Patcher* patcher)
    {
        // Records the file name and its announced size, e.g. "start a/b/c/z.bin 300000", so the
        // tests can check both the order of files and the size each one reports.
        connections << QObject::connect(patcher, &Patcher::fileStart, patcher,
                                        [this](const QString& file, qint64 size) {
                                            events.append(QStringLiteral("start %1 %2").arg(file).arg(size));
                                        });
        // Every fraction is kept, while any number of consecutive reports becomes a single
        // "progress" event. The event list therefore stays the same however many chunks a download
        // arrives in.
        connections << QObject::connect(patcher, &Patcher::fileProgress, patcher, [this](float progress) {
            fractions.append(progress);
            if (events.isEmpty() || events.last() != QLatin1String("progress"))
                events.append(QStringLiteral("progress"));
        });
        connections << QObject::connect(patcher, &Patcher::fileFinish, patcher,
                                        [this] { events.append(QStringLiteral("finish")); });
        // The index is the second constructor argument handed back, so Patcher(Key, 2, nullptr)
        // ends with "done 2".
        connections << QObject::connect(patcher, &Patcher::patchDone, patcher, [this](int index) {
            events.append(QStringLiteral("done %1").arg(index));
            ++ends;
        });
        // A run can end in two ways, and both count in `ends`, so waitForEnd also notices a run
        // that signals done and error, or either one twice.
        connections << QObject::connect(patcher, &Patcher::patchError, patcher, [this](int index, int code) {
            events.append(QStringLiteral("error %1 %2").arg(index).arg(code));
            errorCode = code;
            ++ends;
        });
    }

    // Explicit disconnection matters when one patcher outlives several recorders, as in
    // runAfterFailure: otherwise the lambdas of a destroyed recorder would still write through its
    // `this`.
    ~RunRecorder()
    {
        for (const QMetaObject::Connection& connection : qAsConst(connections))
            QObject::disconnect(connection);
    }

    // Copying is refused because the connected lambdas capture `this`; a copy would share
    // connections that still point at the original.
    RunRecorder(const RunRecorder&) = delete;
    RunRecorder& operator=(const RunRecorder&) = delete;

    // Waits for the run's end signal; false when it did not come in time.
    bool waitForEnd(int timeoutMs = TestLimits::kHungMs)
    {
        // qWait runs the event loop, so queued replies and signals are delivered while this waits
        // in 5 ms steps.
        QElapsedTimer timer;
        timer.start();
        // Stops at the first end signal or at the timeout, whichever comes first.
        while (ends == 0 && timer.elapsed() < timeoutMs)
            QTest::qWait(5);
        // No second end signal may follow.
        QTest::qWait(20);
        // True only for exactly one end: no end at all, or a second end inside the extra 20 ms,
        // both give false.
        return ends == 1;
    }

    // One entry per signal in arrival order, e.g. "start y.bin 9", "progress", "finish", "done 5".
    QStringList events;
    // Every progress value as reported, without merging, so tests can check that the values never
    // go down and that the last one is 1.0.
    QList<float> fractions;
    // Count of done and error signals together; after a correct run it is 1.
    int ends = 0;
    // Stays -1 until an error arrives, then holds the code of the latest error.
    int errorCode = -1;

private:
    // Kept so the destructor can undo exactly the connections this recorder made.
    QList<QMetaObject::Connection> connections;
};

// Reads Patcher::queue directly and keeps its order. The run takes files from the end, so a result
// of {"later.bin", "victim.bin"} means victim.bin is the next file to be fetched.
QStringList queuedTargets(const Patcher& patcher)
{
    QStringList targets;
    for (const Patcher::PatchFile& file : patcher.queue)
        targets.append(file.target);
    return targets;
}

// The service path at which blob mode expects content: "/blobs/" followed by the SHA-256 hex of
// the bytes, matching blobBase() plus the entry's hash.
QString blobPath(const QByteArray& content)
{
    return QStringLiteral("/blobs/") + sha256Hex(content);
}

// The process umask can only be read by setting it, so the mask is changed to 022 for a moment and
// then put back. The value returned is the mask that was in force before.
mode_t currentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// When this variable is set, main runs threadLimitChild instead of the test suite.
const char kThreadLimitChild[] = "BRINDLEMOOR_THREAD_LIMIT_CHILD";
// Carries the parent's blob base URL, so the child fetches from the service that runs in the
// parent process.
const char kChildBlobBase[] = "BRINDLEMOOR_CHILD_BLOB_BASE";

// One function makes the content for both processes, so the parent serves it at the same hash path
// that the child's manifest entry names.
QByteArray threadLimitContent()
{
    return QByteArray(1 << 20, 'L');
}

// Runs as an ordinary account whose process limit is reached once its network manager is up: a run of one
// file, then a report of its signals and of what the server folder holds.
int threadLimitChild()
{
    // The child is a process of its own and sets up the trusted roots again, as initTestCase does
    // in the parent.
    ServiceUrls::installTrustedRoots();
    // The parent sets this to its own blobBase(), which ends with "/blobs/", so the child's URLs
    // reach the routes the parent registered.
    const QString blobBase = qEnvironmentVariable(kChildBlobBase);
    const QString server = StorageUtil::getServerFolder(Key);
    // Non-zero return codes mark a set-up failure. The parent accepts only exit code 0 and prints
    // the child's standard error otherwise.
    if (!QDir().mkpath(server) || !writeFile(server + QStringLiteral("big.bin"), "old"))
        return 3;
    // Index 3 comes back in the error signal, which is why the parent expects "error 3 0".
    Patcher patcher(Key, 3, nullptr);
    // The file holds "old", which differs from the manifest's content, so big.bin is queued.
    patcher.checkManifest(
        manifest(2, QJsonArray{entry(QStringLiteral("big.bin"), threadLimitContent())}, blobBase));

    // The manager's own thread comes up with its first request.
    patcher.manager = new QNetworkAccessManager(&patcher);
    // The warm-up request goes to the "/blobs/warm" route the parent registered, and waiting for
    // it brings the manager's own thread up before the limit is lowered.
    QScopedPointer<QNetworkReply> warm(
        patcher.manager->get(QNetworkRequest(QUrl(blobBase + QStringLiteral("warm")))));
    QEventLoop loop;
    QObject::connect(warm.data(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // Without a working warm-up the limit would meet a manager that has no thread yet, and the run
    // would test something else, so the child gives up with code 4.
    if (warm->error() != QNetworkReply::NoError) {
        qWarning("warm-up request failed: %s", qPrintable(warm->errorString()));
        return 4;
    }

    // The old limits are kept so they can be restored after the run.
    struct rlimit before;
    ::getrlimit(RLIMIT_NPROC, &before);
    // With a soft process limit of 1, an ordinary account can start no further process or thread,
    // while threads that already exist keep running.
    struct rlimit reached = before;
    reached.rlim_cur = 1;
    // Lowering one's own soft limit needs no privilege; a refusal still ends the child with code
    // 5.
    if (::setrlimit(RLIMIT_NPROC, &reached) != 0)
        return 5;
    // The child records only starts (without sizes), finishes and end signals. Progress is not
    // connected, so the report compares as an exact two-element list.
    QStringList events;
    QObject::connect(&patcher, &Patcher::fileStart, &loop,
                     [&](const QString& file) { events << "start " + file; });
    QObject::connect(&patcher, &Patcher::fileFinish, &loop, [&] { events << QStringLiteral("finish"); });
    QObject::connect(&patcher, &Patcher::patchDone, &loop, [&](int index) {
        events << QStringLiteral("done %1").arg(index);
        loop.quit();
    });
    QObject::connect(&patcher, &Patcher::patchError, &loop, [&](int index, int code) {
        events << QStringLiteral("error %1 %2").arg(index).arg(code);
        loop.quit();
    });
    // The timer ends the loop even if no end signal comes, so a hung run still produces a report
    // for the parent to reject.
    QTimer::singleShot(TestLimits::kHungMs, &loop, &QEventLoop::quit);
    patcher.patch();
    loop.exec();
    // The sanitizers' exit checks need a thread of their own.
    ::setrlimit(RLIMIT_NPROC, &before);

    // The euid shows that the child was not root. The file list shows that no unfinished file was
    // left, and the first 16 bytes of the target show whether it was replaced.
    const QJsonObject report{{QStringLiteral("euid"), int(::geteuid())},
                             {QStringLiteral("events"), QJsonArray::fromStringList(events)},
                             {QStringLiteral("files"), QJsonArray::fromStringList(filesBelow(server))},
                             {QStringLiteral("target"),
                              QString::fromLatin1(readFile(server + QStringLiteral("big.bin")).left(16))}};
    // Printed compactly on standard output, which the parent parses as one JSON object.
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// When this variable is set, main runs checkingChild, which only checks the server and never
// patches.
const char kCheckingChild[] = "BRINDLEMOOR_CHECKING_CHILD";
// Names a file that holds the release manifest as JSON, written by the parent into the child's
// home.
const char kChildManifest[] = "BRINDLEMOOR_CHILD_MANIFEST";
// The path of a file whose appearance ends the checking loop.
const char kChildStop[] = "BRINDLEMOOR_CHILD_STOP";

// Atomic because the handler runs on whichever thread logs, and in thread mode that includes both
// the checking thread and the patching thread.
std::atomic<int> g_removals{0};
// The handler that was installed before countRemovals. Messages other than removals are forwarded
// to it, and it is installed again afterwards.
QtMessageHandler g_previousHandler = nullptr;

// A check logs a line every time: while checks run in a loop, only the clean-up's removals are counted.
void countRemovals(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Removal lines are counted and not printed. Other debug lines are dropped, and warnings and
    // worse go on to the previous handler.
    if (message.startsWith(QLatin1String("removed unfinished download")))
        ++g_removals;
    else if (type != QtDebugMsg)
        g_previousHandler(type, context, message);
}

// Checks the server in a loop, as another launcher on the same root folder does, until `stop` exists. The
// messages must go to countRemovals meanwhile.
int checkUntil(const QJsonObject& release, const QString& stop)
{
    // Index 0, and only checkManifest is ever called, so this patcher fetches nothing and writes
    // nothing.
    Patcher patcher(Key, 0, nullptr);
    int checks = 0;
    // Checks back to back without a pause, as often as possible until the stop file appears. The
    // number of checks is returned so the caller can show that checking really went on.
    while (!QFileInfo::exists(stop)) {
        patcher.checkManifest(release);
        ++checks;
    }
    return checks;
}

int checkingChild()
{
    // The manifest path comes from the parent; a file that cannot be opened ends the child with
    // code 3.
    QFile file(qEnvironmentVariable(kChildManifest));
    if (!file.open(QIODevice::ReadOnly))
        return 3;
    // Installed before the first check, so removals made by the very first check are counted as
    // well.
    g_previousHandler = qInstallMessageHandler(countRemovals);
    const int checks =
        checkUntil(QJsonDocument::fromJson(file.readAll()).object(), qEnvironmentVariable(kChildStop));
    // Both counts go back to the parent, which requires at least one check per run and prints the
    // removals when a run fails.
    const QJsonObject report{{QStringLiteral("checks"), checks},
                             {QStringLiteral("removed"), int(g_removals)}};
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

} // namespace

// Test slots for whole patch runs; they share the service singleton and the one server folder for
// Key.
class PatcherRunTest : public QObject
{
    Q_OBJECT

private:
    // One process-wide service, created in main before the application object.
    HttpsService& service() { return TestService::instance(); }
    // The returned path ends with a separator, since the tests append names such as "a.bin"
    // straight to it.
    QString server() const { return StorageUtil::getServerFolder(Key); }
    // The URL of "/blobs/" on the service, with a closing slash, so that appending a hash gives
    // exactly blobPath of the content.
    QString blobBase() { return service().url(QStringLiteral("/blobs/")).toString(); }

    // Registers the content at its hash path. The content becomes the body only if the route
    // brings no body, body file or handler of its own, so a caller can serve other bytes at that
    // path, as the mismatch rows do.
    void serveBlob(const QByteArray& content, Route route = Route())
    {
        if (route.body.isEmpty() && route.bodyFile.isEmpty() && !route.handler)
            route.body = content;
        service().route("GET", blobPath(content).toUtf8(), route);
    }

private slots:
    // The test process trusts the service's certificate authority before any request goes out.
    void initTestCase() { ServiceUrls::installTrustedRoots(); }
    // The shared manager of the cookie test goes while the application object still exists.
    void cleanupTestCase() { LauncherGlobals::NETWORK_MGR.reset(); }

    // Each test starts without files, routes or recorded requests, so request counts and file
    // lists belong to that test alone.
    void init()
    {
        resetRootFolder();
        service().clearRoutes();
        service().clearRequests();
    }

    // a.bin already holds the manifest's content, so the queue is empty. The run still ends with
    // "done 2", removes the empty folder tree and sends no request.
    void emptyQueue()
    {
        QVERIFY(writeFile(server() + QStringLiteral("a.bin"), "alpha"));
        QVERIFY(QDir().mkpath(server() + QStringLiteral("empty/deeper")));
        Patcher patcher(Key, 2, nullptr);
        patcher.checkManifest(manifest(2, QJsonArray{entry(QStringLiteral("a.bin"), "alpha")}, blobBase()));
        RunRecorder run(&patcher);
        // ignoreMessage also fails the test if the line never appears, so this requires the count
        // to be logged.
        QTest::ignoreMessage(QtDebugMsg, "Files to download left:  0");
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events, QStringList{QStringLiteral("done 2")});
        // No previous files are recorded here, yet the empty folders are gone.
        QVERIFY(!QFileInfo::exists(server() + QStringLiteral("empty")));
        QVERIFY(service().requests().isEmpty());
    }

    // Files come from the end of the queue, each announced, reported and finished before the next.
    void orderAndSignals()
    {
        // Three sizes, 70000, 9 and 300000 bytes, which appear in the start events and let the
        // order be read from them.
        const QByteArray x(70000, 'x'), y = "y content", z(300000, 'z');
        for (const QByteArray& content : {x, y, z})
            serveBlob(content);
        // y.bin exists with other content, so it is queued like the two missing files.
        QVERIFY(writeFile(server() + QStringLiteral("y.bin"), "old y"));

        // A signed-in user's cookie for the service's host, which the shared manager sends.
        if (!LauncherGlobals::NETWORK_MGR)
            LauncherGlobals::NETWORK_MGR.reset(new QNetworkAccessManager());
        // Gives the shared manager a session cookie for the service's host. The "/shared" request
        // that follows proves the jar really sends it, which is what makes the empty Cookie header
        // of the blob requests meaningful.
        LauncherGlobals::NETWORK_MGR->cookieJar()->setCookiesFromUrl({QNetworkCookie("session", "signed-in")},
                                                                     service().url(QStringLiteral("/")));
        service().route("GET", "/shared", Route::text("shared"));
        QScopedPointer<QNetworkReply> shared(
            LauncherGlobals::NETWORK_MGR->get(QNetworkRequest(service().url(QStringLiteral("/shared")))));
        QTRY_VERIFY_WITH_TIMEOUT(shared->isFinished(), TestLimits::kHungMs);
        QCOMPARE(service().requests("/shared").size(), 1);
        QCOMPARE(service().requests("/shared").first().cookies.value("session"), QByteArray("signed-in"));
        // Only the blob requests of the run are counted below.
        service().clearRequests();

        // Index 5, which the run hands back in "done 5".
        Patcher patcher(Key, 5, nullptr);
        patcher.checkManifest(manifest(2,
                                       QJsonArray{entry(QStringLiteral("dir/x.bin"), x, 1),
                                                  entry(QStringLiteral("y.bin"), y, 1),
                                                  entry(QStringLiteral("a/b/c/z.bin"), z, 2)},
                                       blobBase()));
        // All three entries are queued: two files are missing and one differs.
        QCOMPARE(patcher.queuedFileCount(), 3);
        RunRecorder run(&patcher);
        QTest::ignoreMessage(QtDebugMsg, "Files to download left:  3");
        QTest::ignoreMessage(QtDebugMsg, "done patching..");
        patcher.patch();
        QVERIFY(run.waitForEnd());
        // The files come in reverse manifest order, z, y, x, because the run takes them from the
        // end of the queue, and each one is finished before the next one starts.
        QCOMPARE(run.events,
                 (QStringList{QStringLiteral("start a/b/c/z.bin 300000"), QStringLiteral("progress"),
                              QStringLiteral("finish"), QStringLiteral("start y.bin 9"),
                              QStringLiteral("progress"), QStringLiteral("finish"),
                              QStringLiteral("start dir/x.bin 70000"), QStringLiteral("progress"),
                              QStringLiteral("finish"), QStringLiteral("done 5")}));
        // The final report of each file is exactly 1.0, not merely close to it.
        QCOMPARE(run.fractions.last(), 1.0f);
        QCOMPARE(patcher.queuedFileCount(), 0);
        QCOMPARE(readFile(server() + QStringLiteral("a/b/c/z.bin")), z);
        QCOMPARE(readFile(server() + QStringLiteral("y.bin")), y);
        QCOMPARE(readFile(server() + QStringLiteral("dir/x.bin")), x);
        // No unfinished download file is left anywhere below the server folder.
        QCOMPARE(partialFilesBelow(server()), QStringList());

        // The requests arrive in the same order as the start signals, one per file, with no retry.
        const QList<RecordedRequest> requests = service().requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests.at(0).path, blobPath(z).toUtf8());
        QCOMPARE(requests.at(1).path, blobPath(y).toUtf8());
        QCOMPARE(requests.at(2).path, blobPath(x).toUtf8());
        for (const RecordedRequest& request : requests) {
            // Game files go out with the network layer's defaults and no user's cookies.
            QCOMPARE(request.header("User-Agent"), QByteArray("Mozilla/5.0"));
            QCOMPARE(request.header("Cookie"), QByteArray());
        }
    }

    // Rows pair a manifest form with the request path the run must use. A "%hash" in the path is
    // replaced by the content's hash before the route is registered.
    void addresses_data()
    {
        QTest::addColumn<int>("schema");
        QTest::addColumn<QString>("blobBase"); // appended to the service's address
        QTest::addColumn<QString>("endpointType");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("path"); // "%hash" stands for the content's hash

        const QString target = QStringLiteral("Game.app/Contents/data.bin");
        // In blob mode the URL is the base with the hash appended as text: "/blobs/" gives
        // "/blobs/<hash>".
        QTest::newRow("blob base with closing slash")
            << 2 << QStringLiteral("/blobs/") << QString() << target << QStringLiteral("/blobs/%hash");
        // No separator is added: the base "/blobs/v1-" gives "/blobs/v1-<hash>". The endpoint type
        // is ignored here because schema 2 is blob mode.
        QTest::newRow("blob base glued to its last segment")
            << 2 << QStringLiteral("/blobs/v1-") << QStringLiteral("moorcdn") << target
            << QStringLiteral("/blobs/v1-%hash");
        // With schema 1 and type "moorcdn", the path is the key followed by the target.
        QTest::newRow("moorcdn") << 1 << QString() << QStringLiteral("moorcdn") << target
                                 << QStringLiteral("/plumtart/Game.app/Contents/data.bin");
        // The type is compared with its case: "MoorCDN" falls back to the same path form as
        // "github" and no type.
        QTest::newRow("moorcdn in another case")
            << 1 << QString() << QStringLiteral("MoorCDN") << target
            << QStringLiteral("/brindlemoor/plumtart/master/Game.app/Contents/data.bin");
        QTest::newRow("github") << 1 << QString() << QStringLiteral("github") << target
                                << QStringLiteral("/brindlemoor/plumtart/master/Game.app/Contents/data.bin");
        QTest::newRow("no endpoint type")
            << 1 << QString() << QString() << target
            << QStringLiteral("/brindlemoor/plumtart/master/Game.app/Contents/data.bin");
        // Reserved characters are percent-encoded inside each segment while slashes stay: "my
        // files/a?b#c%d.txt" gives "my%20files/a%3Fb%23c%25d.txt".
        QTest::newRow("moorcdn, reserved characters inside segments")
            << 1 << QString() << QStringLiteral("moorcdn") << QStringLiteral("my files/a?b#c%d.txt")
            << QStringLiteral("/plumtart/my%20files/a%3Fb%23c%25d.txt");
        QTest::newRow("raw, reserved characters inside segments")
            << 1 << QString() << QString() << QStringLiteral("sp ace/q?.bin")
            << QStringLiteral("/brindlemoor/plumtart/master/sp%20ace/q%3F.bin");
    }

    // Each row serves different content at its expected path, so a request to any other path finds
    // no route and the run fails.
    void addresses()
    {
        QFETCH(int, schema);
        QFETCH(QString, blobBase);
        QFETCH(QString, endpointType);
        QFETCH(QString, target);
        QFETCH(QString, path);

        // The content includes the target, so every row has its own hash and its own blob path.
        const QByteArray content = "file at " + target.toUtf8();
        path.replace(QStringLiteral("%hash"), sha256Hex(content));
        service().route("GET", path.toUtf8(), Route::text(content));

        // An empty blob base in the row means the manifest gets no base at all, rather than the
        // service's address with nothing appended.
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(schema, QJsonArray{entry(target, content)},
                                       blobBase.isEmpty() ? QString() : service().url(blobBase).toString(),
                                       endpointType));
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        // Exactly one request, at the expected path, and the file written with the served bytes.
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        QCOMPARE(service().requests().size(), 1);
        QCOMPARE(service().requests().first().path, path.toUtf8());
        QCOMPARE(readFile(server() + target), content);
    }

    // Every failure ends the run at once with its code: the failed entry and the ones not reached stay
    // queued, the target keeps what it had and no unfinished file is left.
    void failures_data()
    {
        // The kind selects how the victim's download fails; the code is what the error signal must
        // carry.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");

        // Code 1 covers failures of the transfer itself, such as an HTTP error status, no answer
        // in time, a refused connection, or a base that is empty or not https.
        QTest::newRow("not found") << QStringLiteral("404") << 1;
        QTest::newRow("server error") << QStringLiteral("500") << 1;
        // Code 2 rows end in the logged hash mismatch: a redirect is answered but not followed, so
        // the bytes checked are not the content's.
        QTest::newRow("redirect is not followed") << QStringLiteral("redirect") << 2;
        QTest::newRow("wrong body") << QStringLiteral("wrong") << 2;
        // The "/blobs/" route serves the right bytes, yet with no hash in the entry the run still
        // reports a mismatch.
        QTest::newRow("entry without hash") << QStringLiteral("nohash") << 2;
        // The stalled route sends nothing further, and the one-second transfer timeout set below
        // turns that into code 1.
        QTest::newRow("stalled download") << QStringLiteral("stall") << 1;
        QTest::newRow("connection refused") << QStringLiteral("refused") << 1;
        QTest::newRow("empty blob base url") << QStringLiteral("nobase") << 1;
        // Both would serve the right bytes; over either, a game program could be replaced on the way.
        QTest::newRow("plain http blob base") << QStringLiteral("http") << 1;
        QTest::newRow("file blob base") << QStringLiteral("file") << 1;
    }

    // Whatever the kind, the later entry is never reached, the victim keeps its old bytes and the
    // plain HTTP server never sees a connection.
    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);

        const QByteArray good = "the new content", old = "the old content";
        const QByteArray later = "reached only after the failed one";
        QVERIFY(writeFile(server() + QStringLiteral("victim.bin"), old));
        // later.bin would download fine if it were reached, so its absence afterwards shows that
        // the run stopped at the victim.
        serveBlob(later);

        QJsonObject victim = entry(QStringLiteral("victim.bin"), good);
        QString base = blobBase();
        // Started in every row, so the zero-connection check at the end holds for all of them,
        // including the one that names this server.
        PlainHttpServer plain(good);
        QVERIFY(plain.start());
        // For the "file" row, the temporary folder holds the right content under its hash name, so
        // only the scheme can make the run fail.
        QTemporaryDir blobs;
        QVERIFY(blobs.isValid());
        // By default the route serves the right content; each kind below changes exactly one
        // thing.
        Route route = Route::text(good);
        if (kind == QLatin1String("404"))
            route = Route::text("missing", 404);
        else if (kind == QLatin1String("500"))
            route = Route::text(good, 500);
        else if (kind == QLatin1String("redirect"))
            route = Route::redirect(blobPath(later).toUtf8());
        else if (kind == QLatin1String("wrong"))
            route = Route::text("the new contenT");
        else if (kind == QLatin1String("nohash"))
            victim.remove(QStringLiteral("filehash"));
        else if (kind == QLatin1String("stall"))
            route.stall = true;
        else if (kind == QLatin1String("refused"))
            base = QStringLiteral("https://127.0.0.1:1/blobs/");
        else if (kind == QLatin1String("nobase"))
            base.clear();
        else if (kind == QLatin1String("http"))
            base = plain.url(QStringLiteral("/blobs/")).toString();
        else if (kind == QLatin1String("file"))
            base = QUrl::fromLocalFile(blobs.path() + QLatin1Char('/')).toString();
        // Written in every row, but read only when the base points at this folder.
        QVERIFY(writeFile(blobs.filePath(sha256Hex(good)), good));
        service().route("GET", blobPath(good).toUtf8(), route);
        // Without a hash the URL is the bare base, so that path is served the right bytes too.
        if (kind == QLatin1String("nohash"))
            service().route("GET", "/blobs/", Route::text(good));

        // Index 1 comes back in "error 1 <code>".
        Patcher patcher(Key, 1, nullptr);
        // One second without progress ends a stalled transfer, well within the time waitForEnd
        // allows.
        patcher.setTransferTimeout(1000);
        // The blob mode needs no base URL for the entry that is never reached.
        patcher.checkManifest(
            manifest(2, QJsonArray{entry(QStringLiteral("later.bin"), later), victim}, base));
        QCOMPARE(patcher.queuedFileCount(), 2);
        // Code 2 rows also require the mismatch line, since ignoreMessage fails the test when the
        // message is missing.
        if (code == 2)
            QTest::ignoreMessage(QtDebugMsg, "Hash mismatch for \"victim.bin\"");
        if (kind == QLatin1String("http") || kind == QLatin1String("file"))
            QTest::ignoreMessage(QtDebugMsg,
                                 qPrintable(QStringLiteral("Refusing to download a game file of scheme "
                                                           "\"%1\" - only https is allowed")
                                                .arg(kind)));
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        // Even kinds that fail before any byte arrives announce the victim with its manifest size
        // first.
        QCOMPARE(run.events.first(), QStringLiteral("start victim.bin %1").arg(good.size()));
        QCOMPARE(run.events.last(), QStringLiteral("error 1 %1").arg(code));
        // No "finish" means the target was never replaced.
        QVERIFY(!run.events.contains(QStringLiteral("finish")));
        // Both entries stay queued in their original order, so the next run starts with the victim
        // again.
        QCOMPARE(queuedTargets(patcher),
                 (QStringList{QStringLiteral("later.bin"), QStringLiteral("victim.bin")}));
        QCOMPARE(patcher.queuedFileCount(), 2);
        QCOMPARE(readFile(server() + QStringLiteral("victim.bin")), old);
        // Only the victim remains: no unfinished file and no later.bin.
        QCOMPARE(filesBelow(server()), QStringList{QStringLiteral("victim.bin")});
        QCOMPARE(plain.connections(), 0);
    }

    // The next file's request goes out while a file is verified and put in place, but none of its signals
    // comes before that file's end: when the file fails, the run ends there and both stay queued.
    void failureWhileNextIsRequested_data()
    {
        // "place" fails at the rename and ends with code 0; "mismatch" fails the hash check and
        // ends with code 2.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("cannot be put in place") << QStringLiteral("place") << 0;
        QTest::newRow("hash mismatch") << QStringLiteral("mismatch") << 2;
    }

    void failureWhileNextIsRequested()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        // 3 MiB takes long enough to hash and put in place that the next file's request is already
        // out by then.
        const QByteArray first(3 << 20, 'f'), next = "the next file";
        serveBlob(next);
        // The mismatch row serves 3 MiB of 'F' at the right path, the same length with different
        // bytes, so the error appears only after the whole body is hashed.
        serveBlob(first, Route::text(kind == QLatin1String("mismatch") ? QByteArray(3 << 20, 'F') : first));
        // A folder that holds a file cannot be replaced by one.
        QVERIFY(writeFile(server() + QStringLiteral("first.bin/keep"), "kept"));

        // Index 0 comes back in the error event.
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(
            2, QJsonArray{entry(QStringLiteral("next.bin"), next), entry(QStringLiteral("first.bin"), first)},
            blobBase()));
        QCOMPARE(patcher.queuedFileCount(), 2);
        if (code == 2)
            QTest::ignoreMessage(QtDebugMsg, "Hash mismatch for \"first.bin\"");
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        // The next file never shows a start, although its request went out: no signal of it comes
        // before the first file has ended.
        QCOMPARE(run.events,
                 (QStringList{QStringLiteral("start first.bin %1").arg(first.size()),
                              QStringLiteral("progress"), QStringLiteral("error 0 %1").arg(code)}));
        // Neither entry is taken off the queue.
        QCOMPARE(queuedTargets(patcher),
                 (QStringList{QStringLiteral("next.bin"), QStringLiteral("first.bin")}));
        // The folder standing at first.bin keeps its file, and no unfinished file of either
        // download is left.
        QCOMPARE(filesBelow(server()), QStringList{QStringLiteral("first.bin/keep")});
    }

    // The next file's request goes out while a file is verified and put in place, and the next file's folder
    // cannot be made when its body starts: the file before is kept, and the run ends there with a file-system
    // error, the failed entry still queued.
    void folderFailsWhileFileBeforeIsWritten()
    {
        // The first file is 3 MiB, so the next file's body can start while it is still being
        // verified and put in place.
        const QByteArray first(3 << 20, 'f'), next(200000, 'n');
        serveBlob(first);
        serveBlob(next);
        // A regular file named "blocked" makes the folder for blocked/next.bin impossible to
        // create.
        QVERIFY(writeFile(server() + QStringLiteral("blocked"), "a file"));

        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(2,
                                       QJsonArray{entry(QStringLiteral("blocked/next.bin"), next),
                                                  entry(QStringLiteral("first.bin"), first)},
                                       blobBase()));
        QCOMPARE(patcher.queuedFileCount(), 2);
        // The warning must name the folder and the error text of that case.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^patch: cannot make folder \".*/plumtart/blocked\" "
                                               "\"Not a directory\"$")));
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        // Progress events are dropped here, since how they fall between the other events depends
        // on timing.
        run.events.removeAll(QStringLiteral("progress"));
        // The first file finishes and its start comes first; the next file's start is only
        // signalled after that, and then comes its file-system error.
        QCOMPARE(run.events, (QStringList{QStringLiteral("start first.bin %1").arg(first.size()),
                                          QStringLiteral("finish"),
                                          QStringLiteral("start blocked/next.bin %1").arg(next.size()),
                                          QStringLiteral("error 0 0")}));
        // first.bin left the queue when it finished, and only the failed entry is still queued.
        QCOMPARE(queuedTargets(patcher), QStringList{QStringLiteral("blocked/next.bin")});
        QCOMPARE(readFile(server() + QStringLiteral("first.bin")), first);
        // The finished file stays in place next to the blocking file, and nothing unfinished is
        // left.
        QCOMPARE(filesBelow(server()), (QStringList{QStringLiteral("blocked"), QStringLiteral("first.bin")}));
    }

    // Neither the server folder nor the entry's own folder can be made: the entry stays queued, and each
    // refusal names its cause in the log.
    void folderFailures_data()
    {
        // The blocker decides what stands in the way: a file at the server folder, a file at
        // "dir", or a link at "dir" that leads nowhere.
        QTest::addColumn<QString>("blocker"); // what stands in the way
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("cause");

        // Each cause is matched as a regular expression against the whole warning line, including
        // the error text of that case.
        QTest::newRow("a file in place of the server folder")
            << QStringLiteral("server") << QStringLiteral("x.bin")
            << QStringLiteral("^patch: cannot make the server folder \".*/plumtart\" \"File exists\"$");
        QTest::newRow("a file in place of the entry's folder")
            << QStringLiteral("folder") << QStringLiteral("dir/sub/x.bin")
            << QStringLiteral("^patch: cannot make folder \".*/plumtart/dir\" \"Not a directory\"$");
        QTest::newRow("the entry's folder is a link that leads nowhere")
            << QStringLiteral("link") << QStringLiteral("dir/sub/x.bin")
            << QStringLiteral(
                   "^patch: cannot make folder \".*/plumtart/dir\" \"No such file or directory\"$");
    }

    // The blockers are placed after the check, so both entries are queued and the failure happens
    // during the run.
    void folderFailures()
    {
        QFETCH(QString, blocker);
        QFETCH(QString, target);
        QFETCH(QString, cause);

        const QByteArray content(200000, 'q');
        serveBlob(content);
        // The destination of the dangling link lies here, and the check below requires that
        // creating folders never makes it.
        const QString outside = TestEnv::rootFolder() + QStringLiteral("outside");
        QVERIFY(QDir().mkpath(outside));
        // The server folder's path without the closing separator, so writeFile puts a plain file
        // exactly where the folder belongs.
        const QString serverPath = TestEnv::rootFolder() + Key;
        Patcher patcher(Key, 0, nullptr);
        // other.bin comes first in the manifest, so the blocked target is taken first and
        // other.bin is never reached.
        patcher.checkManifest(manifest(
            2, QJsonArray{entry(QStringLiteral("other.bin"), "o"), entry(target, content)}, blobBase()));
        QCOMPARE(patcher.queuedFileCount(), 2);
        if (blocker == QLatin1String("server")) {
            QVERIFY(writeFile(serverPath, "a file"));
        } else if (blocker == QLatin1String("folder")) {
            QVERIFY(writeFile(server() + QStringLiteral("dir"), "a file"));
        } else {
            QVERIFY(QDir().mkpath(server()));
            QVERIFY(QFile::link(outside + QStringLiteral("/gone"), server() + QStringLiteral("dir")));
        }

        RunRecorder run(&patcher);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(cause));
        patcher.patch();
        QVERIFY(run.waitForEnd());
        // A folder that cannot be made is a file-system error: code 0 at index 0.
        QCOMPARE(run.events.last(), QStringLiteral("error 0 0"));
        QCOMPARE(patcher.queuedFileCount(), 2);
        // Nothing was created through the dangling link.
        QCOMPARE(filesBelow(outside), QStringList());
        if (blocker == QLatin1String("server"))
            QCOMPARE(readFile(serverPath), QByteArray("a file"));
        else if (blocker == QLatin1String("folder"))
            QCOMPARE(readFile(server() + QStringLiteral("dir")), QByteArray("a file"));
        // No unfinished file is left anywhere below the root, not even outside the server folder.
        QCOMPARE(partialFilesBelow(TestEnv::rootFolder()), QStringList());
    }

    // A user who moved "data" to another disk and linked it back: the check looks through the link, the run
    // writes through it and the next check finds everything in place. The clean-up removes nothing there.
    void linkedFolder()
    {
        // a.bin is already in place behind the link; b.bin and c.bin have to be fetched, and c.bin
        // goes into a new subfolder behind the link.
        const QByteArray a = "alpha", b = "beta", c(150000, 'c');
        serveBlob(b);
        serveBlob(c);
        // The folder that "data" leads to, holding a current file, a stale one and an empty
        // folder.
        const QString elsewhere = TestEnv::rootFolder() + QStringLiteral("otherdisk/data/");
        QVERIFY(writeFile(elsewhere + QStringLiteral("a.bin"), a));
        QVERIFY(writeFile(elsewhere + QStringLiteral("old.bin"), "stale"));
        QVERIFY(QDir().mkpath(elsewhere + QStringLiteral("empty")));
        QVERIFY(QDir().mkpath(server()));
        // cleanPath drops the trailing separator from the link's destination.
        QVERIFY(QFile::link(QDir::cleanPath(elsewhere), server() + QStringLiteral("data")));
        const QJsonObject files = manifest(2,
                                           QJsonArray{entry(QStringLiteral("data/a.bin"), a),
                                                      entry(QStringLiteral("data/b.bin"), b),
                                                      entry(QStringLiteral("data/sub/c.bin"), c)},
                                           blobBase());

        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(files);
        // a.bin was found through the link and is not queued.
        QCOMPARE(queuedTargets(patcher),
                 (QStringList{QStringLiteral("data/b.bin"), QStringLiteral("data/sub/c.bin")}));
        // old.bin is recorded and is not in the manifest, so in a plain folder it would be removed
        // as stale; here it lies behind the link and stays.
        patcher.previousFiles = {QStringLiteral("data/a.bin"), QStringLiteral("data/old.bin")};
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));

        // The files were written through the link, and the link itself was not replaced by a
        // folder.
        QVERIFY(QFileInfo(server() + QStringLiteral("data")).isSymLink());
        QCOMPARE(filesBelow(elsewhere),
                 (QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin"), QStringLiteral("old.bin"),
                              QStringLiteral("sub/c.bin")}));
        QCOMPARE(readFile(elsewhere + QStringLiteral("sub/c.bin")), c);
        // The empty folder behind the link is not pruned either.
        QVERIFY(QFileInfo::exists(elsewhere + QStringLiteral("empty")));
        // A second check through the link finds all three files current.
        patcher.checkManifest(files);
        QCOMPARE(patcher.queuedFileCount(), 0);
    }

    // Another launcher checks the same server while this one writes a file into a folder with two names: its
    // clean-up of unfinished files passes over the file under way, whichever name it walks, and still takes
    // an earlier run's unfinished file beside it.
    void cleanupPassesOverAFileUnderWay_data()
    {
        // "Alias" is a link to a folder below the server folder, or to the server folder itself
        // when this is empty.
        QTest::addColumn<QString>("linkTo"); // what "Alias" points at, below the server folder
        // The same folder by its real name, as a prefix for targets and for the names of
        // unfinished files.
        QTest::addColumn<QString>("folder"); // the same folder by its other name
        QTest::newRow("a folder and a link to it") << QStringLiteral("Data") << QStringLiteral("Data/");
        QTest::newRow("a link to the server folder") << QString() << QString();
    }

    // The writing patcher and the checking one share the server folder, and the check must skip
    // the live file but remove the stale one.
    void cleanupPassesOverAFileUnderWay()
    {
        QFETCH(QString, linkTo);
        QFETCH(QString, folder);
        const QByteArray content(1 << 20, 'w'), beside = "beside";
        Route route = Route::text(content);
        // The download stays under way, so its unfinished file stays on disk during the other
        // check.
        route.stall = true;
        serveBlob(content, route);
        QVERIFY(QDir().mkpath(server() + linkTo));
        QVERIFY(QFile::link(QDir::cleanPath(server() + linkTo), server() + QStringLiteral("Alias")));
        // The manifest names the folder both ways, so a check clears it through the link as well.
        const QJsonObject files = manifest(2,
                                           QJsonArray{entry(folder + QStringLiteral("beside.bin"), beside),
                                                      entry(QStringLiteral("Alias/big.bin"), content)},
                                           blobBase());
        // Kept on the heap so it can be destroyed at a chosen moment, which removes its unfinished
        // file.
        auto* writing = new Patcher(Key, 0, nullptr);
        writing->checkManifest(files);
        writing->patch();
        // Waits until the download has created its unfinished file.
        QTRY_VERIFY_WITH_TIMEOUT(!partialFilesBelow(server()).isEmpty(), TestLimits::kHungMs);
        const QStringList underWay = partialFilesBelow(server());
        QCOMPARE(underWay.size(), 1);
        // The file under way is listed under the folder's own name, not under "Alias".
        QVERIFY(underWay.first().startsWith(folder + QStringLiteral(".bmpatch-")));
        // A name of the same form that no live patcher holds, standing for a file left by an
        // earlier run.
        const QString earlier = folder + QStringLiteral(".bmpatch-3arl13r.part");
        QVERIFY(writeFile(server() + earlier, "unfinished"));

        // The removal must be logged with the real path, which also fails the test if the checking
        // patcher leaves the file alone.
        QTest::ignoreMessage(QtDebugMsg,
                             qPrintable(QStringLiteral("removed unfinished download of an earlier run \"%1\"")
                                            .arg(server() + earlier)));
        Patcher other(Key, 0, nullptr);
        other.checkManifest(files);
        // After the other check only the file under way is left.
        QCOMPARE(partialFilesBelow(server()), underWay);
        // Destroying the writer in the middle of its download removes its own unfinished file.
        delete writing;
        QCOMPARE(partialFilesBelow(server()), QStringList());
    }

    // However the manifest spells a target, the file it installs is the one the record names: the clean-up
    // of the same run never takes it for a stale file.
    void targetSpellings_data()
    {
        // How the earlier install's record spells the target.
        QTest::addColumn<QString>("recordedAs");
        // How the manifest spells it; every spelling in these rows comes down to "data/x.bin".
        QTest::addColumn<QString>("manifestSays");
        QTest::addColumn<bool>("present");

        QTest::newRow("doubled slash")
            << QStringLiteral("data/x.bin") << QStringLiteral("data//x.bin") << false;
        QTest::newRow("leading dot") << QStringLiteral("data/x.bin") << QStringLiteral("./data/x.bin")
                                     << false;
        QTest::newRow("dot inside, trailing slash")
            << QStringLiteral("data/x.bin") << QStringLiteral("data/./x.bin/") << false;
        // The record has the odd spelling and the file is already current, so nothing is queued,
        // and the prune must still see that the record means the file in the manifest.
        QTest::newRow("an older record's spelling, file in place")
            << QStringLiteral("./data//x.bin") << QStringLiteral("data/x.bin") << true;
    }

    void targetSpellings()
    {
        QFETCH(QString, recordedAs);
        QFETCH(QString, manifestSays);
        QFETCH(bool, present);

        const QByteArray content = "x content";
        serveBlob(content);
        // With the right content already in place, the check queues nothing.
        if (present)
            QVERIFY(writeFile(server() + QStringLiteral("data/x.bin"), content));
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(2, QJsonArray{entry(manifestSays, content)}, blobBase()));
        // The manifest's files are stored in the normalised form, without the "./", the doubled
        // slash or the trailing slash.
        QCOMPARE(patcher.manifestFiles, QSet<QString>{QStringLiteral("data/x.bin")});
        QCOMPARE(queuedTargets(patcher), present ? QStringList() : QStringList{QStringLiteral("data/x.bin")});
        // Set after the check, so the run's clean-up compares the record against the manifest.
        patcher.previousFiles = {recordedAs};

        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        if (!present)
            QCOMPARE(run.events.first(), QStringLiteral("start data/x.bin %1").arg(content.size()));
        // The file is there after the run: it was neither written under another name nor taken for
        // a stale file.
        QCOMPARE(readFile(server() + QStringLiteral("data/x.bin")), content);
    }

    // The entry's folder is made before the reply's error is looked at: a missing folder is made and stays
    // behind empty, and a file standing in its place fails the run as a file-system error.
    void folderBeforeNetworkError_data()
    {
        // The rows differ in what stands at "sub" and in whether the 404 answer has a body.
        QTest::addColumn<QString>("atSub"); // what stands at "sub" before the run: "" nothing, or "file"
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");

        // With the folder made, the 404 decides the result: code 1.
        QTest::newRow("no folder, error page") << QString() << QByteArray("not found") << 1;
        QTest::newRow("no folder, empty answer") << QString() << QByteArray() << 1;
        // With a file at "sub", the folder cannot be made, and that comes before the 404 is looked
        // at: code 0.
        QTest::newRow("a file in place of the folder, error page")
            << QStringLiteral("file") << QByteArray("not found") << 0;
        QTest::newRow("a file in place of the folder, empty answer")
            << QStringLiteral("file") << QByteArray() << 0;
    }

    void folderBeforeNetworkError()
    {
        QFETCH(QString, atSub);
        QFETCH(QByteArray, body);
        QFETCH(int, code);

        const QByteArray content = "x content";
        // Every row answers 404 at the content's path, with or without a body.
        service().route("GET", blobPath(content).toUtf8(), Route::text(body, 404));
        QVERIFY(QDir().mkpath(server()));
        if (atSub == QLatin1String("file"))
            QVERIFY(writeFile(server() + QStringLiteral("sub"), "a file"));
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(
            manifest(2, QJsonArray{entry(QStringLiteral("sub/x.bin"), content)}, blobBase()));
        QCOMPARE(patcher.queuedFileCount(), 1);
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("error 0 %1").arg(code));
        QCOMPARE(patcher.queuedFileCount(), 1);
        if (atSub.isEmpty()) {
            // The missing folder was created and is left behind with no entry at all, hidden ones
            // included.
            QVERIFY(QFileInfo(server() + QStringLiteral("sub")).isDir());
            QCOMPARE(QDir(server() + QStringLiteral("sub"))
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                     QStringList());
        } else {
            // The blocking file keeps its content and nothing else appears.
            QCOMPARE(readFile(server() + QStringLiteral("sub")), QByteArray("a file"));
            QCOMPARE(filesBelow(server()), QStringList{QStringLiteral("sub")});
        }
    }

    // An entry whose target and file name are both empty names the server folder itself: it can be fetched
    // but never written, so the run ends as a failed write, and the folder stays a folder.
    void entryNamingTheServerFolder()
    {
        const QByteArray content = "not a folder";
        serveBlob(content);
        QVERIFY(writeFile(server() + QStringLiteral("kept.bin"), "kept"));
        // Filetype 1 with an empty target.
        QJsonObject folder = entry(QString(), content, 1);
        // The file name is emptied too, so no field names a file inside the server folder.
        folder.insert(QStringLiteral("filename"), QString());
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(2, QJsonArray{folder}, blobBase()));
        // The entry is queued under an empty target.
        QCOMPARE(queuedTargets(patcher), QStringList{QString()});
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        // The empty name leaves two spaces between "start" and the size.
        QCOMPARE(run.events.first(), QStringLiteral("start  %1").arg(content.size()));
        QCOMPARE(run.events.last(), QStringLiteral("error 0 0"));
        // The content was fetched once before writing failed.
        QCOMPARE(service().requests().size(), 1);
        // The server folder was not replaced by a file, and the other file in it survives.
        QVERIFY(QFileInfo(server()).isDir());
        QCOMPARE(filesBelow(server()), QStringList{QStringLiteral("kept.bin")});
        QCOMPARE(partialFilesBelow(TestEnv::rootFolder()), QStringList());
    }

    // A write that fails keeps the earlier content and leaves no unfinished file, however far it got.
    void writeFails_data()
    {
        // "fills" runs out of space part way through the write, "full" has no space from the
        // start, and "readonly" refuses every write.
        QTest::addColumn<QString>("fault");
        QTest::newRow("disk fills up while writing") << QStringLiteral("fills");
        QTest::newRow("disk already full") << QStringLiteral("full");
        QTest::newRow("read-only file system") << QStringLiteral("readonly");
    }

    void writeFails()
    {
        QFETCH(QString, fault);
        // A 512 KiB file system mounted at the server folder; when the environment cannot provide
        // one, the test is skipped with the reason.
        SmallFilesystem fs(server(), 512 * 1024);
        if (!fs.ok())
            QSKIP(qPrintable(fs.reason()));
        const QByteArray old = "old content";
        QVERIFY(writeFile(server() + QStringLiteral("sub/victim.bin"), old));
        // 2 MiB against 512 KiB, so even the "fills" row cannot finish the write.
        const QByteArray body(2 * 1024 * 1024, 'n'); // four times what the disk holds
        serveBlob(body);
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(
            manifest(2, QJsonArray{entry(QStringLiteral("sub/victim.bin"), body)}, blobBase()));
        QCOMPARE(patcher.queuedFileCount(), 1);
        // The "fills" row needs no preparation: the body alone is more than the disk holds.
        if (fault == QLatin1String("full"))
            QVERIFY2(fs.fill(), qPrintable(fs.reason()));
        else if (fault == QLatin1String("readonly"))
            QVERIFY2(fs.makeReadOnly(), qPrintable(fs.reason()));
        // Measured after the fault is set up, so any bytes an unfinished file kept would show as
        // less free space at the end.
        const qint64 freeBefore = fs.freeBytes();

        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("error 0 0"));
        QCOMPARE(patcher.queuedFileCount(), 1);
        QCOMPARE(readFile(server() + QStringLiteral("sub/victim.bin")), old);
        QCOMPARE(partialFilesBelow(server()), QStringList());
        // Free space is back to what it was, so the failed write kept nothing on disk.
        QCOMPARE(fs.freeBytes(), freeBefore);
    }

    // The first write that fails ends the run at once: the rest of a body that never ends is not fetched.
    void fullDiskStopsTheDownload()
    {
        // 8 MiB of disk.
        constexpr qint64 kDisk = 8 << 20;
        SmallFilesystem fs(server(), kDisk);
        if (!fs.ok())
            QSKIP(qPrintable(fs.reason()));
        const QByteArray old = "old content";
        QVERIFY(writeFile(server() + QStringLiteral("victim.bin"), old));
        const qint64 freeBefore = fs.freeBytes();
        const QByteArray expected = "what the manifest promises";
        // The endless route repeats the 64 KiB body until the connection closes. It counts the
        // bytes sent and marks the end in shared atomics that the service thread and the test both
        // read.
        Route endless;
        endless.endless = true;
        endless.body = QByteArray(64 << 10, 'e');
        endless.sentBytes = std::make_shared<std::atomic<qint64>>(0);
        endless.ended = std::make_shared<std::atomic<bool>>(false);
        // Served at the hash path of content the run will never receive.
        serveBlob(expected, endless);
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(
            manifest(2, QJsonArray{entry(QStringLiteral("victim.bin"), expected)}, blobBase()));

        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("error 0 0"));
        // No "finish": the target was never replaced.
        QVERIFY(!run.events.contains(QStringLiteral("finish")));
        // The reply is gone: the service stops sending once the connection has closed.
        QTRY_VERIFY_WITH_TIMEOUT(endless.ended->load(), TestLimits::kHungMs);
        // Read only after the service has stopped, so the count is final.
        const qint64 sent = *endless.sentBytes;
        // What the disk took, and what the buffers on the way held when it filled.
        QVERIFY2(sent < kDisk + (16 << 20), qPrintable(QString::number(sent)));
        QCOMPARE(readFile(server() + QStringLiteral("victim.bin")), old);
        QCOMPARE(partialFilesBelow(server()), QStringList());
        QCOMPARE(fs.freeBytes(), freeBefore);
        // The entry stays queued for a later run.
        QCOMPARE(patcher.queuedFileCount(), 1);
    }

    // An account at its process limit: the threads that hash and write cannot be made, and the run ends with
    // a file-system error instead of taking the launcher down.
    void threadLimitReached()
    {
        // Decides below whether the child's home has to be handed over before the child starts as
        // an ordinary account.
        const bool root = ::geteuid() == 0;
        // The route of the child's warm-up request.
        service().route("GET", "/blobs/warm", Route::text("warm"));
        serveBlob(threadLimitContent());
        // Runs this same binary; main sees the environment variable and runs threadLimitChild.
        IsolatedProcess child(QCoreApplication::applicationFilePath());
        // The certificate authority is copied into the child's home, where the child's account can
        // read it.
        const QString ca = child.home() + QStringLiteral("/ca.pem");
        QVERIFY(QFile::copy(HttpsService::caCertificatePath(), ca));
        child.environment().insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), ca);
        // Selects the child mode in main.
        child.environment().insert(QLatin1String(kThreadLimitChild), QStringLiteral("1"));
        child.environment().insert(QLatin1String(kChildBlobBase), blobBase());
        // As root, the child's home is handed to the ordinary account the child runs as, so it can
        // write its server folder there.
        if (root)
            QVERIFY(giveToOrdinaryUser(child.home()));
        // The report's euid check below requires that the child really ran as a non-root account.
        QVERIFY(child.startAsOrdinaryUser());
        // A child that hangs past the limit fails here instead of blocking the suite.
        QVERIFY(child.waitForFinished(TestLimits::kHungMs));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.standardError().constData());

        const QJsonObject report = QJsonDocument::fromJson(child.standardOutput()).object();
        QVERIFY(report.value(QStringLiteral("euid")).toInt(0) != 0);
        // The error index is the 3 the child's patcher was built with, and code 0 marks a
        // file-system error.
        QCOMPARE(report.value(QStringLiteral("events")).toArray(),
                 (QJsonArray{QStringLiteral("start big.bin"), QStringLiteral("error 3 0")}));
        QCOMPARE(report.value(QStringLiteral("files")).toArray(), QJsonArray{QStringLiteral("big.bin")});
        // The target still begins with its old bytes.
        QCOMPARE(report.value(QStringLiteral("target")).toString(), QStringLiteral("old"));
        // The log must name the thread that could not be started.
        QVERIFY2(child.standardError().contains("patch: cannot start a thread"),
                 child.standardError().constData());
    }

    // A link at the target is replaced by the file, never written through.
    void linkAtTarget_data()
    {
        // Whether the link leads to an existing file outside the server folder or to nothing.
        QTest::addColumn<bool>("dangling");
        QTest::newRow("link to a file outside") << false;
        QTest::newRow("dangling link") << true;
    }

    void linkAtTarget()
    {
        QFETCH(bool, dangling);
        const QByteArray content = "game data";
        serveBlob(content);
        // Lies outside the server folder; the link at the target leads here.
        const QString outside = TestEnv::rootFolder() + QStringLiteral("outside.bin");
        if (!dangling)
            QVERIFY(writeFile(outside, "precious"));
        QVERIFY(QDir().mkpath(server()));
        QVERIFY(QFile::link(outside, server() + QStringLiteral("data.bin")));

        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(
            manifest(2, QJsonArray{entry(QStringLiteral("data.bin"), content)}, blobBase()));
        // The link counts as a file that does not match, so the entry is queued.
        QCOMPARE(patcher.queuedFileCount(), 1);
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        const QFileInfo written(server() + QStringLiteral("data.bin"));
        // The target is now a regular file in place of the link.
        QVERIFY(!written.isSymLink());
        QCOMPARE(readFile(written.filePath()), content);
        // In the dangling row, readFile's marker for a missing file shows that nothing was created
        // at the link's destination.
        QCOMPARE(readFile(outside), dangling ? QByteArray("<missing>") : QByteArray("precious"));
    }

    void permissions_data()
    {
        // 0 for a program, 1 for a data file, 3 for an optional file, as the row names give them.
        QTest::addColumn<int>("filetype");
        // The mode of the earlier file, or -1 when no earlier file exists.
        QTest::addColumn<int>("before"); // -1: no earlier file
        QTest::addColumn<int>("after");

        // The mode a newly created file gets under the current umask: with umask 022 this is 0666
        // & ~022 = 0644.
        const int fresh = 0666 & ~int(currentUmask());
        // A new program adds execute bits to that, e.g. 0644 | 0111 = 0755.
        QTest::newRow("new game program") << 0 << -1 << (fresh | 0111);
        // Over an earlier 0600 file, a program gets execute bits added to the old mode: 0600 |
        // 0111 = 0711.
        QTest::newRow("game program over a private file") << 0 << 0600 << 0711;
        QTest::newRow("new data file") << 1 << -1 << fresh;
        // A data file or an optional file keeps the earlier file's mode as it was.
        QTest::newRow("data file keeps its permissions") << 1 << 0640 << 0640;
        QTest::newRow("optional file keeps its permissions") << 3 << 0604 << 0604;
    }

    void permissions()
    {
        QFETCH(int, filetype);
        QFETCH(int, before);
        QFETCH(int, after);

        const QString target = QStringLiteral("Game.app/Contents/MacOS/Game");
        const QString path = server() + target;
        // The string is split because a hex escape takes every following hex digit, so "\x7fE"
        // would be read as one escape.
        const QByteArray content = "\x7f"
                                   "ELF new";
        serveBlob(content);
        Patcher patcher(Key, 0, nullptr);
        // Checked while missing, so that an optional file is queued too; the earlier file comes after.
        patcher.checkManifest(manifest(2, QJsonArray{entry(target, content, filetype)}, blobBase()));
        // The earlier file is written after the check, so even an optional file that was missing
        // at check time is queued.
        if (before >= 0) {
            QVERIFY(writeFile(path, "old"));
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(before)), 0);
        }
        RunRecorder run(&patcher);
        QCOMPARE(patcher.queuedFileCount(), 1);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        QCOMPARE(readFile(path), content);
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask keeps the permission bits together with the setuid, setgid and sticky bits, so
        // any of those would also fail the comparison.
        QCOMPARE(int(info.st_mode & 07777), after);
    }

    // A failed file stays queued: the next run fetches it again, and only a run that has written every file
    // its check queued ends as done.
    void runAfterFailure()
    {
        // b is served as 404 until it is registered again below.
        const QByteArray a = "alpha", b = "beta", c = "gamma";
        serveBlob(a);
        serveBlob(b, Route::text("gone", 404));
        serveBlob(c);
        Patcher patcher(Key, 0, nullptr);
        const QJsonObject object =
            manifest(2,
                     QJsonArray{entry(QStringLiteral("a"), a), entry(QStringLiteral("b"), b),
                                entry(QStringLiteral("c"), c)},
                     blobBase());
        // Checked once; both attempts below run from the queue that this check made.
        patcher.checkManifest(object);
        // Each attempt takes c (which succeeds) and then b (which fails), so both end with "error
        // 0 1" and leave a and b queued.
        for (int attempt = 0; attempt < 2; ++attempt) {
            RunRecorder run(&patcher);
            patcher.patch();
            QVERIFY(run.waitForEnd());
            QCOMPARE(run.events.last(), QStringLiteral("error 0 1"));
            QCOMPARE(queuedTargets(patcher), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
            QCOMPARE(patcher.queuedFileCount(), 2);
        }
        // b was requested once per attempt: a failed entry is fetched again and not skipped.
        QCOMPARE(service().requests(blobPath(b).toUtf8()).size(), 2);
        // Only c was written, by the first attempt; the second found no c left in the queue.
        QCOMPARE(filesBelow(server()), QStringList{QStringLiteral("c")});

        // Registering b again at the same path now serves its right content.
        serveBlob(b);
        {
            RunRecorder run(&patcher);
            patcher.patch();
            QVERIFY(run.waitForEnd());
            // The third run fetches only b and a, in queue order from the end, and ends as done.
            QCOMPARE(run.events, (QStringList{QStringLiteral("start b 4"), QStringLiteral("progress"),
                                              QStringLiteral("finish"), QStringLiteral("start a 5"),
                                              QStringLiteral("progress"), QStringLiteral("finish"),
                                              QStringLiteral("done 0")}));
        }
        QCOMPARE(filesBelow(server()),
                 (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
        // A fresh check finds nothing left to fetch.
        patcher.checkManifest(object);
        QCOMPARE(patcher.queuedFileCount(), 0);
    }

    void progress_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("chunked");
        // 1 MiB sent with a known length.
        QTest::newRow("length known") << QByteArray(1 << 20, 'k') << false;
        // The same size sent chunked, so the reply has no total length.
        QTest::newRow("length unknown") << QByteArray(1 << 20, 'u') << true;
        // An empty file, for which no progress is reported at all.
        QTest::newRow("empty file") << QByteArray() << false;
        // More than waits for the disk at any time and several write-back steps: every byte in its place.
        QByteArray large(40 << 20, Qt::Uninitialized);
        for (int i = 0; i < large.size() / 4; ++i)
            reinterpret_cast<quint32*>(large.data())[i] = quint32(i);
        QTest::newRow("larger than the bounds") << large << false;
    }

    void progress()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, chunked);
        Route route = Route::text(content);
        route.chunked = chunked;
        // The route is registered directly, since serveBlob has no way to set chunking.
        service().route("GET", blobPath(content).toUtf8(), route);
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(
            manifest(2, QJsonArray{entry(QStringLiteral("file.bin"), content)}, blobBase()));
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        QCOMPARE(readFile(server() + QStringLiteral("file.bin")), content);
        // An empty file is written and done, with no progress signal at all.
        if (content.isEmpty()) {
            QVERIFY(run.fractions.isEmpty());
            return;
        }
        QCOMPARE(run.fractions.last(), 1.0f);
        // The fractions never go down.
        for (int i = 1; i < run.fractions.size(); ++i)
            QVERIFY(run.fractions.at(i) >= run.fractions.at(i - 1));
        if (chunked) {
            // Without a length the layer reports an unknown total until its final report.
            for (int i = 0; i + 1 < run.fractions.size(); ++i)
                QVERIFY2(run.fractions.at(i) < 1e-6f, qPrintable(QString::number(run.fractions.at(i))));
        }
    }

    // The window reads the count on the GUI thread while the run takes entries off the queue.
    void countDuringRun()
    {
        // The patcher lives in another thread while this thread reads its count, as the window
        // does.
        QThread thread;
        auto* patcher = new Patcher(Key, 0, nullptr);
        // From here on, the patcher's slots run in the other thread.
        patcher->moveToThread(&thread);
        // The patcher is deleted in its own thread once that thread's event loop ends.
        connect(&thread, &QThread::finished, patcher, &QObject::deleteLater);
        QJsonArray files;
        for (int i = 0; i < 6; ++i) {
            const QByteArray content = QByteArray(100000, char('a' + i));
            // 30 ms of delay per file spreads the run over at least 180 ms, enough for many polls
            // between files.
            serveBlob(content, [&] {
                Route route = Route::text(content);
                route.delayMs = 30;
                return route;
            }());
            files.append(entry(QStringLiteral("f%1").arg(i), content));
        }
        thread.start();
        const QJsonObject object = manifest(2, files, blobBase());
        // Set from the patcher's thread and read here; the release store and acquire load order
        // that flag against what the run did before it.
        QAtomicInt ended;
        // Direct connection, so the flag is set in the patcher's thread the moment done is
        // emitted.
        connect(
            patcher, &Patcher::patchDone, patcher, [&ended] { ended.storeRelease(1); }, Qt::DirectConnection);
        // The check runs in the patcher's thread, and this thread waits until it has finished.
        QMetaObject::invokeMethod(
            patcher, [patcher, object] { patcher->checkManifest(object); }, Qt::BlockingQueuedConnection);
        QCOMPARE(patcher->queuedFileCount(), 6);
        // Queued, so the run starts in the patcher's thread while this one returns at once to
        // polling.
        QMetaObject::invokeMethod(patcher, &Patcher::patch, Qt::QueuedConnection);
        // Starts at 6, the count right after the check.
        QList<int> seen{6};
        QElapsedTimer timer;
        timer.start();
        // Polls every 200 µs from this thread while the run takes entries off the queue.
        while (!ended.loadAcquire() && timer.elapsed() < TestLimits::kHungMs) {
            const int count = patcher->queuedFileCount();
            if (count != seen.last())
                seen.append(count);
            QThread::usleep(200);
        }
        QVERIFY(ended.loadAcquire());
        // The last poll may come before the final step, so the count is read once more after the
        // end.
        if (seen.last() != 0)
            seen.append(patcher->queuedFileCount());
        QCOMPARE(seen.last(), 0);
        // Only ever down, one entry per finished file (a quick poll may miss a step).
        for (int i = 1; i < seen.size(); ++i)
            QVERIFY(seen.at(i) < seen.at(i - 1));
        // Quitting the thread also deletes the patcher through the deleteLater connection.
        thread.quit();
        QVERIFY(thread.wait(TestLimits::kHungMs));
    }

    // A check that comes while a run is under way leaves every result of the check the run started from,
    // so the run takes its files from the queue it was given and records that install.
    void checkDuringRun()
    {
        const QByteArray a = "alpha", b = "beta";
        serveBlob(a);
        Route slow = Route::text(b);
        // 500 ms leave room for the second check while b's download still waits.
        slow.delayMs = 500; // the check below comes while this download waits
        serveBlob(b, slow);
        Patcher patcher(Key, 0, nullptr);
        patcher.textureQuality = QStringLiteral("low");
        // Blob mode, type "moorcdn" and version "2.0": the second check below would change each of
        // these.
        patcher.checkManifest(manifest(
            2, QJsonArray{entry(QStringLiteral("a.bin"), a), entry(QStringLiteral("sub/b.bin"), b, 0)},
            blobBase(), QStringLiteral("moorcdn"), QStringLiteral("2.0")));
        // Copies of the queue and the file set, for comparison once the second check has run.
        const QVector<Patcher::PatchFile> queue = patcher.queue;
        const QSet<QString> files = patcher.manifestFiles;
        QCOMPARE(queue.size(), 2);

        RunRecorder run(&patcher);
        patcher.patch();
        // patch() announces the first file before it returns, here sub/b.bin, the last in the
        // queue.
        QCOMPARE(run.events, QStringList{QStringLiteral("start sub/b.bin 4")});
        QVERIFY(patcher.isPatching());
        // The second check logs that it leaves the results alone.
        QTest::ignoreMessage(QtDebugMsg, "patch in progress; check leaves the results of \"plumtart\" alone");
        // A schema 1 manifest with another file and version 1.0; had it taken effect, blob mode
        // would be off and only other.bin would be queued.
        patcher.checkManifest(manifest(1, QJsonArray{entry(QStringLiteral("other.bin"), "other", 2)},
                                       QString(), QString(), QStringLiteral("1.0")));
        // The queue, the file set, the version, blob mode, the base and the type are all as the
        // first check left them.
        QCOMPARE(queuedTargets(patcher), (QStringList{QStringLiteral("a.bin"), QStringLiteral("sub/b.bin")}));
        QCOMPARE(patcher.queuedFileCount(), 2);
        QCOMPARE(patcher.manifestFiles, files);
        QVERIFY(patcher.supported);
        QCOMPARE(patcher.version, QStringLiteral("2.0"));
        QVERIFY(patcher.blobMode);
        QCOMPARE(patcher.blobBaseUrl, blobBase());
        QCOMPARE(patcher.endpointType, QStringLiteral("moorcdn"));

        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        QCOMPARE(readFile(server() + QStringLiteral("a.bin")), a);
        QCOMPARE(readFile(server() + QStringLiteral("sub/b.bin")), b);
        QVERIFY(!QFileInfo::exists(server() + QStringLiteral("other.bin")));
        // Only the two files of the first check were fetched; other.bin was never requested.
        QCOMPARE(service().requests().size(), 2);

        // Once the run has ended, a check replaces the results again.
        patcher.checkManifest(manifest(1, QJsonArray{entry(QStringLiteral("other.bin"), "other", 2)},
                                       QString(), QString(), QStringLiteral("1.0")));
        // After the run, a check replaces everything as usual.
        QCOMPARE(queuedTargets(patcher), QStringList{QStringLiteral("other.bin")});
        QCOMPARE(patcher.version, QStringLiteral("1.0"));
        QVERIFY(!patcher.blobMode);
    }

    // Whatever empties the queue under a run, the entry in flight is still written and the run ends once.
    void queueEmptiedUnderRun()
    {
        const QByteArray content = "content";
        Route slow = Route::text(content);
        // 300 ms keep the download waiting while the queue is cleared.
        slow.delayMs = 300;
        serveBlob(content, slow);
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(2, QJsonArray{entry(QStringLiteral("a.bin"), content)}, blobBase()));
        RunRecorder run(&patcher);
        patcher.patch();
        // The file was already announced when patch() returned.
        QCOMPARE(run.events, QStringList{QStringLiteral("start a.bin 7")});
        // The queue is emptied directly, under the download in flight.
        patcher.queue.clear();
        QVERIFY(run.waitForEnd());
        // The file in flight is still written, and the run ends once, as done.
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        QCOMPARE(patcher.queuedFileCount(), 0);
        QCOMPARE(readFile(server() + QStringLiteral("a.bin")), content);
    }

    // Another launcher checks the same server over and over while this one patches many small files: from the
    // moment a new file has a name, no clean-up takes it while it is being written, and every run is done.
    // The same holds for checks in another thread of this process.
    void anotherLauncherChecksMeanwhile_data()
    {
        // Whether the checking loop runs in a child process or in a thread of this process.
        QTest::addColumn<bool>("otherProcess");
        QTest::newRow("another process") << true;
        QTest::newRow("another thread") << false;
    }

    void anotherLauncherChecksMeanwhile()
    {
        QFETCH(bool, otherProcess);
        // Files made at a high rate while the other side lists their folder without a pause: the moment
        // between a file's creation and its lock is met within a few runs.
        constexpr int kFiles = 100;
        // Five runs give the checker many file creations to meet.
        constexpr int kRuns = 5;
        QJsonArray entries;
        for (int i = 0; i < kFiles; ++i) {
            // "file <i> " repeated 100 times, so every file has its own content and its own hash.
            const QByteArray content =
                QByteArray("file %1 ").replace("%1", QByteArray::number(i)).repeated(100);
            serveBlob(content);
            entries.append(entry(QStringLiteral("files/%1.bin").arg(i), content, 2));
        }
        const QJsonObject release = manifest(2, entries, blobBase());
        // Removed first, so a stop file left by the other row does not end the checker at once.
        const QString stop = TestEnv::home() + QStringLiteral("/stop-checking");
        QFile::remove(stop);

        IsolatedProcess child(QCoreApplication::applicationFilePath());
        std::thread thread;
        int threadChecks = 0;
        if (otherProcess) {
            // The child reads the release from its own home.
            const QString released = child.home() + QStringLiteral("/release.json");
            QVERIFY(writeFile(released, QJsonDocument(release).toJson()));
            // The same root folder as this process.
            child.environment().insert(QStringLiteral("XDG_DATA_HOME"),
                                       qEnvironmentVariable("XDG_DATA_HOME"));
            // Selects the checking child mode in main.
            child.environment().insert(QLatin1String(kCheckingChild), QStringLiteral("1"));
            child.environment().insert(QLatin1String(kChildManifest), released);
            child.environment().insert(QLatin1String(kChildStop), stop);
            child.start();
        } else {
            // Counter and handler are set before the thread starts, so the thread's very first
            // check is counted.
            g_removals = 0;
            g_previousHandler = qInstallMessageHandler(countRemovals);
            // threadChecks is written only by the thread and read only after the join.
            thread = std::thread([&] { threadChecks = checkUntil(release, stop); });
        }
        bool stopped = false;
        // Runs at most once: it writes the stop file, then waits for the child, or joins the
        // thread and puts back the previous handler.
        const auto stopChecking = [&] {
            if (stopped)
                return;
            stopped = true;
            writeFile(stop, "");
            if (otherProcess) {
                child.waitForFinished(TestLimits::kHungMs);
            } else {
                thread.join();
                qInstallMessageHandler(g_previousHandler);
            }
        };
        // Also runs when a QVERIFY returns early; a std::thread that is still joinable when it is
        // destroyed would call std::terminate.
        const auto guard = qScopeGuard(stopChecking);

        QStringList failed;
        for (int run = 0; run < kRuns; ++run) {
            // The files folder is removed, so every run has all the files to fetch again.
            QVERIFY(QDir(server() + QStringLiteral("files")).removeRecursively());
            Patcher patcher(Key, 0, nullptr);
            patcher.checkManifest(release);
            QCOMPARE(patcher.queuedFileCount(), kFiles);
            RunRecorder recorder(&patcher);
            patcher.patch();
            // Failures are collected instead of verified, so every run happens and the message can
            // report all of them together with the checker's numbers.
            if (!recorder.waitForEnd() || recorder.events.last() != QLatin1String("done 0"))
                failed << QStringLiteral("run %1: %2 after %3 files")
                              .arg(run)
                              .arg(recorder.events.value(recorder.events.size() - 1))
                              .arg(recorder.events.count(QStringLiteral("finish")));
        }
        // The checker is stopped before its counts are read.
        stopChecking();
        int checks = threadChecks;
        int removed = g_removals;
        // In process mode, the counts come from the child's report.
        if (otherProcess) {
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                     child.standardError().constData());
            const QJsonObject report = QJsonDocument::fromJson(child.standardOutput()).object();
            checks = report.value(QStringLiteral("checks")).toInt();
            removed = report.value(QStringLiteral("removed")).toInt();
        }
        // The other side did check the server meanwhile, many times.
        QVERIFY2(checks >= kRuns, qPrintable(QString::number(checks)));
        // Every run must end as done; the message lists the failed runs, the removals and the
        // number of checks.
        QVERIFY2(failed.isEmpty(),
                 qPrintable(QStringLiteral("%1 of %2 runs failed (%3), %4 files taken by %5 checks")
                                .arg(failed.size())
                                .arg(kRuns)
                                .arg(failed.join(QStringLiteral("; ")))
                                .arg(removed)
                                .arg(checks)));
    }

    // A patcher destroyed in the middle of a download leaves neither an end signal nor an unfinished file.
    void destroyedDuringDownload()
    {
        // The original content of big.bin is "old".
        const QByteArray content(1 << 20, 's');
        QVERIFY(writeFile(server() + QStringLiteral("big.bin"), "old"));
        Route route = Route::text(content);
        // The stalled route keeps the download open.
        route.stall = true;
        serveBlob(content, route);
        // On the heap, so it can be deleted in the middle of the download.
        auto* patcher = new Patcher(Key, 0, nullptr);
        patcher->checkManifest(
            manifest(2, QJsonArray{entry(QStringLiteral("big.bin"), content)}, blobBase()));
        int ends = 0;
        // With `this` as context, so deleting the patcher also removes these connections.
        connect(patcher, &Patcher::patchDone, this, [&ends] { ++ends; });
        connect(patcher, &Patcher::patchError, this, [&ends] { ++ends; });
        patcher->patch();
        // Waits until the download has created its unfinished file.
        QTRY_VERIFY_WITH_TIMEOUT(!partialFilesBelow(server()).isEmpty(), TestLimits::kHungMs);
        // Deleted directly, while the reply is still open.
        delete patcher;
        QCOMPARE(partialFilesBelow(server()), QStringList());
        // Gives any queued signal 100 ms to arrive before the count is checked.
        QTest::qWait(100);
        QCOMPARE(ends, 0);
        // The target keeps what it had.
        QCOMPARE(readFile(server() + QStringLiteral("big.bin")), QByteArray("old"));
    }

    // A crash or a kill leaves an unfinished file that no destructor removes: the next run clears it, and
    // nothing else, however close its name.
    void staleFilesOfEarlierRuns()
    {
        const QByteArray a = "alpha", b = "beta";
        serveBlob(a);
        serveBlob(b);
        const QString outside = TestEnv::rootFolder() + QStringLiteral("outside.bin");
        QVERIFY(writeFile(outside, "precious"));
        // Names of the unfinished-file form that the run must remove, in the server folder, in a
        // folder the run writes into and in one it does not.
        const QStringList stale{
            QStringLiteral(".bmpatch-0.part"), QStringLiteral(".bmpatch-3w5e11264sgsf.part"),
            QStringLiteral("sub/.bmpatch-zz9.part"),
            QStringLiteral("other/.bmpatch-abc.part")}; // a folder this run does not write into
        // Names that differ from that form in one way each: empty, upper case, a dot, one
        // character longer, an extra suffix, no leading dot, a prefix, or a folder rather than a
        // file. All of them stay.
        const QStringList kept{
            QStringLiteral(".bmpatch-.part"),
            QStringLiteral(".bmpatch-ABC.part"),
            QStringLiteral(".bmpatch-a.b.part"),
            QStringLiteral(".bmpatch-3w5e11264sgsf0.part"), // longer than any 64-bit number
            QStringLiteral(".bmpatch-abc.part.keep"),
            QStringLiteral(".bmpatch-abc.partial"),
            QStringLiteral("bmpatch-abc.part"),
            QStringLiteral("x.bmpatch-abc.part"),
            QStringLiteral(".bmpatch-dir.part/inside")};
        // The check comes first and the files appear afterwards, so it is the run that meets them.
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(
            manifest(2, QJsonArray{entry(QStringLiteral("a.bin"), a), entry(QStringLiteral("sub/b.bin"), b)},
                     blobBase()));
        QCOMPARE(patcher.queuedFileCount(), 2);
        // Left after the check, so that the run meets them.
        for (const QString& file : stale + kept)
            QVERIFY(writeFile(server() + file, "unfinished"));
        // A link with an unfinished file's name, leading outside: the link stays, and the file it
        // leads to is not touched.
        QVERIFY(QFile::link(outside, server() + QStringLiteral("sub/.bmpatch-link.part")));
        // Each stale file's removal must be logged with its full path.
        for (const QString& file : stale)
            QTest::ignoreMessage(
                QtDebugMsg, qPrintable(QStringLiteral("removed unfinished download of an earlier run \"%1\"")
                                           .arg(server() + file)));
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));

        // The kept names, the two fetched files and the link; sorted to compare with filesBelow's
        // order.
        QStringList expected = kept + QStringList{QStringLiteral("a.bin"), QStringLiteral("sub/b.bin"),
                                                  QStringLiteral("sub/.bmpatch-link.part")};
        expected.sort();
        QCOMPARE(filesBelow(server()), expected);
        QVERIFY(QFileInfo(server() + QStringLiteral("sub/.bmpatch-link.part")).isSymLink());
        QCOMPARE(readFile(outside), QByteArray("precious"));
    }

    // Unfinished files of a killed run in folders that the next release no longer lists, at any depth and in
    // hidden folders, are removed by the next check or run of the server; those behind a link to a folder
    // that no entry writes into stay, wherever the link points. A successful run then prunes the folders they
    // leave empty.
    void unfinishedFilesOfAnOldRelease_data()
    {
        // When true the files exist before the check, which removes them; otherwise they appear
        // after the check, and the run removes them.
        QTest::addColumn<bool>("byCheck"); // else the files appear after the check and the run removes them
        QTest::newRow("by the check") << true;
        QTest::newRow("by the run") << false;
    }

    void unfinishedFilesOfAnOldRelease()
    {
        // Both rows end with the same files and folders.
        QFETCH(bool, byCheck);
        const QByteArray a = "alpha";
        serveBlob(a);
        const QString outside = TestEnv::rootFolder() + QStringLiteral("outside/");
        // An unfinished-file name behind the "linked" folder link, which no entry writes into.
        const QString linkedFile = outside + QStringLiteral(".bmpatch-linked0.part");
        QVERIFY(writeFile(linkedFile, "behind a link"));
        QVERIFY(QDir().mkpath(server()));
        // A link to the outside folder; no entry writes into it, so whatever lies behind it stays.
        QVERIFY(QFile::link(QDir::cleanPath(outside), server() + QStringLiteral("linked")));
        QVERIFY(QDir().mkpath(server() + QStringLiteral("textures")));
        // A link with an unfinished file's name, leading to the file behind "linked".
        QVERIFY(QFile::link(linkedFile, server() + QStringLiteral("textures/.bmpatch-link1.part")));
        // Unfinished files in folders that the release no longer lists: deep, several levels down,
        // and in a hidden folder.
        const QStringList unfinished{QStringLiteral("textures/high/.bmpatch-k1ll3d.part"),
                                     QStringLiteral("old/deep/er/.bmpatch-0.part"),
                                     QStringLiteral(".cache/.bmpatch-h1dden.part")};
        const QString absolute = server();
        // Each is 4096 bytes.
        const auto makeUnfinished = [&] {
            for (const QString& file : unfinished)
                QVERIFY(writeFile(server() + file, QByteArray(4096, 'u')));
        };
        const auto expectRemovals = [&] {
            for (const QString& file : unfinished)
                QTest::ignoreMessage(
                    QtDebugMsg,
                    qPrintable(QStringLiteral("removed unfinished download of an earlier run \"%1\"")
                                   .arg(absolute + file)));
        };

        Patcher patcher(Key, 0, nullptr);
        const QJsonObject release = manifest(2, QJsonArray{entry(QStringLiteral("a.bin"), a)}, blobBase());
        // Created before the check, with their removals expected at the check.
        if (byCheck) {
            makeUnfinished();
            expectRemovals();
        }
        patcher.checkManifest(release);
        // After the check, only the link with an unfinished file's name is left among the
        // unfinished files.
        if (byCheck)
            QCOMPARE(partialFilesBelow(server()),
                     QStringList{QStringLiteral("textures/.bmpatch-link1.part")});
        else
            makeUnfinished();

        // In this row the removals are expected during the run.
        if (!byCheck)
            expectRemovals();
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        // a.bin and the link are all that is left below the server folder.
        QCOMPARE(filesBelow(server()),
                 (QStringList{QStringLiteral("a.bin"), QStringLiteral("textures/.bmpatch-link1.part")}));
        QVERIFY(QFileInfo(server() + QStringLiteral("textures/.bmpatch-link1.part")).isSymLink());
        QCOMPARE(readFile(linkedFile), QByteArray("behind a link"));
        // "textures/high" and "old/deep/er" were emptied and then pruned; "textures" stays because
        // it holds the link.
        QStringList folders = QDir(server()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        folders.sort();
        // Hidden folders are never pruned.
        QCOMPARE(folders, (QStringList{QStringLiteral(".cache"), QStringLiteral("linked"),
                                       QStringLiteral("textures")}));
    }

    // Game folders kept on another disk and linked in: the writer goes through the links, so the unfinished
    // files a killed run left there go at the next check or run, in the folders this install or the one
    // before writes into. Behind a link that no entry writes into, and in a folder below one that does,
    // nothing is touched.
    void unfinishedFilesBehindLinks_data()
    {
        // Same two rows as above: removal by the check, or by the run.
        QTest::addColumn<bool>("byCheck"); // else the files appear after the check and the run removes them
        QTest::newRow("by the check") << true;
        QTest::newRow("by the run") << false;
    }

    void unfinishedFilesBehindLinks()
    {
        QFETCH(bool, byCheck);
        const QByteArray a = "alpha", c = "gamma";
        serveBlob(a);
        serveBlob(c);
        // Stands for the other disk: "data" and "old" of the server folder lead there.
        const QString otherDisk = TestEnv::rootFolder() + QStringLiteral("otherdisk/");
        const QString outside = TestEnv::rootFolder() + QStringLiteral("outside/");
        // The folders behind the links, the outside folder and the server folder itself.
        for (const QString& folder :
             {otherDisk + QStringLiteral("data/sub"), otherDisk + QStringLiteral("old"), outside, server()})
            QVERIFY(QDir().mkpath(folder));
        // No trailing separator here, so the link destinations need no cleanPath.
        for (const QString& name : {QStringLiteral("data"), QStringLiteral("old")})
            QVERIFY(QFile::link(otherDisk + name, server() + name));
        // A link to a folder that no entry writes into.
        QVERIFY(QFile::link(QDir::cleanPath(outside), server() + QStringLiteral("linked")));
        // As the server folder names them.
        const QStringList unfinished{QStringLiteral("data/.bmpatch-kq3v0.part"),
                                     QStringLiteral("data/sub/.bmpatch-5ub.part"),
                                     QStringLiteral("old/.bmpatch-0ld.part")};
        // One file behind "linked", and one in a folder below "data" that no entry writes into;
        // both must stay.
        const QStringList kept{outside + QStringLiteral(".bmpatch-l1nked.part"),
                               otherDisk + QStringLiteral("data/deeper/.bmpatch-d33p.part")};
        const auto makeUnfinished = [&] {
            // The size seen in a linked folder after a killed download.
            for (const QString& file : unfinished)
                QVERIFY(writeFile(server() + file, QByteArray(966656, 'u')));
            for (const QString& file : kept)
                QVERIFY(writeFile(file, "not this install's"));
        };
        const auto expectRemovals = [&] {
            for (const QString& file : unfinished)
                QTest::ignoreMessage(
                    QtDebugMsg,
                    qPrintable(QStringLiteral("removed unfinished download of an earlier run \"%1\"")
                                   .arg(server() + file)));
        };

        Patcher patcher(Key, 0, nullptr);
        // "old" held a file of the install before, which this release no longer lists.
        patcher.previousFiles = {QStringLiteral("old/gone.bin")};
        const QJsonObject release = manifest(
            2, QJsonArray{entry(QStringLiteral("data/a.bin"), a), entry(QStringLiteral("data/sub/c.bin"), c)},
            blobBase());
        if (byCheck) {
            makeUnfinished();
            expectRemovals();
        }
        patcher.checkManifest(release);
        // After the check, only the file in "data/deeper" is left on the other disk.
        if (byCheck) {
            QCOMPARE(partialFilesBelow(otherDisk),
                     QStringList{QStringLiteral("data/deeper/.bmpatch-d33p.part")});
        } else {
            makeUnfinished();
            expectRemovals();
        }
        // The run's prune is expected to log a refusal to remove anything through a link.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^prune: removes nothing through the link")));
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events.last(), QStringLiteral("done 0"));
        // The new files are in place behind the link, the file under "deeper" stays, and the
        // unfinished file under "old" is gone.
        QCOMPARE(filesBelow(otherDisk),
                 (QStringList{QStringLiteral("data/a.bin"), QStringLiteral("data/deeper/.bmpatch-d33p.part"),
                              QStringLiteral("data/sub/c.bin")}));
        // The files outside this install keep their content.
        for (const QString& file : kept)
            QCOMPARE(readFile(file), QByteArray("not this install's"));
    }

    // Only recorded files that left the manifest go, then every empty folder, deepest first; hidden entries
    // stay and links are never followed out of the server folder.
    void prune()
    {
        // Files and an empty folder outside the server folder, which only links and recorded paths
        // point at.
        const QString outside = TestEnv::rootFolder() + QStringLiteral("outside/");
        QVERIFY(writeFile(outside + QStringLiteral("e.bin"), "outside"));
        QVERIFY(writeFile(outside + QStringLiteral("victim.bin"), "outside"));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("empty")));
        QVERIFY(writeFile(server() + QStringLiteral("a.bin"), "a"));
        QVERIFY(writeFile(server() + QStringLiteral("b.bin"), "b"));
        QVERIFY(writeFile(server() + QStringLiteral("keep/c.bin"), "c"));
        QVERIFY(writeFile(server() + QStringLiteral("old/deep/d.bin"), "d"));
        QVERIFY(writeFile(server() + QStringLiteral("unrecorded/f.bin"), "f"));
        // A folder that holds nothing but a hidden file.
        QVERIFY(writeFile(server() + QStringLiteral("hiddenonly/.keep"), ""));
        QVERIFY(QDir().mkpath(server() + QStringLiteral("empty/deeper/deepest")));
        QVERIFY(QDir().mkpath(server() + QStringLiteral(".hidden/empty")));
        // A folder named in the record below, holding only a hidden file.
        QVERIFY(writeFile(server() + QStringLiteral("recordedfolder/.inside"), ""));
        // A link to the outside folder, through which "link/e.bin" would lead.
        QVERIFY(QFile::link(outside, server() + QStringLiteral("link")));
        QVERIFY(QFile::link(outside + QStringLiteral("e.bin"), server() + QStringLiteral("keep/e.lnk")));

        Patcher patcher(Key, 0, nullptr);
        // b.bin and keep/c.bin are already current, so the run only prunes.
        patcher.checkManifest(manifest(
            2, QJsonArray{entry(QStringLiteral("b.bin"), "b"), entry(QStringLiteral("keep/c.bin"), "c")},
            blobBase()));
        QCOMPARE(patcher.queuedFileCount(), 0);
        // Only a.bin and old/deep/d.bin are recorded, absent from the manifest and ordinary files
        // inside the server folder. The folder, the path through a link, the link, the two paths
        // leading outside and the missing file must each be left alone.
        patcher.previousFiles = {QStringLiteral("a.bin"),
                                 QStringLiteral("b.bin"),
                                 QStringLiteral("old/deep/d.bin"),
                                 QStringLiteral("recordedfolder"),
                                 QStringLiteral("link/e.bin"),
                                 QStringLiteral("keep/e.lnk"),
                                 QStringLiteral("../outside/victim.bin"),
                                 outside + QStringLiteral("victim.bin"),
                                 QStringLiteral("never/there.bin")};
        RunRecorder run(&patcher);
        // The removal of a.bin must be logged with its absolute path.
        QTest::ignoreMessage(QtDebugMsg,
                             qPrintable(QStringLiteral("prune: removing stale file \"%1\"")
                                            .arg(QDir(server()).absolutePath() + QStringLiteral("/a.bin"))));
        const QString absolute = QDir(server()).absolutePath();
        // Removing link/e.bin would go through the link, so the prune refuses and warns.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("prune: removes nothing through the link \"%1\"")
                                            .arg(absolute + QStringLiteral("/link"))));
        // A recorded link is left in place, with a warning.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("prune: leaves the link \"%1\"")
                                                          .arg(absolute + QStringLiteral("/keep/e.lnk"))));
        patcher.patch();
        QVERIFY(run.waitForEnd());
        // With nothing queued, the run signals only its end.
        QCOMPARE(run.events, QStringList{QStringLiteral("done 0")});

        // Unrecorded files, hidden files, the recorded folder's content and the link all remain.
        QCOMPARE(filesBelow(server()),
                 (QStringList{QStringLiteral("b.bin"), QStringLiteral("hiddenonly/.keep"),
                              QStringLiteral("keep/c.bin"), QStringLiteral("keep/e.lnk"),
                              QStringLiteral("recordedfolder/.inside"), QStringLiteral("unrecorded/f.bin")}));
        QVERIFY(QFileInfo(server() + QStringLiteral("keep/e.lnk")).isSymLink());
        QStringList folders = QDir(server()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        folders.sort();
        // "old" and "empty" are gone with all their subfolders, while folders that hold anything,
        // hidden folders and the link stay.
        QCOMPARE(folders, (QStringList{QStringLiteral(".hidden"), QStringLiteral("hiddenonly"),
                                       QStringLiteral("keep"), QStringLiteral("link"),
                                       QStringLiteral("recordedfolder"), QStringLiteral("unrecorded")}));
        // A hidden folder is never pruned, not even an empty one inside it.
        QVERIFY(QFileInfo::exists(server() + QStringLiteral(".hidden/empty")));
        // Nothing outside the server folder was removed.
        QCOMPARE(filesBelow(outside), (QStringList{QStringLiteral("e.bin"), QStringLiteral("victim.bin")}));
        QVERIFY(QFileInfo::exists(outside + QStringLiteral("empty")));
    }

    void noPruneOutsideBlobMode_data()
    {
        // Neither a schema 1 manifest nor a schema 2 manifest without files may prune.
        QTest::addColumn<int>("schema");
        QTest::addColumn<bool>("withFiles");
        QTest::newRow("schema 1") << 1 << true;
        QTest::newRow("schema 2 without files") << 2 << false;
    }

    void noPruneOutsideBlobMode()
    {
        QFETCH(int, schema);
        QFETCH(bool, withFiles);
        // a.bin is listed in the manifest; stale.bin is only recorded below.
        QVERIFY(writeFile(server() + QStringLiteral("a.bin"), "a"));
        QVERIFY(writeFile(server() + QStringLiteral("stale.bin"), "s"));
        QVERIFY(QDir().mkpath(server() + QStringLiteral("empty")));
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(
            schema, withFiles ? QJsonArray{entry(QStringLiteral("a.bin"), "a")} : QJsonArray(), blobBase()));
        // stale.bin is recorded and missing from the manifest, which in blob mode would make it
        // stale.
        patcher.previousFiles = {QStringLiteral("stale.bin")};
        RunRecorder run(&patcher);
        patcher.patch();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.events, QStringList{QStringLiteral("done 0")});
        // The stale file and the empty folder both remain.
        QCOMPARE(filesBelow(server()), (QStringList{QStringLiteral("a.bin"), QStringLiteral("stale.bin")}));
        QVERIFY(QFileInfo::exists(server() + QStringLiteral("empty")));
    }
};

// The child modes are chosen before any test set-up, so a child neither prepares the environment
// nor starts a service of its own.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kThreadLimitChild)) {
        // The children need only a core application object.
        QCoreApplication app(argc, argv);
        return threadLimitChild();
    }
    if (qEnvironmentVariableIsSet(kCheckingChild)) {
        QCoreApplication app(argc, argv);
        return checkingChild();
    }
    // The environment is prepared and the service created before the application object.
    TestEnv::prepare();
    TestService::instance();
    // The test suite runs with a full QApplication.
    QApplication app(argc, argv);
    PatcherRunTest test;
    // Runs every private slot in declaration order, with init before each test.
    return QTest::qExec(&test, argc, argv);
}
#include "test_patcherrun.moc"
