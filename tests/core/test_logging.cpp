/*
 * Tests the logging setup by running this same executable again as a child process for each case,
 * each with its own root folder, and then inspecting the log file and standard error the child
 * left. main picks the role: when BRINDLEMOOR_LOG_CHILD is set it runs runChild in that mode and
 * exits, otherwise it runs the LoggingTest slots. Each slot builds an IsolatedProcess, starts it
 * through runMode, waits for it, and compares log lines after withoutTimes strips the timestamp
 * prefix. The cases cover level words and line layout, non-ASCII text under the C locale, two
 * threads writing at once, file modes of the log next to the credential box, and a fatal message.
 */
#include "credentials.h"
#include "fixtures.h"
#include "isolatedprocess.h"
#include "logging.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <memory>

// The log is process-wide state: each case runs this executable again as a child with its own root
// folder, selected by BRINDLEMOOR_LOG_CHILD, and looks at what it left.
namespace {

// Number of lines each child thread writes. threadsWriteWholeLines expects exactly twice this many
// after the banner, and the counter in each line is zero-padded to four digits, so this must stay
// below 10000.
const int threadLines = 3000;
// A run of 120 'x' characters appended to every thread line, so a line mixed with text from the
// other thread cannot match the whole-line pattern.
const QByteArray padding(120, 'x');

// The child's side of a case: it produces the output the mode needs and returns the child's exit
// code. An unknown mode returns 3, so any slot comparing the exit code with 0 fails.
int runChild(const QByteArray& mode)
{
    // Logging has to be initialised before the first message so that every message below reaches
    // its handler.
    Logging::init();
    if (mode == "levels") {
        qDebug() << "debug line";
        qInfo() << "info line";
        qWarning() << "warn line";
        qCritical() << "critical line";
        qDebug() << QStringLiteral("quoted") << 42;
        qDebug().noquote() << "first\nsecond";
        qDebug().noquote() << QString::fromUtf8("äöü 密码");
        // A message type the toolkit does not define, handed straight to the installed handler.
        const QtMessageHandler current = qInstallMessageHandler(nullptr);
        // Installing nullptr returned the active handler and removed it, so the handler is put
        // straight back before it is called directly.
        qInstallMessageHandler(current);
        // 42 is not one of QtMsgType's values. The levels test expects the handler to write such a
        // message with the level word "[?]".
        current(QtMsgType(42), QMessageLogContext(), QStringLiteral("odd type"));
        Logging::shutdown();
        // This is issued after shutdown, so the test expects it on standard error but not in the
        // log file, whose expected lines end with "[?] odd type".
        qDebug() << "after shutdown";
        return 0;
    }
    if (mode == "threads") {
        auto writer = [](char name) {
            for (int i = 0; i < threadLines; ++i)
                qDebug().noquote()
                    << QStringLiteral("thread %1 %2").arg(QLatin1Char(name)).arg(i, 4, 10, QLatin1Char('0'))
                    << padding;
        };
        // unique_ptr deletes each QThread object only after both threads have been waited on
        // below.
        std::unique_ptr<QThread> a(QThread::create(writer, 'A'));
        std::unique_ptr<QThread> b(QThread::create(writer, 'B'));
        a->start();
        b->start();
        // Both threads are joined before shutdown, so all 2 * threadLines messages are issued
        // while logging is still active.
        a->wait();
        b->wait();
        Logging::shutdown();
        return 0;
    }
    if (mode == "vault") {
        {
            Credentials vault(nullptr);
            vault.store(QStringLiteral("alice"), QStringLiteral("hunter2"));
            Settings settings(nullptr, StorageUtil::getSettingsPath());
            // The test later expects this value in the log as QJsonObject({"marker":"kept"}), and
            // in settings.json.
            settings.root.insert(QStringLiteral("marker"), QStringLiteral("kept"));
            settings.save();
        }
        Logging::shutdown();
        return 0;
    }
    if (mode == "fatal") {
        qDebug() << "before fatal";
        // qFatal aborts the process, so this mode never reaches the return below and the parent
        // sees a crash.
        qFatal("fatal line %d", 7);
    }
    return 3;
}

// What follows the "[yyyy-MM-dd hh:mm:ss.zzz] " prefix of each line that has one.
QStringList withoutTimes(const QByteArray& log)
{
    // The pattern is static, so it is compiled only once. Because it is anchored at the line
    // start, timestamp-like text later in a line is kept.
    static const QRegularExpression prefix(
        QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "));
    QStringList result;
    // A line with no prefix is kept as it is. For example, "[ts] [DEBUG] first\nsecond" gives
    // "[DEBUG] first" and "second". A log ending in '\n' leaves one empty last entry, which is
    // dropped below.
    for (const QString& line : QString::fromUtf8(log).split(QLatin1Char('\n'))) {
        QString rest = line;
        rest.remove(prefix);
        result << rest;
    }
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

} // namespace

class LoggingTest : public QObject
{
    Q_OBJECT

    static void runMode(IsolatedProcess& run, const char* mode)
    {
        // The mode is passed through the environment because main reads it before QCoreApplication
        // or the test runner exist.
        run.environment().insert(QStringLiteral("BRINDLEMOOR_LOG_CHILD"), QLatin1String(mode));
        run.start();
        // A timeout fails the test but only leaves runMode. The calling slot keeps running, and
        // its own checks then fail too.
        QVERIFY(run.waitForFinished(TestLimits::kHungMs));
    }

private slots:
    void levelWordsAndLineFormat()
    {
        IsolatedProcess run(QCoreApplication::applicationFilePath());
        runMode(run, "levels");
        QCOMPARE(run.exitCode(), 0);

        QStringList lines = withoutTimes(run.log());
        QVERIFY(!lines.isEmpty());
        // The first line is the start banner. Only its beginning is compared.
        QVERIFY(lines.takeFirst().startsWith(QLatin1String("[INFO] === Brindlemoor 2.4.2 log started ")));
        // The expected lines show the rules. qCritical is written as ERROR. A QString is quoted
        // and separated from 42 by a space. The text after an embedded newline goes on an
        // unprefixed line. The unknown type is written as [?]. Nothing is written after shutdown.
        QCOMPARE(lines, (QStringList{"[DEBUG] debug line", "[INFO] info line", "[WARN] warn line",
                                     "[ERROR] critical line", "[DEBUG] \"quoted\" 42", "[DEBUG] first",
                                     "second", QString::fromUtf8("[DEBUG] äöü 密码"), "[?] odd type"}));
        // Everything, the message after shut-down included, still reached the toolkit's own output.
        const QByteArray errors = run.standardError();
        for (const char* text : {"debug line", "warn line", "critical line", "odd type", "after shutdown"})
            QVERIFY2(errors.contains(text), text);
    }

    void nonAsciiUnderCLocale()
    {
        IsolatedProcess run(QCoreApplication::applicationFilePath());
        // Setting both variables to C gives the child an ASCII-only locale. The log must still
        // hold the UTF-8 bytes of the non-ASCII text.
        run.environment().insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        run.environment().insert(QStringLiteral("LANG"), QStringLiteral("C"));
        runMode(run, "levels");
        QVERIFY(run.log().contains(QString::fromUtf8("[DEBUG] äöü 密码\n").toUtf8()));
    }

    void threadsWriteWholeLines()
    {
        IsolatedProcess run(QCoreApplication::applicationFilePath());
        runMode(run, "threads");
        QCOMPARE(run.exitCode(), 0);

        QStringList lines = withoutTimes(run.log());
        QVERIFY(!lines.isEmpty());
        lines.removeFirst(); // the banner
        // 6000 lines are expected: none lost and none merged.
        QCOMPARE(lines.size(), 2 * threadLines);
        // The pattern only matches one complete line: level, thread letter, four digits and the
        // full padding up to the line end.
        const QRegularExpression whole(
            QStringLiteral("^\\[DEBUG\\] thread ([AB]) (\\d{4}) %1$").arg(QLatin1String(padding)));
        // Next expected counter per thread, index 0 for A and 1 for B. The two threads may
        // interleave, but each thread's own lines must appear in order, from 0000 up.
        int next[2] = {0, 0};
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = whole.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            int& expected = next[match.captured(1) == QLatin1String("B") ? 1 : 0];
            QCOMPARE(match.captured(2).toInt(), expected);
            ++expected;
        }
        QCOMPARE(next[0], threadLines);
        QCOMPARE(next[1], threadLines);
    }

    // The vault's key is the machine id, which every account can read: its box must reach neither the log
    // nor another account. An earlier log left readable by all stands in for one of an older launcher.
    void secondAccountCannotReadTheVaultThroughTheLog()
    {
        IsolatedProcess run(QCoreApplication::applicationFilePath());
        QVERIFY(QDir().mkpath(run.rootFolder()));
        // The log file gets a marker line and read permission for others before the child runs.
        // Afterwards the marker must be gone.
        QVERIFY(Fixtures::writeFile(run.logPath(), "earlier run\n"));
        QVERIFY(QFile::setPermissions(run.logPath(), QFile::permissions(run.logPath()) | QFile::ReadOther));
        // Every folder on the way is open to others, so only the files' own modes decide.
        QVERIFY(QFile::setPermissions(run.home(),
                                      QFile::permissions(run.home()) | QFile::ReadOther | QFile::ExeOther));
        runMode(run, "vault");
        QCOMPARE(run.exitCode(), 0);

        // cred.json holds the encrypted box as JSON with credentials, tag and iv strings. None of
        // these three values may appear in the log.
        const QJsonObject box =
            QJsonDocument::fromJson(Fixtures::readFile(run.rootFolder() + QStringLiteral("cred.json")))
                .object();
        const QByteArray ciphertext = box.value(QLatin1String("credentials")).toString().toLatin1();
        // A non-empty ciphertext is required first, because an empty value would trivially be
        // found by log.contains.
        QVERIFY(!ciphertext.isEmpty());
        const QByteArray log = run.log();
        for (const char* key : {"credentials", "tag", "iv"}) {
            const QByteArray value = box.value(QLatin1String(key)).toString().toLatin1();
            QVERIFY2(!log.contains(value), key);
        }
        QVERIFY(!log.contains("earlier run"));
        // The settings file's content is still logged.
        QVERIFY(log.contains(R"(QJsonObject({"marker":"kept"}))"));

        // Runs cat through setpriv as user nobody, group nogroup, with no extra groups. It returns
        // the file's content on success and an empty array when cat exits non-zero. If cat hangs
        // or crashes, it returns a marker text, so that case cannot pass as an empty result.
        auto readAsNobody = [](const QString& path) {
            QProcess cat;
            cat.start(QStringLiteral("setpriv"),
                      {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                       QStringLiteral("--clear-groups"), QStringLiteral("cat"), path});
            if (!cat.waitForFinished(TestLimits::kHungMs) || cat.exitStatus() != QProcess::NormalExit)
                return QByteArray("cat did not finish");
            return cat.exitCode() == 0 ? cat.readAllStandardOutput() : QByteArray();
        };
        // The same account reads the settings file, so the folders let it through.
        QVERIFY(readAsNobody(run.rootFolder() + QStringLiteral("settings.json")).contains("kept"));
        // Both files must stay unreadable to the other account although every folder is open. cat
        // fails on them, and that gives an empty result.
        QCOMPARE(readAsNobody(run.logPath()), QByteArray());
        QCOMPARE(readAsNobody(run.rootFolder() + QStringLiteral("cred.json")), QByteArray());
    }

    void fatalMessageIsWrittenFirst()
    {
        IsolatedProcess run(QCoreApplication::applicationFilePath());
        runMode(run, "fatal");
        // qFatal ends the child abnormally, and QProcess reports this as CrashExit.
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);
        const QStringList lines = withoutTimes(run.log());
        QVERIFY(lines.size() >= 3);
        // The debug line is second-last and the fatal line is last. This shows the fatal message
        // reached the log before the process died.
        QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("[DEBUG] before fatal"));
        QCOMPARE(lines.last(), QStringLiteral("[FATAL] fatal line 7"));
    }
};

int main(int argc, char** argv)
{
    // The child mode is checked before TestEnv::prepare and QCoreApplication. A child therefore
    // runs only runChild, with the environment its parent gave it.
    const QByteArray mode = qgetenv("BRINDLEMOOR_LOG_CHILD");
    if (!mode.isEmpty())
        return runChild(mode);
    TestEnv::prepare();
    QCoreApplication app(argc, argv);
    LoggingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_logging.moc"
