// Two real launchers of one installation, the second started a moment after the first, while the local
// service offers a new signed bundle: exactly one of them installs and starts it, the other carries on, and
// the launcher that comes up runs from the installed bundle.
#include "bundlefixture.h"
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
#include <csignal>
#include <sys/stat.h>

using namespace BundleFixture;

namespace {

const QString kExecutable = QStringLiteral("brindlemoor-launcher");
const QByteArray kBundlePath = "/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip";
const QByteArray kNotApplied = "Launcher update was not applied; continuing on the current version.";
const QByteArray kRelaunching = "relaunching updated bundle...";
const int kWaitMs = TestLimits::kHungMs;
// Both version answers take this long, so that the second launcher, started at most 1.5 s after the first,
// runs the old bundle when the first one swaps (the offered bundle is the same build: a launcher started from
// it would rightly update again); its answer still comes as far behind as it was started.
const int kVersionDelayMs = 1500;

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

// True when the two paths name the same file: the same device and inode.
bool sameFile(const QString& a, const QString& b)
{
    struct stat sa;
    struct stat sb;
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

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

    void oneLauncherInstalls_data()
    {
        QTest::addColumn<int>("apartMs");
        // The second check comes with the first, during its download and check, in the pause after its swap,
        // and once it has started the new bundle (on this machine the swap comes about 0.75 s after the
        // version answer, the relaunch 0.5 s later).
        QTest::newRow("started together") << 0;
        QTest::newRow("300 ms apart") << 300;
        QTest::newRow("700 ms apart") << 700;
        QTest::newRow("1000 ms apart") << 1000;
        QTest::newRow("1500 ms apart") << 1500;
    }

    void oneLauncherInstalls()
    {
        QFETCH(int, apartMs);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString applications = dir.filePath(QStringLiteral("Applications"));
        const QString bundle = applications + QStringLiteral("/Brindlemoor.app");
        const QString executable = bundle + QStringLiteral("/Contents/MacOS/") + kExecutable;
        QVERIFY(copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), applications));

        service.clearRoutes();
        service.clearRequests();
        Route version = Route::text("2.4.3\n");
        version.delayMs = kVersionDelayMs;
        service.route("GET", "/api/Launcher/Version", version);
        Route download;
        download.body = offer;
        service.route("GET", kBundlePath, download);
        service.route("GET", "/api/v2/launcher/games", Route::json("[]"));

        IsolatedProcess first(executable);
        IsolatedProcess second(executable);
        prepare(first);
        prepare(second);
        first.start();
        QTest::qWait(apartMs);
        second.start();
        const QList<qint64> originals{first.processId(), second.processId()};
        QList<qint64> started;
        const auto endStarted = qScopeGuard([&] {
            for (qint64 pid : startedLaunchers(applications, originals))
                ::kill(pid_t(pid), SIGKILL);
        });
        const auto both = [&] {
            return QString::fromUtf8("first:\n" + first.standardError().right(2000) + "\nsecond:\n" +
                                     second.standardError().right(2000));
        };

        QTRY_VERIFY2_WITH_TIMEOUT(decided(first) && decided(second), qPrintable(both()), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!(started = startedLaunchers(applications, originals)).isEmpty(), kWaitMs);
        // Time for another relaunch to come up, or for a late update to move the new launcher's bundle aside.
        QTest::qWait(2000);
        started = startedLaunchers(applications, originals);

        // A new launcher runs from the installed bundle, not from one moved aside or deleted since.
        for (qint64 pid : started) {
            const QString exe = QStringLiteral("/proc/%1/exe").arg(pid);
            const QString target = QFileInfo(exe).symLinkTarget();
            QVERIFY2(target == executable && sameFile(exe, executable), qPrintable(target));
        }
        QCOMPARE(started.size(), 1);
        QCOMPARE(first.standardError().count(kRelaunching) + second.standardError().count(kRelaunching), 1);
        QCOMPARE(service.requests(kBundlePath).size(), 1);
        QCOMPARE(readFile(bundle + QStringLiteral("/Contents/Resources/marker.txt")), QByteArray("2.4.3"));
        IsolatedProcess& installer = first.isRunning() ? second : first;
        QCOMPARE(installer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(installer.exitCode(), 0);
        // The other one left the update alone and carries on.
        IsolatedProcess& other = first.isRunning() ? first : second;
        QVERIFY2(other.isRunning() && other.standardError().contains(kNotApplied), qPrintable(both()));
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
