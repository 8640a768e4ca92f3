#include "abstractnetworker.h"
#include "gameserverinfo.h"
#include "globals.h"
#include "httpsservice.h"
#include "logcapture.h"
#include "logindialog.h"
#include "loginworker.h"
#include "mainwindow.h"
#include "networkfixture.h"
#include "populationworker.h"
#include "serverlistworker.h"
#include "testenv.h"
#include "testlimits.h"
#include "version.h"

#include <QDir>
#include <QDirIterator>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QPixmap>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

// The functions run in order: start-up, use, shut-down, and a second start-up on the thread still held.
class GlobalsTest : public QObject
{
    Q_OBJECT

private:
    HttpsService& service = TestService::instance();
    QString defaultCacheFolder;
    QPointer<PopulationWorker> popWorker;
    QList<QPointer<QObject>> workers; // login, server-list and population workers
    QThread* firstThread = nullptr;
    QPointer<LoginDialog> loginDialog;
    QSharedPointer<MainWindow> mainWindow;

    QString cacheDirectory()
    {
        QString directory;
        auto* cache = qobject_cast<QNetworkDiskCache*>(LauncherGlobals::NETWORK_MGR->cache());
        if (cache)
            NetworkFixture::runOn(cache, [&] { directory = cache->cacheDirectory(); });
        return directory;
    }

    static int filesIn(const QString& folder)
    {
        int count = 0;
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++count;
        }
        return count;
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("test_globals"));
        defaultCacheFolder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        QCOMPARE(defaultCacheFolder, TestEnv::home() + QStringLiteral("/cache/test_globals"));
        // The list that init asks for: empty, so no warning box waits for an answer.
        service.route("GET", "/api/v2/launcher/games", Route::json("[]"));
    }

    void initCreatesObjectsOnTheirThreads()
    {
        QVERIFY(!LauncherGlobals::NETWORK_THREAD);
        LauncherGlobals::init();
        QCoreApplication::setApplicationName(Launcher::applicationName());

        QVERIFY(LauncherGlobals::NETWORK_THREAD);
        QThread* network = LauncherGlobals::NETWORK_THREAD.data();
        firstThread = network;
        QVERIFY(network != QThread::currentThread());
        QTRY_VERIFY_WITH_TIMEOUT(network->isRunning(), TestLimits::kHungMs);

        QVERIFY(LauncherGlobals::NETWORK_MGR);
        QCOMPARE(LauncherGlobals::NETWORK_MGR->thread(), network);
        auto* cache = qobject_cast<QNetworkDiskCache*>(LauncherGlobals::NETWORK_MGR->cache());
        QVERIFY(cache);
        QCOMPARE(cache->parent(), LauncherGlobals::NETWORK_MGR.data());
        QCOMPARE(cache->thread(), network);
        QCOMPARE(cache->maximumCacheSize(), qint64(52428800));

        QVERIFY(LauncherGlobals::LOGIN_WORKER);
        QVERIFY(LauncherGlobals::SERVER_LIST_WORKER);
        QVERIFY(LauncherGlobals::POP_WORKER);
        popWorker = LauncherGlobals::POP_WORKER.data();
        workers = {LauncherGlobals::LOGIN_WORKER.data(), LauncherGlobals::SERVER_LIST_WORKER.data(),
                   popWorker.data()};
        for (const QPointer<QObject>& worker : qAsConst(workers))
            QCOMPARE(worker->thread(), network);
        QVERIFY(LauncherGlobals::LOGIN_DIALOG);
        QVERIFY(LauncherGlobals::MAIN_WINDOW);
        QCOMPARE(LauncherGlobals::LOGIN_DIALOG->thread(), QThread::currentThread());
        QCOMPARE(LauncherGlobals::MAIN_WINDOW->thread(), QThread::currentThread());
        loginDialog = LauncherGlobals::LOGIN_DIALOG.data();
        // The entry point's own handle, which keeps the window past cleanup().
        mainWindow = LauncherGlobals::MAIN_WINDOW;
        // Asked for once, at the end of init, before anyone signs in.
        QTRY_COMPARE_WITH_TIMEOUT(service.requests("/api/v2/launcher/games").size(), 1, TestLimits::kHungMs);

        // Looked up by name before anything here names the type, which would register it by itself.
        const int record = QMetaType::type("GameServerInfo");
        QVERIFY(record != QMetaType::UnknownType);
        QCOMPARE(record, qMetaTypeId<GameServerInfo>());
        const int icons = QMetaType::type("QVector<QPixmap*>");
        QVERIFY(icons != QMetaType::UnknownType);
        QCOMPARE(QByteArray(QMetaType::typeName(icons)), QByteArray("QVector<QPixmap*>"));
    }

    void cacheFolderKeepsTheDefaultName()
    {
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Brindlemoor Launcher"));
        QCOMPARE(QDir::cleanPath(cacheDirectory()), defaultCacheFolder);

        // A request through the shared manager: trusted over TLS, and its answer stored in that folder.
        Route cacheable = Route::json(R"({"population": 4})");
        cacheable.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=600")));
        service.route("GET", "/globals/cached", cacheable);
        AbstractNetWorker worker(nullptr);
        QAtomicInt error(-1);
        NetworkFixture::runOn(&worker, [&] {
            worker.get(service.url(QStringLiteral("/globals/cached")),
                       [&](QSharedPointer<QNetworkReply> reply) { error.storeRelease(reply->error()); });
        });
        QTRY_COMPARE_WITH_TIMEOUT(error.loadAcquire(), int(QNetworkReply::NoError), TestLimits::kHungMs);
        QVERIFY(filesIn(defaultCacheFolder) > 0);
        QVERIFY(!QDir(TestEnv::home() + QStringLiteral("/cache/Brindlemoor Launcher")).exists());
        // Back to this thread, where it is destroyed.
        QThread* gui = QThread::currentThread();
        NetworkFixture::runOn(&worker, [&] { worker.moveToThread(gui); });
        QCOMPARE(worker.thread(), gui);
    }

    void cleanupStopsTheThreadAndReleasesWorkers()
    {
        // A running poll timer must not be stopped from the wrong thread at shut-down.
        QMetaObject::invokeMethod(popWorker.data(), "setGameserver", Qt::BlockingQueuedConnection,
                                  Q_ARG(QString, QStringLiteral("plumtart")));
        // The shared manager has fetched the server list, so its HTTP thread runs.
        QVERIFY(NetworkFixture::managerThreads() > 0);
        LogCapture log;
        LauncherGlobals::cleanup();

        QVERIFY(LauncherGlobals::NETWORK_THREAD);
        QVERIFY(LauncherGlobals::NETWORK_THREAD->isFinished());
        QVERIFY(!LauncherGlobals::POP_WORKER);
        for (const QPointer<QObject>& worker : qAsConst(workers))
            QVERIFY(worker.isNull());
        QVERIFY(!LauncherGlobals::LOGIN_WORKER);
        QVERIFY(!LauncherGlobals::SERVER_LIST_WORKER);
        QVERIFY(!LauncherGlobals::LOGIN_DIALOG);
        QVERIFY(loginDialog.isNull());
        QVERIFY(!LauncherGlobals::MAIN_WINDOW);
        QVERIFY(mainWindow);
        QPointer<MainWindow> window = mainWindow.data();
        mainWindow.reset();
        QVERIFY(window.isNull());
        // The manager goes with its HTTP thread, which could otherwise outlive the application object;
        // the thread object stays until the process ends.
        QVERIFY(!LauncherGlobals::NETWORK_MGR);
        QTRY_COMPARE(NetworkFixture::managerThreads(), 0);
        QVERIFY2(!log.contains(QStringLiteral("Timers cannot be stopped")), qPrintable(log.text()));
    }

    void initUsesTheThreadAlreadyHeld()
    {
        LauncherGlobals::init();
        QCOMPARE(LauncherGlobals::NETWORK_THREAD.data(), firstThread);
        QTRY_VERIFY_WITH_TIMEOUT(firstThread->isRunning(), TestLimits::kHungMs);
        QCOMPARE(LauncherGlobals::POP_WORKER->thread(), firstThread);
        LauncherGlobals::cleanup();
        QVERIFY(firstThread->isFinished());
    }
};

BRINDLEMOOR_NET_TEST_MAIN(GlobalsTest)
#include "test_globals.moc"
