#include "httpsservice.h"
#include "isolatedprocess.h"
#include "patcher.h"
#include "patchtestutil.h"
#include "serviceurls.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace PatchTestUtil;

namespace {

const QString Key = QStringLiteral("plumtart");

const char kEndingChild[] = "BRINDLEMOOR_ENDING_CHILD";
const char kChildManifest[] = "BRINDLEMOOR_CHILD_MANIFEST";
const char kChildReady[] = "BRINDLEMOOR_CHILD_READY";
const char kChildStop[] = "BRINDLEMOOR_CHILD_STOP";
const char kChildParent[] = "BRINDLEMOOR_CHILD_PARENT";

// Another launcher on the same root folder whose server is up to date: it runs the patch again and again,
// each run ending at once in the clean-up with its empty-folder pass, until `stop` exists or the test that
// started it is gone. Reports the number of runs.
int endingChild()
{
    QFile file(qEnvironmentVariable(kChildManifest));
    if (!file.open(QIODevice::ReadOnly))
        return 3;
    const QString stop = qEnvironmentVariable(kChildStop);
    const pid_t parent = pid_t(qEnvironmentVariableIntValue(kChildParent));
    Patcher patcher(Key, 0, nullptr);
    patcher.checkManifest(QJsonDocument::fromJson(file.readAll()).object());
    if (patcher.queuedFileCount() != 0)
        return 4;
    int runs = 0;
    int done = 0;
    QObject::connect(&patcher, &Patcher::patchDone, [&done] { ++done; });
    while (!QFileInfo::exists(stop) && ::getppid() == parent) {
        patcher.patch();
        if (++runs == 1 && !writeFile(qEnvironmentVariable(kChildReady), ""))
            return 5;
    }
    const QJsonObject report{{QStringLiteral("runs"), runs}, {QStringLiteral("done"), done}};
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// The end of a run: "done", "error <code>", or "none" when no end came within the limit.
QString runToEnd(Patcher& patcher)
{
    QString end = QStringLiteral("none");
    QEventLoop loop;
    QObject::connect(&patcher, &Patcher::patchDone, &loop, [&] {
        end = QStringLiteral("done");
        loop.quit();
    });
    QObject::connect(&patcher, &Patcher::patchError, &loop, [&](int, int code) {
        end = QStringLiteral("error %1").arg(code);
        loop.quit();
    });
    // Only a bound against a hang: a run ends by itself.
    QTimer::singleShot(240000, &loop, &QEventLoop::quit);
    patcher.patch();
    if (end == QLatin1String("none"))
        loop.exec();
    return end;
}

} // namespace

// Launchers that share a root folder work on the same server folders at once.
class SharedServerTest : public QObject
{
    Q_OBJECT

    HttpsService& service() { return TestService::instance(); }
    QString server() const { return StorageUtil::getServerFolder(Key); }

private slots:
    void initTestCase() { ServiceUrls::installTrustedRoots(); }

    // Two other launchers end runs of the same server, each with its pass over the empty folders, while this
    // one patches many files, each into a folder of its own that it has just made: no run fails for it.
    void patchBesideOtherLaunchersEndingRuns()
    {
        // Each run makes a new folder for every file. The moment between a folder and its file is met most
        // often while the folders are few and the others' passes short: in the first files of a run.
        constexpr int kFiles = 120;
        constexpr int kRuns = 3;
        constexpr int kOthers = 2;
        resetRootFolder();
        QVERIFY(writeFile(server() + QStringLiteral("base.bin"), "base"));
        QJsonArray entries;
        for (int i = 0; i < kFiles; ++i) {
            const QByteArray content = "file " + QByteArray::number(i);
            Route blob;
            blob.body = content;
            service().route("GET", "/blobs/" + sha256Hex(content).toLatin1(), blob);
            entries.append(entry(QStringLiteral("files/%1/f.bin").arg(i), content, 2));
        }
        const QString blobBase = service().url(QStringLiteral("/blobs/")).toString();
        const QJsonObject release = manifest(2, entries, blobBase);
        const QString stop = TestEnv::home() + QStringLiteral("/stop-ending");
        QFile::remove(stop);

        // Their install is up to date, so each of their runs ends in the clean-up straight away.
        std::vector<std::unique_ptr<IsolatedProcess>> others;
        QStringList ready;
        for (int i = 0; i < kOthers; ++i) {
            others.push_back(std::make_unique<IsolatedProcess>(QCoreApplication::applicationFilePath()));
            IsolatedProcess& other = *others.back();
            const QString released = other.home() + QStringLiteral("/release.json");
            QVERIFY(writeFile(
                released,
                QJsonDocument(manifest(2, QJsonArray{entry(QStringLiteral("base.bin"), "base")}, blobBase))
                    .toJson()));
            ready << other.home() + QStringLiteral("/ready");
            // The same root folder as this process.
            other.environment().insert(QStringLiteral("XDG_DATA_HOME"),
                                       qEnvironmentVariable("XDG_DATA_HOME"));
            other.environment().insert(QLatin1String(kEndingChild), QStringLiteral("1"));
            other.environment().insert(QLatin1String(kChildManifest), released);
            other.environment().insert(QLatin1String(kChildReady), ready.last());
            other.environment().insert(QLatin1String(kChildStop), stop);
            other.environment().insert(QLatin1String(kChildParent), QString::number(::getpid()));
            other.start();
        }
        bool stopped = false;
        const auto stopOthers = [&] {
            if (stopped)
                return;
            stopped = true;
            writeFile(stop, "");
            for (const auto& other : others)
                other->waitForFinished(TestLimits::kHungMs);
        };
        const auto guard = qScopeGuard(stopOthers);
        for (const QString& marker : qAsConst(ready))
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), TestLimits::kHungMs);

        QStringList failed;
        for (int run = 0; run < kRuns; ++run) {
            // The others' passes take its folders as it empties them, which fails that removal: it goes
            // again.
            const QString files = server() + QStringLiteral("files");
            for (int i = 0; i < 10 && QFileInfo::exists(files); ++i)
                QDir(files).removeRecursively();
            QVERIFY(!QFileInfo::exists(files));
            Patcher patcher(Key, 0, nullptr);
            patcher.checkManifest(release);
            QCOMPARE(patcher.queuedFileCount(), kFiles);
            const QString end = runToEnd(patcher);
            if (end != QLatin1String("done"))
                failed << QStringLiteral("run %1: %2 with %3 files left")
                              .arg(run)
                              .arg(end)
                              .arg(patcher.queuedFileCount());
            else if (filesBelow(server() + QStringLiteral("files")).size() != kFiles)
                failed << QStringLiteral("run %1: %2 files in place")
                              .arg(run)
                              .arg(filesBelow(server() + QStringLiteral("files")).size());
        }
        stopOthers();

        QStringList runs;
        for (const auto& other : others) {
            QVERIFY2(other->exitStatus() == QProcess::NormalExit && other->exitCode() == 0,
                     other->standardError().constData());
            const QJsonObject report = QJsonDocument::fromJson(other->standardOutput()).object();
            const int count = report.value(QStringLiteral("runs")).toInt();
            // Each ended runs while this one patched: its first before, at least one more meanwhile.
            QVERIFY2(count >= 2, qPrintable(QString::number(count)));
            QCOMPARE(report.value(QStringLiteral("done")).toInt(), count);
            runs << QString::number(count);
        }
        QVERIFY2(failed.isEmpty(),
                 qPrintable(QStringLiteral("%1 of %2 runs failed (%3) while the others ended "
                                           "%4 runs")
                                .arg(failed.size())
                                .arg(kRuns)
                                .arg(failed.join(QStringLiteral("; ")))
                                .arg(runs.join(QStringLiteral(" and ")))));
        QVERIFY(partialFilesBelow(server()).isEmpty());
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kEndingChild)) {
        QCoreApplication app(argc, argv);
        return endingChild();
    }
    TestEnv::prepare();
    TestService::instance();
    QApplication app(argc, argv);
    SharedServerTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_sharedserver.moc"
