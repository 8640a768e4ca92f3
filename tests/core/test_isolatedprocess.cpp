#include "fixtures.h"
#include "isolatedprocess.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <unistd.h>

namespace {

// The child that reports what it can read runs this test program with this argument.
const char* const kReportChild = "--report-what-it-reads";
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

} // namespace

// The child helper other suites rely on to meet what an ordinary account meets.
class TestIsolatedProcess : public QObject
{
    Q_OBJECT

private slots:
    void ordinaryChildReadsWhatItNeedsFromAPrivateFolder();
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
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.standardError().constData());
    QJsonObject report = QJsonDocument::fromJson(child.standardOutput()).object();
    QVERIFY2(report.take(QStringLiteral("euid")).toInt(0) != 0, child.standardOutput().constData());
    QVERIFY(report.take(QStringLiteral("program")).toBool());
    QCOMPARE(QJsonDocument(report).toJson(QJsonDocument::Compact),
             QJsonDocument(expected).toJson(QJsonDocument::Compact));
}

int main(int argc, char** argv)
{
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
