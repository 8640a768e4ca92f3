#include "isolatedprocess.h"
#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

namespace {

const QString bannerPattern =
    QStringLiteral("^\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\\] \\[INFO\\] "
                   "=== Brindlemoor 2\\.4\\.2 log started (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d) ===$");

QList<QByteArray> lines(const QByteArray& text)
{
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
    while (!QFileInfo(cacheFolder(run)).isDir()) {
        if (!run.isRunning() || timer.hasExpired(20000))
            return false;
        QTest::qWait(20);
    }
    QTest::qWait(300);
    return run.isRunning();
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

        QTest::newRow("--help") << QStringList{"--help"} << QByteArray("Unknown option 'help'.");
        QTest::newRow("-h") << QStringList{"-h"} << QByteArray("Unknown option 'h'.");
        QTest::newRow("--version") << QStringList{"--version"} << QByteArray("Unknown option 'version'.");
        QTest::newRow("-v") << QStringList{"-v"} << QByteArray("Unknown option 'v'.");
        QTest::newRow("-x -y") << QStringList{"-x", "-y"} << QByteArray("Unknown options: x, y.");
        QTest::newRow("-nx compacted") << QStringList{"-nx"} << QByteArray("Unknown option 'x'.");
        QTest::newRow("--no-update=1")
            << QStringList{"--no-update=1"} << QByteArray("Unexpected value after '--no-update'.");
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
        QVERIFY2(reachedEventLoop(run), run.standardError().constData());
        QVERIFY(!run.standardError().contains("Unknown option"));
        QVERIFY(!run.standardError().contains("Unexpected value"));
        run.terminate();
    }

    void logStartsWithBanner()
    {
        IsolatedProcess run;
        QVERIFY(QDir().mkpath(run.rootFolder()));
        {
            QFile old(run.logPath());
            QVERIFY(old.open(QIODevice::WriteOnly));
            for (int i = 0; i < 200; ++i)
                old.write("[2020-01-01 00:00:00.000] [DEBUG] line of an earlier run\n");
        }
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
        QVERIFY2(reachedEventLoop(run), run.standardError().constData());
        QVERIFY(run.standardError().contains("=== Brindlemoor 2.4.2 log started"));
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
        QVERIFY2(reachedEventLoop(run), run.standardError().constData());
        const QByteArray errors = run.standardError();
        QVERIFY(errors.contains("=== Brindlemoor 2.4.2 log started"));
        QVERIFY(errors.contains("attempting to make root folder..."));
        QVERIFY(QFileInfo(run.dataHome()).isFile());
        run.terminate();
    }
};

BRINDLEMOOR_TEST_MAIN(LauncherTest)
#include "test_launcher.moc"
