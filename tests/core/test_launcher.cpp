/*
 * Runs the launcher executable in an IsolatedProcess and checks what it does at start-up. The
 * tests cover which command lines it refuses and with what message, that the update check can be
 * switched off, that the built bundle verifies under the signing tool it carries, that an old
 * bundle beside it is removed, and how logging copes when the log file or the root folder cannot
 * be made. reachedEventLoop() is the shared readiness check: the cache folder appears once the
 * global objects exist, and the process must then stay up for a short time. The bundle helpers
 * copy, hash and verify bundles, so a run can be shown to leave its own bundle unchanged.
 */
#include "httpsservice.h"
#include "isolatedprocess.h"
#include "testenv.h"
#include "testlimits.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Matches the first log line: a time stamp with milliseconds for when it was written, then the
// start time in ISO form without fraction. logStartsWithBanner() compares both captures with the
// clock taken around the start.
const QString bannerPattern =
    QStringLiteral("^\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\\] \\[INFO\\] "
                   "=== Brindlemoor 2\\.4\\.2 log started (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d) ===$");

QList<QByteArray> lines(const QByteArray& text)
{
    // Splitting after a trailing newline leaves an empty last entry, and dropping it makes one
    // terminated line count as one. Empty text gives an empty list.
    QList<QByteArray> result = text.split('\n');
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

// The disk cache folder that the global objects make, named after the toolkit's default application
// name: it exists once start-up got past the command line.
QString cacheFolder(const IsolatedProcess& run)
{
    return run.cacheHome() + QStringLiteral("/brindlemoor-launcher");
}

// Waits until start-up has reached the event loop: the global objects exist, and the process stays up.
bool reachedEventLoop(IsolatedProcess& run)
{
    QElapsedTimer timer;
    timer.start();
    // Polls every 20 ms, and fails at once if the process ends or kHungMs passes before the folder
    // appears.
    while (!QFileInfo(cacheFolder(run)).isDir()) {
        if (!run.isRunning() || timer.hasExpired(TestLimits::kHungMs))
            return false;
        QTest::qWait(20);
    }
    // The folder appears before the event loop runs, so a further 300 ms lets a failure soon after
    // it show as a process that is no longer running.
    QTest::qWait(300);
    return run.isRunning();
}

// The bundle that the build assembles and signs.
const QString kBuiltBundle = QStringLiteral(BRINDLEMOOR_BUNDLE_PATH);
const QString kExecutableName = QStringLiteral("brindlemoor-launcher");

// Copies a bundle of plain folders and files, modes included; anything else (a link) fails the copy.
bool copyBundle(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        // A link ends the copy with false; it is neither followed nor recreated.
        if (entry.isSymLink())
            return false;
        // Folders recurse. Anything that is neither folder nor file fails, and QFile::copy also
        // fails when the target already exists.
        if (entry.isDir() ? !copyBundle(entry.filePath(), target)
                          : !entry.isFile() || !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

// Every entry below folder with its mode and, for a file, the SHA-256 of its content; sorted.
QStringList snapshot(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Each line holds the relative path and the permission flags in hex, then the link target,
        // the content hash, or a trailing slash for a folder.
        QString entry = QDir(folder).relativeFilePath(info.filePath()) + QLatin1Char(' ') +
                        QString::number(int(info.permissions()), 16);
        if (info.isSymLink()) {
            entry += QStringLiteral(" -> ") + info.symLinkTarget();
        } else if (info.isFile()) {
            QFile file(info.filePath());
            QCryptographicHash hash(QCryptographicHash::Sha256);
            entry += QLatin1Char(' ') + (file.open(QIODevice::ReadOnly) && hash.addData(&file)
                                             ? QString::fromLatin1(hash.result().toHex())
                                             : QStringLiteral("unreadable"));
        } else {
            entry += QLatin1Char('/');
        }
        out.append(entry);
    }
    // QDirIterator gives no fixed order, so sorting makes two snapshots comparable line by line.
    out.sort();
    return out;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// Runs the signing tool inside the bundle on it: its exit code, or -1 when it did not run in time.
int runBundleTool(const QString& bundle, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess tool;
    // Uses the tool shipped inside the bundle itself, and the bundle path is always its last
    // argument.
    tool.start(bundle + QStringLiteral("/Contents/MacOS/codesign"), arguments + QStringList{bundle});
    // On a time-out the tool is killed and reaped before -1 is returned; a crash also gives -1
    // through the exit-status check below.
    if (!tool.waitForStarted(TestLimits::kHungMs) || !tool.waitForFinished(TestLimits::kHungMs)) {
        tool.kill();
        tool.waitForFinished(TestLimits::kHungMs);
        return -1;
    }
    if (output)
        *output = tool.readAllStandardOutput();
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

// Reads the bundle's designated requirement with its own signing tool and verifies the bundle against it:
// empty when that passes, else what failed.
QString failedVerification(const QString& bundle)
{
    QByteArray output;
    // -d -r- prints the designated requirement, and the only output accepted is one line naming a
    // sha256 hash of 64 hex digits.
    if (runBundleTool(bundle, {QStringLiteral("-d"), QStringLiteral("-r-")}, &output) != 0)
        return QStringLiteral("no designated requirement: ") + QString::fromUtf8(output);
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^designated => (sha256:[0-9a-f]{64})$"))
            .match(QString::fromUtf8(output).trimmed());
    if (!match.hasMatch())
        return QStringLiteral("unexpected requirement: ") + QString::fromUtf8(output);
    // Verifies deeply and strictly against exactly the requirement just read, so the bundle must
    // satisfy what it states about itself.
    if (runBundleTool(bundle, {QStringLiteral("--verify"), QStringLiteral("--deep"),
                               QStringLiteral("--strict"), QStringLiteral("-R"), match.captured(1)}) != 0)
        return QStringLiteral("--verify failed against ") + match.captured(1);
    return QString();
}

} // namespace

class LauncherTest : public QObject
{
    Q_OBJECT

private slots:
    void refusedCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");

        // Help and version are not offered: they are refused as unknown options, each named
        // without its dashes.
        QTest::newRow("--help") << QStringList{"--help"} << QByteArray("Unknown option 'help'.");
        QTest::newRow("-h") << QStringList{"-h"} << QByteArray("Unknown option 'h'.");
        QTest::newRow("--version") << QStringList{"--version"} << QByteArray("Unknown option 'version'.");
        QTest::newRow("-v") << QStringList{"-v"} << QByteArray("Unknown option 'v'.");
        // Two unknown options share one message that lists both. -nx is split into -n and -x, and
        // only x is unknown.
        QTest::newRow("-x -y") << QStringList{"-x", "-y"} << QByteArray("Unknown options: x, y.");
        QTest::newRow("-nx compacted") << QStringList{"-nx"} << QByteArray("Unknown option 'x'.");
        // --no-update takes no value, so an attached one is refused.
        QTest::newRow("--no-update=1")
            << QStringList{"--no-update=1"} << QByteArray("Unexpected value after '--no-update'.");
        // Options after a positional word are still parsed as options.
        QTest::newRow("after a word")
            << QStringList{"word", "--bogus"} << QByteArray("Unknown option 'bogus'.");
    }

    void refusedCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);

        IsolatedProcess run;
        run.start(arguments);
        QVERIFY(run.waitForFinished());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 1);
        const QList<QByteArray> errors = lines(run.standardError());
        QVERIFY(!errors.isEmpty());
        // The message must be the last line of standard error, prefixed by the program name, and
        // must appear exactly once.
        QCOMPARE(errors.last(), "brindlemoor-launcher: " + message);
        QCOMPARE(errors.count("brindlemoor-launcher: " + message), 1);

        // Start-up ended at the command line: the log holds the banner alone and no global object was made.
        const QList<QByteArray> log = lines(run.log());
        QCOMPARE(log.size(), 1);
        QVERIFY(QRegularExpression(bannerPattern).match(QString::fromUtf8(log.first())).hasMatch());
        QVERIFY(!QFileInfo::exists(cacheFolder(run)));
        QVERIFY(run.standardOutput().isEmpty());
    }

    void acceptedCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("none") << QStringList{};
        QTest::newRow("-n") << QStringList{"-n"};
        QTest::newRow("--no-update") << QStringList{"--no-update"};
        QTest::newRow("positional word") << QStringList{"plumtart"};
        QTest::newRow("option after word") << QStringList{"plumtart", "--no-update"};
        QTest::newRow("-n twice") << QStringList{"-n", "-n"};
    }

    void acceptedCommandLine()
    {
        QFETCH(QStringList, arguments);
        IsolatedProcess run;
        run.start(arguments);
        // Standard error is the failure message, so a refusal or a crash shows its cause.
        QVERIFY2(reachedEventLoop(run), run.standardError().constData());
        QVERIFY(!run.standardError().contains("Unknown option"));
        QVERIFY(!run.standardError().contains("Unexpected value"));
        run.terminate();
    }

    void launcherCheckUnlessSwitchedOff_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("versionRequests");
        // versionRequests is how many version checks must reach the service; -n and --no-update
        // each switch the check off.
        QTest::newRow("none") << QStringList{} << 1;
        QTest::newRow("-n") << QStringList{"-n"} << 0;
        QTest::newRow("--no-update") << QStringList{"--no-update"} << 0;
    }

    void launcherCheckUnlessSwitchedOff()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, versionRequests);
        HttpsService& service = TestService::instance();
        service.route("GET", "/api/Launcher/Version", Route::text("2.4.2"));
        service.route("GET", "/api/v2/launcher/games", Route::json("[]"));
        // The service instance is shared, so its request record is cleared before each row counts
        // requests.
        service.clearRequests();
        IsolatedProcess run;
        // All three host variables point at the test service, and BRINDLEMOOR_CA_CERTS names the
        // service's CA certificate file.
        for (const char* host : {"BRINDLEMOOR_API_HOST", "BRINDLEMOOR_CONTENT_HOST", "BRINDLEMOOR_RAW_HOST"})
            run.environment().insert(QLatin1String(host), service.hostPort());
        run.environment().insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), HttpsService::caCertificatePath());
        run.start(arguments);

        // The server list is asked for at start-up either way; the check would go out right after it.
        QTRY_COMPARE_WITH_TIMEOUT(service.requests("/api/v2/launcher/games").size(), 1, TestLimits::kHungMs);
        if (versionRequests > 0)
            QTRY_COMPARE_WITH_TIMEOUT(service.requests("/api/Launcher/Version").size(), versionRequests,
                                      TestLimits::kHungMs);
        // The one-second wait catches a late or repeated version request that the waits above
        // would let through.
        QTest::qWait(1000);
        QCOMPARE(service.requests("/api/Launcher/Version").size(), versionRequests);
        QVERIFY(run.isRunning());
        run.terminate();
    }

    void builtBundleVerifiesUnderItsOwnTool()
    {
        // The build must have put an executable in the bundle; otherwise verification would fail
        // for a less clear reason.
        QVERIFY2(
            QFileInfo(kBuiltBundle + QStringLiteral("/Contents/MacOS/") + kExecutableName).isExecutable(),
            qPrintable(kBuiltBundle));
        QCOMPARE(failedVerification(kBuiltBundle), QString());
    }

    void startRemovesTheOldBundleBesideIt()
    {
        QTemporaryDir applications;
        QVERIFY(applications.isValid());
        const QString running = applications.path() + QStringLiteral("/Brindlemoor.app");
        const QString old = applications.path() + QStringLiteral("/Brindlemoor.old.app");
        // Two copies side by side: the one that runs and an old one. The old one gets an extra
        // nested folder, so its removal must recurse.
        QVERIFY(copyBundle(kBuiltBundle, running));
        QVERIFY(copyBundle(kBuiltBundle, old));
        QVERIFY(QDir().mkpath(old + QStringLiteral("/Contents/Resources/Deeper")));
        // Snapshot of the running bundle before start, to show that the run leaves it unchanged.
        const QStringList before = snapshot(running);

        // The copied bundle's own executable: the bundle it finds is the one it runs from.
        IsolatedProcess run(running + QStringLiteral("/Contents/MacOS/") + kExecutableName);
        run.start({"-n"});
        QVERIFY2(reachedEventLoop(run), run.standardError().constData());
        QVERIFY(run.log().contains("=== Brindlemoor 2.4.2 log started"));
        // The old bundle is removed some time after start-up, so the test waits for it to go.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(old), TestLimits::kHungMs);

        // The update lock's file, which the start-up clean-up takes, stays beside the bundle.
        QCOMPARE(entries(applications.path()),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
        QCOMPARE(snapshot(running), before);
        // The running bundle must still pass its own verification after the clean-up.
        QCOMPARE(failedVerification(running), QString());
        QVERIFY(run.isRunning());
        run.terminate();
    }

    void logStartsWithBanner()
    {
        IsolatedProcess run;
        QVERIFY(QDir().mkpath(run.rootFolder()));
        {
            // Writes 200 lines of an earlier run; the new start must replace the file, not extend
            // it.
            QFile old(run.logPath());
            QVERIFY(old.open(QIODevice::WriteOnly));
            for (int i = 0; i < 200; ++i)
                old.write("[2020-01-01 00:00:00.000] [DEBUG] line of an earlier run\n");
        }
        // Allows a second of slack on each side. The start time has no fraction, so it is allowed
        // one more second below.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        run.start({"-n"});
        QVERIFY(reachedEventLoop(run));
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);

        const QByteArray log = run.log();
        QVERIFY(!log.contains("earlier run"));
        const QList<QByteArray> logLines = lines(log);
        QVERIFY(!logLines.isEmpty());
        const QRegularExpressionMatch banner =
            QRegularExpression(bannerPattern).match(QString::fromUtf8(logLines.first()));
        QVERIFY2(banner.hasMatch(), logLines.first().constData());
        const QDateTime written =
            QDateTime::fromString(banner.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        const QDateTime started = QDateTime::fromString(banner.captured(2), Qt::ISODate);
        QVERIFY(written >= before && written <= after);
        QVERIFY(started >= before.addSecs(-1) && started <= after);

        // A normal start needs no second attempt at the root folder: the log made it first.
        QVERIFY(!log.contains("attempting to make root folder..."));
        QVERIFY(!run.standardError().contains("attempting to make root folder..."));
        // Every message also reached the toolkit's own output.
        QVERIFY(run.standardError().contains("=== Brindlemoor 2.4.2 log started"));
        run.terminate();
    }

    void logThatCannotBeOpened()
    {
        IsolatedProcess run;
        QVERIFY(QDir().mkpath(run.logPath())); // a folder where the log file would be
        run.start({"-n"});
        // The launcher must still reach its event loop with the log unusable, and its messages
        // still reach standard error.
        QVERIFY2(reachedEventLoop(run), run.standardError().constData());
        QVERIFY(run.standardError().contains("=== Brindlemoor 2.4.2 log started"));
        // The folder is left in place and not replaced by a log file.
        QVERIFY(QFileInfo(run.logPath()).isDir());
        run.terminate();
    }

    void rootFolderThatCannotBeMade()
    {
        IsolatedProcess run;
        // The data location is a plain file, so no root folder can be made under it.
        QVERIFY(QDir(run.dataHome()).removeRecursively());
        QFile blocker(run.dataHome());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        run.start({"-n"});
        // The attempt comes after the global objects exist, so after their cache folder.
        QTRY_VERIFY2_WITH_TIMEOUT(run.standardError().contains("attempting to make root folder...") ||
                                      !run.isRunning(),
                                  run.standardError().constData(), TestLimits::kHungMs);
        // Failing to make the root folder must not stop start-up.
        QVERIFY2(reachedEventLoop(run), run.standardError().constData());
        const QByteArray errors = run.standardError();
        QVERIFY(errors.contains("=== Brindlemoor 2.4.2 log started"));
        QVERIFY(errors.contains("attempting to make root folder..."));
        // The blocking file is left as it was.
        QVERIFY(QFileInfo(run.dataHome()).isFile());
        run.terminate();
    }
};

BRINDLEMOOR_TEST_MAIN(LauncherTest)
#include "test_launcher.moc"
