/*
 * Runs the launcher's self-update from start to finish against the local HTTPS service. Each case
 * builds a 2.4.2 bundle signed by the first key in a fresh temporary folder, makes it the running
 * bundle, and asks a new LoginWorker for the launcher version. The routes the case sets decide the
 * outcome: a newer signed bundle, a stalled or oversized download, a full filesystem, or another
 * signer. The case then checks the worker's signals, the log, the files beside the bundle and the
 * relaunch record. init takes the update lock and resets the cache and routes before each case;
 * cleanup restores the global timeout and the running-bundle override.
 */
#include "bundlefixture.h"
#include "fsfault.h"
#include "httpsservice.h"
#include "logcapture.h"
#include "loginworker.h"
#include "networkfixture.h"
#include "selfupdate.h"
#include "selfupdate_p.h"
#include "testenv.h"
#include "testlimits.h"
#include "zipwriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace BundleFixture;

namespace {

// The same executable name is used to build every bundle and to form the path that the relaunch
// record must name.
const QString kExecutable = QStringLiteral("brindlemoor-launcher");
// The version sits in the path, so requests(kBundlePath) counts only the downloads of 2.4.3.
const QByteArray kBundlePath = "/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip";
const int kWaitMs = TestLimits::kHungMs;

QStringList entries(const QString& folder)
{
    // Hidden entries are listed, and the list is sorted by name, so the lock file and any leftover
    // staging folder appear in a fixed order and an exact comparison fails on anything left
    // behind.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

// The launcher check from the version answer to the relaunch: a temporary folder stands for the running
// bundle, the local service offers version 2.4.3 and its bundle.
class LauncherUpdateTest : public QObject
{
    Q_OBJECT

    HttpsService& service = TestService::instance();
    // Holds the two signing keys, made once in initTestCase and kept for every case.
    QTemporaryDir keys;
    QString keyA;
    QString keyB;
    // Recreated in init and reset in cleanup, which deletes the whole tree of the case.
    std::unique_ptr<QTemporaryDir> dir;
    // parent plays the folder that holds the bundle; the staging folder and the lock file are made
    // there.
    QString parent;
    QString running;
    QString record;
    LoginWorker* worker = nullptr;
    // The order in which launcherUpdating and launcherUpToDate arrived, compared as a whole list.
    QStringList events;

    QString staging() const { return parent + QStringLiteral("/.bml-update"); }

    // Offers version 2.4.3 with a bundle signed by key; the route of the download is returned.
    Route offerBundle(const QString& key)
    {
        // The bundle is built in a work folder and zipped from there, so the archive's root holds
        // Brindlemoor.app; the folder is then removed so that it can't show up in later tree
        // comparisons.
        const QString work = dir->path() + QStringLiteral("/work");
        const QString bundle = work + QStringLiteral("/Brindlemoor.app");
        ZipWriter zip;
        // The steps short-circuit in order, so the first failure fails the case and returns an
        // empty Route.
        if (!makeBundle(bundle, kExecutable, "2.4.3") || !sign(key, bundle) ||
            !zip.addTree(work, QByteArray()) || !QDir(work).removeRecursively()) {
            QTest::qFail("the offered bundle could not be made", __FILE__, __LINE__);
            return Route();
        }

        // The trailing line break matters because the version answer is trimmed before it is
        // compared.
        service.route("GET", "/api/Launcher/Version", Route::text("2.4.3\n"));
        Route download;
        download.body = zip.archive();
        download.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/zip")));
        service.route("GET", kBundlePath, download);
        // The route is returned so that a case can change it, for example by setting stall, and
        // route it again.
        return download;
    }

    void checkLauncher()
    {
        // A functor given with the worker as its context runs in the worker's thread, as the app
        // would call it.
        QMetaObject::invokeMethod(worker, [w = worker] { w->requestLauncherVersion(); });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(keys.isValid());
        QVERIFY(makeKeys(keys.path(), keyA, keyB));
    }

    void init()
    {
        dir.reset(new QTemporaryDir());
        QVERIFY(dir->isValid());
        parent = dir->path() + QStringLiteral("/Applications");
        running = parent + QStringLiteral("/Brindlemoor.app");
        record = dir->path() + QStringLiteral("/record.txt");
        // The running bundle is 2.4.2 and signed with the first key, so a 2.4.3 bundle signed with
        // the same key is expected to install.
        QVERIFY(makeBundle(running, kExecutable, "2.4.2"));
        QVERIFY(sign(keyA, running));
        // The relaunched executable writes its path and arguments to the record file; the first
        // case reads them back.
        qputenv("BRINDLEMOOR_ARGRECORDER_FILE", QFile::encodeName(record));
        // Points the updater at the temporary bundle instead of the test binary's own location.
        SelfUpdate::overrideRunningBundle(SelfUpdate::bundleAt(running, kExecutable));
        // The running launcher has started: its start-up clean-up took the update lock, whose file stays.
        SelfUpdate::cleanupStaleUpdate();
        QVERIFY(QFileInfo(parent + QStringLiteral("/.bml-update.lock")).isFile());

        // Every case asks the same URLs for other answers: none may come from an earlier case's cache.
        QDir(NetworkFixture::cacheFolder()).removeRecursively();
        NetworkFixture::start();
        // Routes and recorded requests are cleared so counts such as one download refer only to
        // this case.
        service.clearRoutes();
        service.clearRequests();
        events.clear();
        worker = new LoginWorker();
        connect(worker, &LoginWorker::launcherUpToDate, this,
                [this] { events.append(QStringLiteral("up to date")); });
        connect(worker, &LoginWorker::launcherUpdating, this,
                [this] { events.append(QStringLiteral("updating")); });
    }

    void cleanup()
    {
        NetworkFixture::stop();
        delete worker;
        worker = nullptr;
        // The timeout setting outlives the worker, and bundleGoesToDiskAsItArrives lowers it to
        // 3000 ms, so it is set back here.
        AbstractNetWorker::setTransferTimeoutMs(60000);
        // An empty RunningBundle removes the override.
        SelfUpdate::overrideRunningBundle(SelfUpdate::RunningBundle());
        dir.reset();
    }

    void newerBundleIsInstalledAndStarted()
    {
        offerBundle(keyA);
        LogCapture log;
        checkLauncher();
        // A successful update ends the event loop with exit code 0 after starting the new bundle,
        // so no "up to date" follows.
        QCOMPARE(runUntilQuit(kWaitMs), 0);

        QCOMPARE(events, QStringList{QStringLiteral("updating")});
        QCOMPARE(service.requests(kBundlePath).size(), 1);
        const QStringList lines = log.lines();
        for (const char* line : {"Expected launcher version: \"2.4.3\"", "Downloaded new launcher.",
                                 "relaunching updated bundle..."})
            QVERIFY2(lines.contains(QLatin1String(line)), line);

        // The update lock's file stays beside the bundle.
        QCOMPARE(entries(parent),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app"),
                              QStringLiteral("Brindlemoor.old.app")}));
        // The swap put 2.4.3 at the running path and moved 2.4.2 aside to Brindlemoor.old.app, as
        // the markers show.
        QCOMPARE(readFile(running + QStringLiteral("/Contents/Resources/marker.txt")), QByteArray("2.4.3"));
        QCOMPARE(readFile(parent + QStringLiteral("/Brindlemoor.old.app/Contents/Resources/marker.txt")),
                 QByteArray("2.4.2"));
        // The relaunched process writes the record on its own, so the case polls until it exists.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), kWaitMs);
        QCOMPARE(QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 (QStringList{running + QStringLiteral("/Contents/MacOS/") + kExecutable,
                              QStringLiteral("--no-update")}));

        // The next start, from the new bundle, clears what the update left aside.
        SelfUpdate::overrideRunningBundle(SelfUpdate::bundleAt(running, kExecutable));
        // The clean-up run by the new bundle removes Brindlemoor.old.app and keeps the lock file.
        SelfUpdate::cleanupStaleUpdate();
        QCOMPARE(entries(parent),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
        QCOMPARE(readFile(running + QStringLiteral("/Contents/Resources/marker.txt")), QByteArray("2.4.3"));
    }

    // The bundle is written to the staging folder as it arrives, not held in memory until it is whole: here
    // the service sends half of it and then nothing.
    void bundleGoesToDiskAsItArrives()
    {
        Route download = offerBundle(keyA);
        QVERIFY(download.body.size() > 2);
        // stall makes the service send half of the body and then hold the connection open.
        download.stall = true;
        service.route("GET", kBundlePath, download);
        // A 3000 ms stall limit ends the held download well within kWaitMs.
        AbstractNetWorker::setTransferTimeoutMs(3000);
        LogCapture log;
        checkLauncher();
        const QString payload = staging() + QStringLiteral("/update.zip");
        // With a 1000-byte body, update.zip would reach 500 bytes on disk while the download still
        // hangs.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(payload).size(), qint64(download.body.size() / 2), kWaitMs);
        QCOMPARE(events, QStringList{QStringLiteral("updating")});

        // The stalled download then fails, and takes its staging folder with it.
        QTRY_COMPARE_WITH_TIMEOUT(
            events, (QStringList{QStringLiteral("updating"), QStringLiteral("up to date")}), kWaitMs);
        // Exactly one failure line is logged, and the staging folder is removed with it.
        QCOMPARE(log.linesStartingWith(QStringLiteral("Failed to download new launcher:")).size(), 1);
        QCOMPARE(entries(parent),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
    }

    // A service that sends more than any launcher bundle needs: the download stops at the cap. Without a
    // length the toolkit's progress reports are the only count, as the bundle is read while it arrives.
    void bundleLargerThanItsCap()
    {
        // The largest size allowed for a bundle answer; the served file is one byte more.
        const qint64 cap = AbstractNetWorker::maxAnswerBytes(AbstractNetWorker::Answer::Bundle);
        QTemporaryDir served;
        QVERIFY(served.isValid());
        Route download;
        download.bodyFile = served.filePath(QStringLiteral("endless.zip"));
        QFile body(download.bodyFile);
        // Sparse: only its first bytes take room on disk.
        QVERIFY(body.open(QIODevice::WriteOnly) && body.write("PK\x03\x04") == 4 && body.resize(cap + 1));
        body.close();
        // A chunked answer has no Content-Length, so only the bytes counted as they arrive can
        // reach the cap.
        download.chunked = true;
        service.route("GET", "/api/Launcher/Version", Route::text("2.4.3\n"));
        service.route("GET", kBundlePath, download);

        LogCapture log;
        checkLauncher();
        QTRY_COMPARE_WITH_TIMEOUT(
            events, (QStringList{QStringLiteral("updating"), QStringLiteral("up to date")}), kWaitMs);
        // One abort line must name the cap.
        QCOMPARE(
            log.linesStartingWith(QStringLiteral("Answer larger than %1 bytes, aborting:").arg(cap)).size(),
            1);
        QCOMPARE(entries(parent),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
    }

    void bundleLargerThanTheFreeSpace()
    {
        // The small filesystem at parent leaves room for the bundle plus 2 MiB; where it can't be
        // made, the case is skipped.
        const qint64 bundleSize = treeSize(running);
        SmallFilesystem fs(parent, bundleSize + 2 * 1024 * 1024);
        if (!fs.ok())
            QSKIP(qPrintable(fs.reason()));
        // The bundle, its signature, the override and the lock are set up again on the small
        // filesystem, as init did outside it.
        QVERIFY(makeBundle(running, kExecutable, "2.4.2"));
        QVERIFY(sign(keyA, running));
        SelfUpdate::overrideRunningBundle(SelfUpdate::bundleAt(running, kExecutable));
        SelfUpdate::cleanupStaleUpdate();
        // The bundle body is the zip header followed by free + 1 MiB of zeros, so it can never
        // fit; with 1.5 MiB free it would be about 2.5 MiB.
        const qint64 free = fs.freeBytes();
        QVERIFY(free > 0);
        service.route("GET", "/api/Launcher/Version", Route::text("2.4.3\n"));
        service.route("GET", kBundlePath,
                      Route::text(QByteArray("PK\x03\x04") + QByteArray(int(free) + 1024 * 1024, '\0')));
        // The same tree and the same free space afterwards show that nothing from the staging
        // attempt is left.
        const QStringList before = tree(dir->path());

        LogCapture log;
        checkLauncher();
        QTRY_COMPARE_WITH_TIMEOUT(
            events, (QStringList{QStringLiteral("updating"), QStringLiteral("up to date")}), kWaitMs);
        QVERIFY2(log.lines().contains(QStringLiteral("could not stage update archive")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        QCOMPARE(tree(dir->path()), before);
        QCOMPARE(fs.freeBytes(), free);
    }

    void bundleOfAnotherSignerChangesNothing()
    {
        // The bundle is signed with the second key, while the running one carries the first.
        offerBundle(keyB);
        const QStringList before = tree(dir->path());
        LogCapture log;
        checkLauncher();
        QTRY_COMPARE_WITH_TIMEOUT(
            events, (QStringList{QStringLiteral("updating"), QStringLiteral("up to date")}), kWaitMs);

        // The download still happens once; the signature check after it refuses the bundle.
        QCOMPARE(service.requests(kBundlePath).size(), 1);
        const QStringList lines = log.lines();
        QVERIFY(lines.contains(QStringLiteral("update bundle failed codesign --verify - aborting")));
        QVERIFY(lines.contains(
            QStringLiteral("Launcher update was not applied; continuing on the current version.")));
        QCOMPARE(tree(dir->path()), before);
        // No record means that nothing was relaunched.
        QVERIFY(!QFileInfo::exists(record));
    }
};

BRINDLEMOOR_NET_TEST_MAIN(LauncherUpdateTest)
#include "test_launcherupdate.moc"
