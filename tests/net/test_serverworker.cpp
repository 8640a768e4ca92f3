/*
 * Tests ServerWorker, which fetches a game server's four icon images and its manifest from the
 * URLs in a GameServerInfo. Each test routes PNGs of a slot-specific size on the shared HTTPS
 * service, makes a worker, invokes fetchIcons or fetchManifest as a blocking queued call, and
 * gathers gotIcons, gotManifest and fetchError emissions in lists. Icon reports hold raw QPixmap
 * pointers that cleanup deletes, since the receiver owns them. The cases cover slot order under
 * out-of-order replies, single and total icon failures that leave null pixmaps, the https-only
 * rule for manifests, a manifest fetch overlapping icon fetches, and a worker deleted with replies
 * pending.
 */
#include "fixtures.h"
#include "gameserverinfo.h"
#include "globals.h"
#include "httpsservice.h"
#include "logcapture.h"
#include "networkfixture.h"
#include "plainhttpserver.h"
#include "serverworker.h"
#include "testenv.h"
#include "testlimits.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A PNG of a size of its own, so each slot can tell which request filled it.
QByteArray image(int side, const char* format)
{
    // ARGB32 gives the PNG encoder a format with alpha to write.
    QImage picture(side, side, QImage::Format_ARGB32);
    // The red channel follows the side, e.g. 120 for a 12-pixel image, which stays within 0 to 255
    // for every side used here.
    picture.fill(QColor(side * 10, 80, 160));
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // An empty result means the format could not be written; initTestCase checks that PNG can be.
    if (!picture.save(&buffer, format))
        return QByteArray();
    return data;
}

// Slot 0 gets 10 pixels and slot 3 gets 13, so an icon's size tells which slot's request produced
// it.
int sideOfSlot(int slot)
{
    return 10 + slot;
}

} // namespace

class ServerWorkerTest : public QObject
{
    Q_OBJECT

private:
    HttpsService& service = TestService::instance();
    ServerWorker* worker = nullptr;
    // One entry per gotIcons emission; tests check that a fetch produces exactly one.
    QList<QVector<QPixmap*>> iconReports;
    QList<QJsonDocument> manifests;
    int fetchErrors = 0;

    // All five URLs sit under the given prefix on the test service, so tests and rows using
    // different prefixes never share a URL.
    GameServerInfo record(const QString& prefix) const
    {
        GameServerInfo info;
        info.name = QStringLiteral("plumtart");
        info.neutralIcon = service.url(prefix + QStringLiteral("/0.png"));
        info.hoverIcon = service.url(prefix + QStringLiteral("/1.png"));
        info.clickedIcon = service.url(prefix + QStringLiteral("/2.png"));
        info.disabledIcon = service.url(prefix + QStringLiteral("/3.png"));
        info.manifestUrl = service.url(prefix + QStringLiteral("/manifest.json"));
        return info;
    }

    // The delay lets a test decide the order in which icon replies finish; Content-Type is
    // image/png on every icon route.
    void routeIcon(const QString& prefix, int slot, int delayMs = 0)
    {
        Route icon;
        icon.body = image(sideOfSlot(slot), "PNG");
        icon.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
        icon.delayMs = delayMs;
        service.route("GET", QStringLiteral("%1/%2.png").arg(prefix).arg(slot).toLatin1(), icon);
    }

    void makeWorker(const GameServerInfo& info)
    {
        // Made with no parent, so cleanup or the test itself must delete it.
        worker = new ServerWorker(nullptr, info);
        connect(worker, &ServerWorker::gotIcons, this,
                [this](QVector<QPixmap*> icons) { iconReports.append(icons); });
        connect(worker, &ServerWorker::gotManifest, this,
                [this](QJsonDocument manifest) { manifests.append(manifest); });
        connect(worker, &ServerWorker::fetchError, this, [this] { ++fetchErrors; });
    }

    // Returns once the slot has run on the worker's thread; the replies it starts still arrive
    // later, hence the QTRY waits.
    void call(void (ServerWorker::*slot)())
    {
        QMetaObject::invokeMethod(worker, slot, Qt::BlockingQueuedConnection);
    }

private slots:
    void initTestCase()
    {
        // Registered so the vector of pointers can travel in a queued signal from the worker's
        // thread to this one.
        qRegisterMetaType<QVector<QPixmap*>>("QVector<QPixmap*>");
        // Without a working PNG encoder every icon body would be empty and every icon test would
        // fail for that reason alone.
        QVERIFY(!image(10, "PNG").isEmpty());
    }

    void init()
    {
        NetworkFixture::start();
        service.clearRoutes();
        service.clearRequests();
        iconReports.clear();
        manifests.clear();
        fetchErrors = 0;
    }

    void cleanup()
    {
        // The fixture stops before the worker is deleted, as it would at shut-down.
        NetworkFixture::stop();
        delete worker;
        worker = nullptr;
        // The receiver of the icons owns them.
        for (const QVector<QPixmap*>& icons : iconReports)
            qDeleteAll(icons);
    }

    void iconsLandInTheirOwnSlots()
    {
        const QString prefix = QStringLiteral("/order");
        // Replies finish in the order 3, 0, 2, 1.
        const int delays[] = {300, 900, 600, 0};
        for (int slot = 0; slot < 4; ++slot)
            routeIcon(prefix, slot, delays[slot]);
        makeWorker(record(prefix));
        LogCapture log;
        call(&ServerWorker::fetchIcons);
        QTRY_COMPARE_WITH_TIMEOUT(iconReports.size(), 1, TestLimits::kHungMs);

        QStringList finishedSlots;
        for (const QString& line : log.linesStartingWith(QStringLiteral("GET FINISHED:")))
            finishedSlots.append(line.section(QLatin1Char('/'), -1).left(1));
        // Confirms the replies really finished out of order, so the slot check below proves
        // placement by slot rather than by arrival.
        QCOMPARE(finishedSlots, QStringList({"3", "0", "2", "1"}));

        const QVector<QPixmap*> icons = iconReports.at(0);
        QCOMPARE(icons.size(), 4);
        for (int slot = 0; slot < 4; ++slot) {
            QVERIFY(icons.at(slot));
            QCOMPARE(icons.at(slot)->size(), QSize(sideOfSlot(slot), sideOfSlot(slot)));
        }
        // The test requires that Qt's warning about pixmaps outside the GUI thread was never
        // logged during the fetch.
        QVERIFY(!log.contains(QStringLiteral("pixmaps outside the GUI thread")));
        // After a pause there is still one report and no manifest: icons are announced once, and
        // fetching icons does not fetch the manifest.
        QTest::qWait(200);
        QCOMPARE(iconReports.size(), 1);
        QCOMPARE(manifests.size(), 0);
    }

    void brokenIconLeavesAnEmptyPixmap_data()
    {
        QTest::addColumn<bool>("emptyUrl");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Rows with an empty "logged" are replies that succeeded at the network level, where only
        // the body was unusable, and no failure line is written for them.
        QTest::addColumn<QString>("logged"); // the error on the slot's log line; empty for no line

        const QByteArray jpeg = image(12, "JPEG");
        QTest::newRow("JPEG image") << false << 200 << jpeg << QString();
        QTest::newRow("not an image") << false << 200 << QByteArray("<html>hello</html>") << QString();
        QTest::newRow("empty body") << false << 200 << QByteArray() << QString();
        QTest::newRow("not found") << false << 404 << image(12, "PNG")
                                   << QStringLiteral("QNetworkReply::ContentNotFoundError");
        QTest::newRow("server error")
            << false << 500 << image(12, "PNG") << QStringLiteral("QNetworkReply::InternalServerError");
        QTest::newRow("empty URL") << true << 200 << QByteArray()
                                   << QStringLiteral("QNetworkReply::ProtocolUnknownError");
        // The cap on an icon stops an endless answer; the PNG would decode despite the padding.
        QTest::newRow("one byte more than an icon may have")
            << false << 200 << image(12, "PNG").leftJustified(4 * 1024 * 1024 + 1, '\0')
            << QStringLiteral("QNetworkReply::OperationCanceledError");
    }

    void brokenIconLeavesAnEmptyPixmap()
    {
        QFETCH(bool, emptyUrl);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        // Guards the JPEG row: if the fixture itself could not be read, a null icon would prove
        // nothing about the worker.
        if (QByteArray(QTest::currentDataTag()) == "JPEG image")
            QVERIFY2(!QImage::fromData(body, "JPEG").isNull(), "the fixture must be a readable JPEG");

        // A prefix hashed from the data tag gives each row URLs of its own.
        const QString prefix = QStringLiteral("/broken/") + QString::number(qHash(QTest::currentDataTag()));
        for (int slot : {0, 1, 3})
            routeIcon(prefix, slot);
        Route broken;
        broken.status = status;
        broken.body = body;
        broken.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
        service.route("GET", (prefix + QStringLiteral("/2.png")).toLatin1(), broken);
        GameServerInfo info = record(prefix);
        // An empty URL still fills its slot, failing with ProtocolUnknownError instead of being
        // skipped.
        if (emptyUrl)
            info.clickedIcon = QUrl();
        makeWorker(info);

        LogCapture log;
        call(&ServerWorker::fetchIcons);
        QTRY_COMPARE_WITH_TIMEOUT(iconReports.size(), 1, TestLimits::kHungMs);
        const QVector<QPixmap*> icons = iconReports.at(0);
        QCOMPARE(icons.size(), 4);
        for (int slot : {0, 1, 3})
            QCOMPARE(icons.at(slot)->size(), QSize(sideOfSlot(slot), sideOfSlot(slot)));
        QVERIFY(icons.at(2));
        // The failed slot holds a real pointer to a null pixmap, never a null pointer, so
        // receivers can use every slot.
        QVERIFY(icons.at(2)->isNull());

        const QStringList failures = log.linesStartingWith(QStringLiteral("Icon fetch failed"));
        if (logged.isEmpty())
            QCOMPARE(failures, QStringList());
        else
            QCOMPARE(failures, QStringList(QStringLiteral("Icon fetch failed (slot 2 ): ") + logged));
    }

    void allIconsFail()
    {
        // No routes exist under /nowhere, so every icon request gets a 404.
        makeWorker(record(QStringLiteral("/nowhere")));
        LogCapture log;
        call(&ServerWorker::fetchIcons);
        QTRY_COMPARE_WITH_TIMEOUT(iconReports.size(), 1, TestLimits::kHungMs);
        const QVector<QPixmap*> icons = iconReports.at(0);
        QCOMPARE(icons.size(), 4);
        for (QPixmap* icon : icons) {
            QVERIFY(icon);
            QVERIFY(icon->isNull());
        }
        QStringList failures = log.linesStartingWith(QStringLiteral("Icon fetch failed"));
        // Sorted because the four failures are logged in whatever order the replies finish.
        failures.sort();
        QStringList expected;
        for (int slot = 0; slot < 4; ++slot)
            expected.append(
                QStringLiteral("Icon fetch failed (slot %1 ): QNetworkReply::ContentNotFoundError")
                    .arg(slot));
        QCOMPARE(failures, expected);
        // Even with all four failing, there is exactly one report.
        QTest::qWait(200);
        QCOMPARE(iconReports.size(), 1);
    }

    void manifest_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QJsonDocument>("expected");
        QTest::newRow("manifest") << QByteArray(R"({"version": "7", "files": []})")
                                  << QJsonDocument(
                                         QJsonObject{{QStringLiteral("version"), QStringLiteral("7")},
                                                     {QStringLiteral("files"), QJsonArray()}});
        QTest::newRow("not JSON gives a null document")
            << QByteArray("<html>maintenance</html>") << QJsonDocument();
        QTest::newRow("empty body gives a null document") << QByteArray() << QJsonDocument();
    }

    void manifest()
    {
        QFETCH(QByteArray, body);
        QFETCH(QJsonDocument, expected);
        // Each row has its own prefix, so its manifest URL is its own.
        const QString prefix = QStringLiteral("/manifest/") + QString::number(qHash(QTest::currentDataTag()));
        service.route("GET", (prefix + QStringLiteral("/manifest.json")).toLatin1(), Route::json(body));
        makeWorker(record(prefix));
        call(&ServerWorker::fetchManifest);
        QTRY_COMPARE_WITH_TIMEOUT(manifests.size(), 1, TestLimits::kHungMs);
        QCOMPARE(manifests.at(0), expected);
        QCOMPARE(manifests.at(0).isNull(), expected.isNull());
        QTest::qWait(200);
        // The 200 ms pause gives a late extra emission time to arrive before the counts are
        // checked.
        QCOMPARE(fetchErrors, 0);
        QCOMPARE(manifests.size(), 1);
        QCOMPARE(iconReports.size(), 0);
        // An update check fetches the manifest alone.
        QCOMPARE(service.requests().size(), 1);
    }

    void manifestNotFound()
    {
        makeWorker(record(QStringLiteral("/missing")));
        LogCapture log;
        call(&ServerWorker::fetchManifest);
        QTRY_COMPARE_WITH_TIMEOUT(fetchErrors, 1, TestLimits::kHungMs);
        QVERIFY(log.lines().contains(
            QStringLiteral("Unexpected error while fetching:  QNetworkReply::ContentNotFoundError")));
        // Both the error and the fetch state are logged before fetchError is emitted.
        QVERIFY(log.lines().contains(QStringLiteral("Fetch state: 1")));
        QTest::qWait(200);
        // A failed fetch reports its error once.
        QCOMPARE(fetchErrors, 1);
        QCOMPARE(manifests.size(), 0);
    }

    // A manifest names the game program the launcher runs: over any scheme but https it, hashes included,
    // could be replaced on the way. Both fixtures would serve a good manifest.
    void manifestOnlyOverHttps_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("http") << QStringLiteral("http");
        QTest::newRow("file") << QStringLiteral("file");
    }

    void manifestOnlyOverHttps()
    {
        QFETCH(QString, scheme);
        const QByteArray manifest = R"({"version": "7", "files": []})";
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString file = folder.filePath(QStringLiteral("manifest.json"));
        QVERIFY(Fixtures::writeFile(file, manifest));
        PlainHttpServer plain(manifest);
        QVERIFY(plain.start());

        GameServerInfo info = record(QStringLiteral("/scheme"));
        // The http row points at the plain server, the file row at a local copy, and both would
        // serve the same valid manifest.
        info.manifestUrl = scheme == QLatin1String("http") ? plain.url(QStringLiteral("/manifest.json"))
                                                           : QUrl::fromLocalFile(file);
        makeWorker(info);
        LogCapture log;
        call(&ServerWorker::fetchManifest);
        QTRY_COMPARE_WITH_TIMEOUT(fetchErrors, 1, TestLimits::kHungMs);
        QTest::qWait(200);
        QCOMPARE(manifests.size(), 0);
        // No connection reached the plain server, so the refusal happens before any request is
        // made.
        QCOMPARE(plain.connections(), 0);
        QVERIFY2(
            log.lines().contains(QStringLiteral("Refusing to fetch a manifest of scheme \"%1\" - only https "
                                                "is allowed")
                                     .arg(scheme)),
            qPrintable(log.lines().join(QLatin1Char('\n'))));
        // The refusal goes through the usual fetch-error path as ProtocolUnknownError, which is
        // what raises fetchError.
        QVERIFY(log.lines().contains(
            QStringLiteral("Unexpected error while fetching:  QNetworkReply::ProtocolUnknownError")));
    }

    void iconsThenManifest()
    {
        const QString prefix = QStringLiteral("/walk");
        for (int slot = 0; slot < 4; ++slot)
            routeIcon(prefix, slot);
        service.route("GET", "/walk/manifest.json", Route::json(R"({"version": "1"})"));
        makeWorker(record(prefix));
        call(&ServerWorker::fetchIcons);
        QTRY_COMPARE_WITH_TIMEOUT(iconReports.size(), 1, TestLimits::kHungMs);
        call(&ServerWorker::fetchManifest);
        QTRY_COMPARE_WITH_TIMEOUT(manifests.size(), 1, TestLimits::kHungMs);
        // The manifest delivered is the one routed for this prefix.
        QCOMPARE(manifests.at(0).object().value(QStringLiteral("version")).toString(), QStringLiteral("1"));
        // The icons already handed on stay alive.
        QCOMPARE(iconReports.at(0).at(3)->size(), QSize(sideOfSlot(3), sideOfSlot(3)));
        QCOMPARE(fetchErrors, 0);
    }

    // The manifest fetch empties the icon vector; icon replies still under way must not write into it.
    void manifestFetchedWhileIconsRun()
    {
        const QString prefix = QStringLiteral("/overlap");
        // Every icon is delayed 500 ms, so all four replies are still under way when fetchManifest
        // runs.
        for (int slot = 0; slot < 4; ++slot)
            routeIcon(prefix, slot, 500);
        service.route("GET", "/overlap/manifest.json", Route::json(R"({"version": "2"})"));
        makeWorker(record(prefix));
        call(&ServerWorker::fetchIcons);
        call(&ServerWorker::fetchManifest);
        QTRY_COMPARE_WITH_TIMEOUT(manifests.size(), 1, TestLimits::kHungMs);
        // All four icon requests plus the manifest request reach the service, so the icon fetches
        // were still started and not simply skipped.
        QTRY_COMPARE_WITH_TIMEOUT(service.requests().size(), 5, TestLimits::kHungMs);
        QTRY_VERIFY_WITH_TIMEOUT(!NetworkFixture::replyUnderWay(), TestLimits::kHungMs);
        QTest::qWait(200);
        // The icon fetch that was overtaken emits nothing at all rather than a partial or emptied
        // vector.
        QCOMPARE(iconReports.size(), 0);
        QCOMPARE(manifests.at(0).object().value(QStringLiteral("version")).toString(), QStringLiteral("2"));
    }

    void deletedWorkerEmitsNothing()
    {
        const QString prefix = QStringLiteral("/gone");
        for (int slot = 0; slot < 4; ++slot)
            routeIcon(prefix, slot, 400);
        makeWorker(record(prefix));
        call(&ServerWorker::fetchIcons);
        // deleteLater is queued on the worker's own thread; the pointer is cleared so that cleanup
        // does not delete it a second time.
        NetworkFixture::runOn(worker, [this] { worker->deleteLater(); });
        worker = nullptr;
        // The four delayed requests still reach the service after the worker is gone.
        QTRY_COMPARE_WITH_TIMEOUT(service.requests().size(), 4, TestLimits::kHungMs);
        QTRY_VERIFY_WITH_TIMEOUT(!NetworkFixture::replyUnderWay(), TestLimits::kHungMs);
        QTest::qWait(200);
        // Replies that finish after the worker is deleted produce no gotIcons.
        QCOMPARE(iconReports.size(), 0);
        // The replies nobody took stay the manager's children until the manager goes, after its thread.
        LogCapture log;
        // Stopping the fixture is what finally destroys those leftover replies, and that must not
        // trigger the timer warning.
        NetworkFixture::stop();
        QVERIFY2(!log.contains(QStringLiteral("Timers cannot be stopped")), qPrintable(log.text()));
    }
};

BRINDLEMOOR_NET_TEST_MAIN(ServerWorkerTest)
#include "test_serverworker.moc"
