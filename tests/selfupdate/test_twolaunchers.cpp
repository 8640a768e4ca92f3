// Real launchers of a copy of the built bundle while the local service offers a new signed bundle. Two of one
// installation, the second's check coming at a chosen step of the first one's update: exactly one installs
// and starts it, the other carries on, and the launcher that comes up runs from the installed bundle and
// clears what the update left. Updates one after another, each leaving nothing behind. And in a process-id
// namespace of its own each, as containers run programs, a launcher killed during its download holds up
// nobody's update.
#include "bundlefixture.h"
#include "fileid.h"
#include "httpsservice.h"
#include "isolatedprocess.h"
#include "testenv.h"
#include "testlimits.h"
#include "zipwriter.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace BundleFixture;

namespace {

const QString kExecutable = QStringLiteral("brindlemoor-launcher");
const QByteArray kVersionPath = "/api/Launcher/Version";
const QByteArray kBundlePath = "/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip";
const QByteArray kNotApplied = "Launcher update was not applied; continuing on the current version.";
const QByteArray kRelaunching = "relaunching updated bundle...";
const QByteArray kDownloading = "Downloading launcher version";
const QByteArray kInUse = "update workdir in use by another launcher";
const QByteArray kNotOurs = "is not the one this launcher runs from";
const int kWaitMs = TestLimits::kHungMs;

bool copyTree(const QString& from, const QString& toParent)
{
    return QDir().mkpath(toParent) &&
           QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, toParent}) == 0;
}

QStringList commandLine(qint64 pid)
{
    QStringList args;
    for (const QByteArray& part : readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0'))
        if (!part.isEmpty())
            args.append(QString::fromLocal8Bit(part));
    return args;
}

bool alive(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    return !stat.isEmpty() && !stat.contains(") Z ");
}

// The processes other than those given that run the launcher of a bundle in the folder, the moved-aside
// bundle's and a deleted one's too, with "--no-update": the launchers an update started.
QList<qint64> startedLaunchers(const QString& applications, const QList<qint64>& others)
{
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || others.contains(pid) || !alive(pid))
            continue;
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (exe.startsWith(applications + QLatin1Char('/')) && exe.contains(kExecutable) &&
            commandLine(pid).mid(1) == QStringList{QStringLiteral("--no-update")})
            pids.append(pid);
    }
    return pids;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// The children of a process; for unshare with --fork, the program it runs as process 1 of the namespace.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> pids;
    for (const QByteArray& part : readFile(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).split(' '))
        if (!part.trimmed().isEmpty())
            pids.append(part.trimmed().toLongLong());
    return pids;
}

// The ends of two launchers' logs, for failure messages.
QString bothLogs(IsolatedProcess& first, IsolatedProcess& second, int tail = 3000)
{
    return QString::fromUtf8("first:\n" + first.standardError().right(tail) + "\nsecond:\n" +
                             second.standardError().right(tail));
}

// One installation: the built bundle in an "Applications" folder of its own.
struct Installation
{
    QTemporaryDir dir;
    QString applications = dir.filePath(QStringLiteral("Applications"));
    QString bundle = applications + QStringLiteral("/Brindlemoor.app");
    QString executable = bundle + QStringLiteral("/Contents/MacOS/") + kExecutable;
    // The bundle's signing tool, made to wait by holdCheck(): "verifying" is there while it waits, "go" lets
    // it go on.
    QString verifying = dir.filePath(QStringLiteral("verifying"));
    QString go = dir.filePath(QStringLiteral("go"));
    QString marker() const { return QString::fromUtf8(readFile(bundle + "/Contents/Resources/marker.txt")); }
    // Holds the check of a new bundle, while its launcher lives, until the test lets it go on.
    bool holdCheck() const
    {
        return wrapSigningTool(bundle, "  : > '" + QFile::encodeName(verifying) + "'\n  while [ ! -e '" +
                                           QFile::encodeName(go) +
                                           "' ] && kill -0 $PPID 2>/dev/null; do sleep 0.05; done");
    }
};

} // namespace

class TwoLaunchersTest : public QObject
{
    Q_OBJECT

    HttpsService service;
    QTemporaryDir work;
    QByteArray offer;

    void prepare(IsolatedProcess& launcher)
    {
        QProcessEnvironment& env = launcher.environment();
        for (const char* host : {"BRINDLEMOOR_API_HOST", "BRINDLEMOOR_CONTENT_HOST", "BRINDLEMOOR_RAW_HOST"})
            env.insert(QLatin1String(host), service.hostPort());
        env.insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), HttpsService::caCertificatePath());
    }

    // A launcher decided about the update: it quit after starting the new bundle, or carries on.
    static bool decided(IsolatedProcess& launcher)
    {
        return !launcher.isRunning() || launcher.standardError().contains(kNotApplied);
    }

    // The service offers version 2.4.3 and its bundle; the answers wait at the gates given, when given.
    void offerUpdate(const QByteArray& versionGate = QByteArray(),
                     const QByteArray& downloadGate = QByteArray())
    {
        service.clearRoutes();
        service.clearRequests();
        Route version = Route::text("2.4.3\n");
        if (!versionGate.isEmpty()) {
            // Each check has a gate of its own, in the order the checks come: versionGate 1, 2, ...
            auto count = std::make_shared<std::atomic<int>>(0);
            version.handler = [versionGate, count](const RecordedRequest&) {
                Route answer = Route::text("2.4.3\n");
                answer.gate = versionGate + QByteArray::number(++*count);
                return answer;
            };
        }
        service.route("GET", kVersionPath, version);
        Route download;
        download.body = offer;
        download.gate = downloadGate;
        service.route("GET", kBundlePath, download);
        service.route("GET", "/api/v2/launcher/games", Route::json("[]"));
    }

    // After an update: the one launcher it started runs from the installed bundle, and once it is up nothing
    // else is left beside that bundle.
    void checkRelaunched(const Installation& installation, const QList<qint64>& others)
    {
        checkRelaunched(installation.applications, installation.executable, others);
    }

    // The same for the applications folder given and the executable in it.
    void checkRelaunched(const QString& applications, const QString& executable, const QList<qint64>& others)
    {
        QList<qint64> started;
        QTRY_VERIFY_WITH_TIMEOUT(!(started = startedLaunchers(applications, others)).isEmpty(), kWaitMs);
        // Its start-up clears the moved-aside bundle and the staging folder; the lock's file stays.
        QTRY_COMPARE_WITH_TIMEOUT(entries(applications), (QStringList{".bml-update.lock", "Brindlemoor.app"}),
                                  kWaitMs);
        started = startedLaunchers(applications, others);
        for (qint64 pid : started) {
            const QString exe = QStringLiteral("/proc/%1/exe").arg(pid);
            const QString target = QFileInfo(exe).symLinkTarget();
            const Platform::FileId running = Platform::fileIdThroughLinks(exe);
            QVERIFY2(target == executable && !running.isNull() && running == Platform::fileId(executable),
                     qPrintable(target));
        }
        QCOMPARE(started.size(), 1);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        QVERIFY(service.start());
        // The built bundle with a marker, signed by the build's key, as the service serves it.
        const QString parent = work.filePath(QStringLiteral("offer"));
        const QString bundle = parent + QStringLiteral("/Brindlemoor.app");
        QVERIFY(copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), parent));
        QVERIFY(writeFile(bundle + QStringLiteral("/Contents/Resources/marker.txt"), "2.4.3"));
        QVERIFY(sign(QStringLiteral(BRINDLEMOOR_SIGNING_KEY_PATH), bundle));
        ZipWriter zip;
        QVERIFY(zip.addTree(parent, QByteArray()));
        offer = zip.archive();
    }

    // The second launcher's check comes at a step of the first one's update. Its answer is held back until
    // the first has reached that step, and the first is held there, where it can be, until the second has
    // decided: the first's download at its gate, its check of the new bundle in a signing tool that waits.
    // The offered bundle is the same build: a launcher started from it would rightly update again, so the
    // second must run the bundle that the first moves aside.
    void oneLauncherInstalls_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("with the first") << "with";
        QTest::newRow("during its download") << "download";
        QTest::newRow("during its check of the new bundle") << "check";
        QTest::newRow("after its swap") << "swap";
        QTest::newRow("once it has started the new bundle") << "started";
    }

    void oneLauncherInstalls()
    {
        QFETCH(QString, step);
        Installation installation;
        QVERIFY(installation.dir.isValid());
        QVERIFY(copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), installation.applications));
        if (step == QLatin1String("check"))
            QVERIFY(installation.holdCheck());
        offerUpdate("check-", "download");

        IsolatedProcess one(installation.executable);
        IsolatedProcess two(installation.executable);
        prepare(one);
        prepare(two);
        one.start();
        two.start();
        const QList<qint64> originals{one.processId(), two.processId()};
        const auto endStarted = qScopeGuard([&] {
            for (qint64 pid : startedLaunchers(installation.applications, originals))
                ::kill(pid_t(pid), SIGKILL);
        });
        const auto both = [&] {
            return QString::fromUtf8("one:\n" + one.standardError().right(3000) + "\ntwo:\n" +
                                     two.standardError().right(3000));
        };
        QTRY_COMPARE_WITH_TIMEOUT(service.requests(kVersionPath).size(), 2, kWaitMs);

        // The first check answered is the first launcher's; the second's waits for the step.
        service.release("check-1");
        if (step == QLatin1String("with"))
            service.release("check-2");
        QTRY_COMPARE_WITH_TIMEOUT(service.requests(kBundlePath).size(), 1, kWaitMs);
        IsolatedProcess* first = &one;
        IsolatedProcess* second = &two;
        if (step != QLatin1String("with")) {
            if (!one.standardError().contains(kDownloading))
                std::swap(first, second);
            QVERIFY2(first->standardError().contains(kDownloading) &&
                         !second->standardError().contains(kDownloading),
                     qPrintable(both()));
        }

        if (step == QLatin1String("with") || step == QLatin1String("download")) {
            service.release("check-2");
            QTRY_VERIFY2_WITH_TIMEOUT(one.standardError().contains(kNotApplied) ||
                                          two.standardError().contains(kNotApplied),
                                      qPrintable(both()), kWaitMs);
            if (step == QLatin1String("with") && !two.standardError().contains(kNotApplied))
                std::swap(first, second);
            // Decided while the first one's download had not begun to arrive.
            QVERIFY2(second->standardError().contains(kInUse) &&
                         second->standardError().contains(kNotApplied),
                     qPrintable(both()));
            service.release("download");
        } else if (step == QLatin1String("check")) {
            service.release("download");
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(installation.verifying), kWaitMs);
            service.release("check-2");
            QTRY_VERIFY2_WITH_TIMEOUT(second->standardError().contains(kNotApplied), qPrintable(both()),
                                      kWaitMs);
            // Decided while the first one's tool was still checking the new bundle.
            QVERIFY2(second->standardError().contains(kInUse), qPrintable(both()));
            QVERIFY(installation.marker().isEmpty());
            QVERIFY(writeFile(installation.go, QByteArray()));
        } else {
            service.release("download");
            if (step == QLatin1String("swap"))
                QTRY_COMPARE_WITH_TIMEOUT(installation.marker(), QStringLiteral("2.4.3"), kWaitMs);
            else
                QTRY_VERIFY_WITH_TIMEOUT(
                    !first->isRunning() && !startedLaunchers(installation.applications, originals).isEmpty(),
                    kWaitMs);
            service.release("check-2");
            QTRY_VERIFY2_WITH_TIMEOUT(second->standardError().contains(kNotApplied), qPrintable(both()),
                                      kWaitMs);
            // Decided in the first one's pause, while it held the staging, or after, on a bundle not its own.
            QVERIFY2(second->standardError().contains(kInUse) || second->standardError().contains(kNotOurs),
                     qPrintable(both()));
        }

        QTRY_VERIFY2_WITH_TIMEOUT(decided(one) && decided(two), qPrintable(both()), kWaitMs);
        QVERIFY2(!first->isRunning(), qPrintable(both()));
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY2(first->standardError().contains(kRelaunching), qPrintable(both()));
        // The other one left the update alone and carries on.
        QVERIFY2(second->isRunning() && second->standardError().contains(kNotApplied), qPrintable(both()));
        QVERIFY(!second->standardError().contains(kRelaunching));
        QCOMPARE(service.requests(kBundlePath).size(), 1);
        QCOMPARE(installation.marker(), QStringLiteral("2.4.3"));
        checkRelaunched(installation, originals);
    }

    // While the first launcher checks the new bundle, holding the staging lock, every file beside the bundle
    // is removed, or replaced by a new one, as a clean-up tool or a person tidying hidden files may do; then
    // a second launcher starts, runs its start-up clean-up and checks. Nothing changes: the second leaves the
    // update alone and says why, the first installs. The lock's own file is not among them: whoever removes
    // or replaces it lets the next launcher take a fresh lock, and the holder then installs nothing
    // (test_selfupdate's lostLockFileInstallsNothing).
    void filesBesideTheBundleChangeNothing_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("removed") << false;
        QTest::newRow("replaced") << true;
    }

    void filesBesideTheBundleChangeNothing()
    {
        QFETCH(bool, replace);
        Installation installation;
        QVERIFY(installation.dir.isValid());
        QVERIFY(copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), installation.applications));
        QVERIFY(installation.holdCheck());
        offerUpdate("check-");

        IsolatedProcess first(installation.executable);
        prepare(first);
        first.start();
        QList<qint64> originals{first.processId()};
        const auto endStarted = qScopeGuard([&] {
            for (qint64 pid : startedLaunchers(installation.applications, originals))
                ::kill(pid_t(pid), SIGKILL);
        });
        QTRY_COMPARE_WITH_TIMEOUT(service.requests(kVersionPath).size(), 1, kWaitMs);
        service.release("check-1");
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(installation.verifying),
                                  first.standardError().right(3000).constData(), kWaitMs);

        const QStringList beside = entries(installation.applications);
        for (const QString& name : beside) {
            const QString path = installation.applications + QLatin1Char('/') + name;
            if ((QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) ||
                name == QLatin1String(".bml-update.lock"))
                continue;
            QVERIFY(QFile::remove(path));
            if (replace)
                QVERIFY(writeFile(path, QByteArray()));
        }

        IsolatedProcess second(installation.executable);
        prepare(second);
        second.start();
        originals.append(second.processId());
        const auto both = [&] { return bothLogs(first, second); };
        QTRY_COMPARE_WITH_TIMEOUT(service.requests(kVersionPath).size(), 2, kWaitMs);
        service.release("check-2");
        QTRY_VERIFY2_WITH_TIMEOUT(decided(second), qPrintable(both()), kWaitMs);
        QVERIFY2(second.isRunning() && second.standardError().contains(kInUse), qPrintable(both()));
        QVERIFY(QFileInfo::exists(installation.applications + QStringLiteral("/.bml-update/update.zip")));

        QVERIFY(writeFile(installation.go, QByteArray()));
        QVERIFY(first.waitForFinished(kWaitMs));
        QVERIFY2(first.exitStatus() == QProcess::NormalExit && first.exitCode() == 0 &&
                     first.standardError().contains(kRelaunching),
                 qPrintable(both()));
        QVERIFY2(second.isRunning() && !second.standardError().contains(kRelaunching), qPrintable(both()));
        QCOMPARE(service.requests(kBundlePath).size(), 1);
        QCOMPARE(installation.marker(), QStringLiteral("2.4.3"));
        checkRelaunched(installation, originals);
        QCOMPARE(beside, (QStringList{QStringLiteral(".bml-update"), QStringLiteral(".bml-update.lock"),
                                      QStringLiteral("Brindlemoor.app")}));
    }

    // While the first launcher downloads, its applications folder is renamed and a fresh copy of the
    // installation put at the old path; a second launcher, started from the copy, downloads there. Each
    // update works on the folder it locked, whatever happened to the paths: both launchers install and start
    // their own folder's new bundle, and no staging folder is left in either.
    void movedFolderKeepsItsOwnUpdate()
    {
        Installation installation;
        QVERIFY(installation.dir.isValid());
        QVERIFY(copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), installation.applications));
        const QString moved = installation.dir.filePath(QStringLiteral("Moved"));
        const QString movedExecutable =
            moved + QStringLiteral("/Brindlemoor.app/Contents/MacOS/") + kExecutable;
        offerUpdate();
        // Each download has a gate of its own, in the order they come: download-1, download-2.
        Route download;
        auto count = std::make_shared<std::atomic<int>>(0);
        const QByteArray body = offer;
        download.handler = [body, count](const RecordedRequest&) {
            Route answer;
            answer.body = body;
            answer.gate = "download-" + QByteArray::number(++*count);
            return answer;
        };
        service.route("GET", kBundlePath, download);

        IsolatedProcess first(installation.executable);
        prepare(first);
        first.start();
        QList<qint64> originals{first.processId()};
        const auto endStarted = qScopeGuard([&] {
            for (const QString& folder : {installation.applications, moved})
                for (qint64 pid : startedLaunchers(folder, originals))
                    ::kill(pid_t(pid), SIGKILL);
        });
        QTRY_COMPARE_WITH_TIMEOUT(service.requests(kBundlePath).size(), 1, kWaitMs);
        QVERIFY(QFile::rename(installation.applications, moved));
        QVERIFY(copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), installation.applications));

        IsolatedProcess second(installation.executable);
        prepare(second);
        second.start();
        originals.append(second.processId());
        // The ends that tell the causes: the test's message has room for little more.
        const auto both = [&] { return bothLogs(first, second, 450); };
        QTRY_COMPARE_WITH_TIMEOUT(service.requests(kBundlePath).size(), 2, kWaitMs);
        QVERIFY(QFileInfo::exists(installation.applications + QStringLiteral("/.bml-update/update.zip")));

        service.release("download-1");
        QTRY_VERIFY2_WITH_TIMEOUT(decided(first), qPrintable(both()), kWaitMs);
        service.release("download-2");
        QTRY_VERIFY2_WITH_TIMEOUT(decided(second), qPrintable(both()), kWaitMs);
        for (IsolatedProcess* launcher : {&first, &second}) {
            QVERIFY2(!launcher->isRunning() && launcher->exitStatus() == QProcess::NormalExit &&
                         launcher->exitCode() == 0 && launcher->standardError().contains(kRelaunching),
                     qPrintable(both()));
        }
        QCOMPARE(readFile(moved + QStringLiteral("/Brindlemoor.app/Contents/Resources/marker.txt")),
                 QByteArray("2.4.3"));
        QCOMPARE(installation.marker(), QStringLiteral("2.4.3"));
        checkRelaunched(moved, movedExecutable, originals);
        checkRelaunched(installation, originals);
    }

    // Update after update through the real launchers, undisturbed: each time the launcher that comes up
    // finds and clears what the update left, the moved-aside bundle and the staging folder, also
    // while the launcher that started it has not yet quit.
    void everyUpdateLeavesNothing()
    {
        offerUpdate();
        for (int round = 0; round < 5; ++round) {
            Installation installation;
            QVERIFY(installation.dir.isValid());
            QVERIFY(copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), installation.applications));
            IsolatedProcess launcher(installation.executable);
            prepare(launcher);
            launcher.start();
            const qint64 pid = launcher.processId();
            const auto endStarted = qScopeGuard([&] {
                for (qint64 started : startedLaunchers(installation.applications, {pid}))
                    ::kill(pid_t(started), SIGKILL);
            });
            QVERIFY(launcher.waitForFinished(kWaitMs));
            QVERIFY2(launcher.exitStatus() == QProcess::NormalExit && launcher.exitCode() == 0 &&
                         launcher.standardError().contains(kRelaunching),
                     launcher.standardError().right(3000).constData());
            QCOMPARE(installation.marker(), QStringLiteral("2.4.3"));
            checkRelaunched(installation, {pid});
            if (QTest::currentTestFailed())
                qWarning("update %d of 5", round + 1);
            QVERIFY(!QTest::currentTestFailed());
        }
        QCOMPARE(service.requests(kBundlePath).size(), 5);
    }

    // Every launcher in a process-id namespace of its own is process 1, so a lock judged by its holder's
    // process id reads as held by a live launcher once its holder has been killed. The first launcher is
    // killed while its download is under way; the second then installs.
    void killedLauncherInANamespaceHoldsUpNobody()
    {
        QStringList unshare{QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
                            QStringLiteral("--kill-child")};
        // An ordinary account may make the namespace inside a user namespace of its own.
        if (::geteuid() != 0)
            unshare = QStringList{QStringLiteral("--user"), QStringLiteral("--map-root-user")} + unshare;
        {
            QProcess probe;
            probe.start(QStringLiteral("unshare"), unshare + QStringList{QStringLiteral("true")});
            QVERIFY2(probe.waitForFinished(kWaitMs), "unshare did not end");
            const QByteArray said = probe.readAllStandardError();
            if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() != 0 &&
                said.contains("unshare failed"))
                QSKIP(qPrintable(QStringLiteral("the kernel refuses a process-id namespace here: ") +
                                 QString::fromLocal8Bit(said.trimmed())));
            QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, said.constData());
        }
        Installation installation;
        QVERIFY(installation.dir.isValid());
        QVERIFY(copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), installation.applications));
        const QString payload = installation.applications + QStringLiteral("/.bml-update/update.zip");
        offerUpdate();
        // Half of the bundle, then nothing.
        Route stalled;
        stalled.body = offer;
        stalled.stall = true;
        service.route("GET", kBundlePath, stalled);

        IsolatedProcess first(QStringLiteral("/usr/bin/unshare"));
        prepare(first);
        first.start(unshare + QStringList{installation.executable});
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(payload).size(), qint64(offer.size() / 2), kWaitMs);
        const QList<qint64> inside = childrenOf(first.processId());
        QCOMPARE(inside.size(), 1);
        QCOMPARE(::kill(pid_t(inside.first()), SIGKILL), 0);
        QVERIFY(first.waitForFinished(kWaitMs));
        QVERIFY(QFileInfo::exists(payload));

        offerUpdate();
        IsolatedProcess second(QStringLiteral("/usr/bin/unshare"));
        prepare(second);
        second.start(unshare + QStringList{installation.executable});
        QTRY_VERIFY2_WITH_TIMEOUT(decided(second), second.standardError().right(3000).constData(), kWaitMs);
        QVERIFY2(!second.isRunning() && second.exitStatus() == QProcess::NormalExit &&
                     second.exitCode() == 0 && second.standardError().contains(kRelaunching),
                 second.standardError().right(3000).constData());
        QCOMPARE(installation.marker(), QStringLiteral("2.4.3"));
        // The relaunched launcher ended with its namespace's process 1, maybe before its start-up clean-up.
        QStringList left = entries(installation.applications);
        left.removeOne(QStringLiteral("Brindlemoor.old.app"));
        QCOMPARE(left, (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
    }
};

int main(int argc, char** argv)
{
    TestEnv::prepare();
    QCoreApplication app(argc, argv);
    TwoLaunchersTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_twolaunchers.moc"
