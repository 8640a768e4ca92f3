// The development service of the demo, started as the demo starts it: a launcher that trusts its CA reaches
// it again after the service went away and came back.
#include "fixtures.h"
#include "testenv.h"
#include "testlimits.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

const int kStartMs = TestLimits::kHungMs;

// One run of the service in the folder; ended with the object, also when a check failed.
class Service
{
public:
    Service(const QString& folder, quint16 port)
    {
        QFile::remove(folder + QStringLiteral("/service.env"));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(BRINDLEMOOR_DEVSERVICE_PATH),
                      {QStringLiteral("--folder"), folder, QStringLiteral("--port"), QString::number(port)});
        // It writes its env file once it listens.
        env = folder + QStringLiteral("/service.env");
        up = process.waitForStarted(kStartMs) &&
             QTest::qWaitFor([this] { return QFileInfo(env).size() > 0; }, kStartMs);
    }
    ~Service()
    {
        process.terminate();
        if (!process.waitForFinished(kStartMs)) {
            process.kill();
            process.waitForFinished(kStartMs);
        }
    }

    // A value of the env file ("export NAME=value").
    QString value(const QString& name) const
    {
        const QRegularExpression line(QStringLiteral("^export %1=(.*)$").arg(name),
                                      QRegularExpression::MultilineOption);
        return line.match(QString::fromUtf8(Fixtures::readFile(env))).captured(1).trimmed();
    }

    bool up = false;
    QString env;
    QProcess process;
};

// What the launcher's version request gets from the service, trusting only the CA in `caPem`; an empty
// string when the request fails.
QString versionFrom(const QString& hostPort, const QByteArray& caPem, QString* error)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("https://%1/api/Launcher/Version").arg(hostPort)));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromData(caPem));
    request.setSslConfiguration(tls);
    request.setTransferTimeout(kStartMs);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *error = reply->errorString();
    return reply->error() == QNetworkReply::NoError ? QString::fromUtf8(reply->readAll()) : QString();
}

} // namespace

class TestDevService : public QObject
{
    Q_OBJECT

private slots:
    void caKeptAcrossStarts();
};

void TestDevService::caKeptAcrossStarts()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QString hostPort;
    QByteArray ca;
    {
        Service first(folder.path(), 0);
        QVERIFY(first.up);
        hostPort = first.value(QStringLiteral("BRINDLEMOOR_API_HOST"));
        const QString caPath = first.value(QStringLiteral("BRINDLEMOOR_CA_CERTS"));
        QCOMPARE(QFileInfo(caPath).absolutePath(), QFileInfo(folder.path()).absoluteFilePath());
        ca = Fixtures::readFile(caPath);
        QVERIFY(ca.startsWith("-----BEGIN CERTIFICATE-----"));
        QString error;
        QCOMPARE(versionFrom(hostPort, ca, &error), QStringLiteral("2.4.2"));
    }
    // Its key stays beside it, for its owner only.
    const QFileInfo key(folder.filePath(QStringLiteral("test-ca-key.pem")));
    QVERIFY(key.exists());
    QCOMPARE(key.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
             QFile::Permissions());

    // Back on the same port: what trusted the first run trusts this one.
    const quint16 port = quint16(hostPort.section(QLatin1Char(':'), 1).toUInt());
    QVERIFY(port > 0);
    Service again(folder.path(), port);
    QVERIFY(again.up);
    QCOMPARE(again.value(QStringLiteral("BRINDLEMOOR_API_HOST")), hostPort);
    QCOMPARE(Fixtures::readFile(again.value(QStringLiteral("BRINDLEMOOR_CA_CERTS"))), ca);
    QString error;
    QCOMPARE(versionFrom(hostPort, ca, &error), QStringLiteral("2.4.2"));
    QVERIFY2(error.isEmpty() || error == QLatin1String("Unknown error"), qPrintable(error));

    // A folder of its own gets a CA of its own.
    QTemporaryDir other;
    Service elsewhere(other.path(), 0);
    QVERIFY(elsewhere.up);
    QVERIFY(Fixtures::readFile(elsewhere.value(QStringLiteral("BRINDLEMOOR_CA_CERTS"))) != ca);
    QCOMPARE(versionFrom(elsewhere.value(QStringLiteral("BRINDLEMOOR_API_HOST")), ca, &error), QString());
}

int main(int argc, char** argv)
{
    TestEnv::prepare();
    QCoreApplication app(argc, argv);
    TestDevService test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_devservice.moc"
