#include "fixtures.h"
#include "isolatedprocess.h"
#include "testenv.h"
#include "testlimits.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// The child that reports what it can read runs this test program with this argument.
const char* const kReportChild = "--report-what-it-reads";
// The child that starts a detached program, which writes its process id to the file named next, and waits.
const char* const kDetachingChild = "--start-detached-and-wait";
const char* const kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
const QString kSuppressions = QStringLiteral("suppressions=");

QString contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                          : QStringLiteral("(unreadable)");
}

QString suppressionsIn(const QString& options)
{
    for (const QString& option : options.split(QLatin1Char(':'))) {
        if (option.startsWith(kSuppressions))
            return option.mid(kSuppressions.size());
    }
    return QString();
}

// The child: its account, and what it reads of its own program and of the files its environment names.
int reportWhatItReads()
{
    QJsonObject report{
        {QStringLiteral("euid"), int(::geteuid())},
        // By its path: the link in /proc opens whatever folder the program lies in.
        {QStringLiteral("program"),
         QFile(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).open(QIODevice::ReadOnly)},
        {QStringLiteral("roots"), contentOf(qEnvironmentVariable("BRINDLEMOOR_CA_CERTS"))}};
    for (const char* variable : kSanitizerOptions)
        report.insert(QLatin1String(variable), contentOf(suppressionsIn(qEnvironmentVariable(variable))));
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

// A shell that writes its process id to `pidFile` and then waits: in a session of its own when detached.
QString waiter(const QString& pidFile, bool detached)
{
    const QString shell = QStringLiteral("sh -c 'echo $$ > %1; exec sleep 600'").arg(pidFile);
    return detached ? QStringLiteral("setsid ") + shell + QStringLiteral(" &")
                    : QStringLiteral("(") + shell + QStringLiteral(" &)");
}

qint64 pidIn(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

// Gone, or ended and not yet reaped.
bool ended(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

void killIfRunning(qint64 pid)
{
    if (pid > 0 && !ended(pid))
        ::kill(pid_t(pid), SIGKILL);
}

int startDetachedAndWait(int argc, char** argv)
{
    TestEnv::prepare();
    QCoreApplication app(argc, argv);
    QProcess::startDetached(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), waiter(QString::fromLocal8Bit(argv[2]), true)});
    return app.exec();
}

} // namespace

// The child helper other suites rely on to meet what an ordinary account meets.
class TestIsolatedProcess : public QObject
{
    Q_OBJECT

private slots:
    void ordinaryChildReadsWhatItNeedsFromAPrivateFolder();
    void whatTheChildStartedEndsWithIt();
    void whatATestStartedEndsWhenTheTestIsKilled();
};

// A checkout in a folder only its owner may enter (root's home): the child under another account still
// reads its program, the trusted roots and the sanitizers' suppressions, or a sanitized child would end
// before it starts.
void TestIsolatedProcess::ordinaryChildReadsWhatItNeedsFromAPrivateFolder()
{
    QTemporaryDir closed;
    QVERIFY(closed.isValid());
    QVERIFY(QFile::setPermissions(closed.path(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString program =
        closed.path() + QLatin1Char('/') + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    IsolatedProcess child(program);

    QJsonObject expected{{QStringLiteral("roots"), QStringLiteral("the trusted roots\n")}};
    const QString roots = closed.path() + QStringLiteral("/ca.pem");
    QVERIFY(Fixtures::writeFile(roots, "the trusted roots\n"));
    child.environment().insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), roots);
    // Whatever the sanitized run suppresses stays suppressed; the other options stay as they are.
    for (const char* variable : kSanitizerOptions) {
        const QString name = QLatin1String(variable);
        QStringList options = child.environment().value(name).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        QString content = QStringLiteral("# nothing suppressed\n");
        for (int i = options.size() - 1; i >= 0; --i) {
            if (options.at(i).startsWith(kSuppressions))
                content = contentOf(options.takeAt(i).mid(kSuppressions.size()));
        }
        const QString path = closed.path() + QLatin1Char('/') + name + QStringLiteral(".supp");
        QVERIFY(Fixtures::writeFile(path, content.toUtf8()));
        options.append(kSuppressions + path);
        child.environment().insert(name, options.join(QLatin1Char(':')));
        expected.insert(name, content);
    }

    QVERIFY(child.startAsOrdinaryUser({QLatin1String(kReportChild)}));
    QVERIFY(child.waitForFinished(TestLimits::kHungMs));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.standardError().constData());
    QJsonObject report = QJsonDocument::fromJson(child.standardOutput()).object();
    QVERIFY2(report.take(QStringLiteral("euid")).toInt(0) != 0, child.standardOutput().constData());
    QVERIFY(report.take(QStringLiteral("program")).toBool());
    QCOMPARE(QJsonDocument(report).toJson(QJsonDocument::Compact),
             QJsonDocument(expected).toJson(QJsonDocument::Compact));
}

// A program that left its own process group and one whose parent is gone both end with the object.
void TestIsolatedProcess::whatTheChildStartedEndsWithIt()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString own = dir.filePath(QStringLiteral("own-session")),
                  orphan = dir.filePath(QStringLiteral("orphan"));
    qint64 ownPid = 0, orphanPid = 0;
    const auto cleanUp = qScopeGuard([&] {
        killIfRunning(ownPid);
        killIfRunning(orphanPid);
    });
    {
        IsolatedProcess child(QStringLiteral("/bin/sh"));
        child.start({QStringLiteral("-c"), waiter(own, true) + QLatin1Char(' ') + waiter(orphan, false) +
                                               QStringLiteral("; exec sleep 600")});
        QTRY_VERIFY_WITH_TIMEOUT((ownPid = pidIn(own)) > 0 && (orphanPid = pidIn(orphan)) > 0,
                                 TestLimits::kHungMs);
        QVERIFY(!ended(ownPid) && !ended(orphanPid));
        QVERIFY(child.isRunning());
    }
    QVERIFY(ended(ownPid));
    QVERIFY(ended(orphanPid));
}

// A test killed for its time (the whole process tree at once, as CTest does) leaves nothing running that
// it started, detached ones included.
void TestIsolatedProcess::whatATestStartedEndsWhenTheTestIsKilled()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("detached"));
    qint64 detached = 0;
    const auto cleanUp = qScopeGuard([&] { killIfRunning(detached); });
    IsolatedProcess test(QCoreApplication::applicationFilePath());
    test.start({QLatin1String(kDetachingChild), pidFile});
    QTRY_VERIFY_WITH_TIMEOUT((detached = pidIn(pidFile)) > 0, TestLimits::kHungMs);
    QVERIFY(!ended(detached));
    QVERIFY(::kill(pid_t(test.processId()), SIGKILL) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(ended(detached), TestLimits::kHungMs);
}

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], kDetachingChild) == 0)
        return startDetachedAndWait(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], kReportChild) == 0) {
        QCoreApplication app(argc, argv);
        return reportWhatItReads();
    }
    TestEnv::prepare();
    QCoreApplication app(argc, argv);
    TestIsolatedProcess test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_isolatedprocess.moc"
