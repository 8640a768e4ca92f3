/*
 * Tests how ServiceUrls reads host, account and CA-file settings from the environment and builds
 * service URLs. main picks one of three roles for this same executable from an environment
 * variable. In the parent role, runChild launches a child with a cleaned environment and collects
 * its name=value output lines and its standard error. The test slots then compare those against
 * their data tables. A child either prints the derived hosts, or installs trusted roots, fetches
 * one URL over TLS and prints the outcome. The URL-building cases run directly in the parent
 * process.
 */
#include "httpsservice.h"
#include "serviceurls.h"
#include "testenv.h"
#include "testlimits.h"

#include <QEventLoop>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTextStream>
#include <QTimer>
#include <QtTest>

// The host settings are read once per process, so each case runs this executable again as a child with
// the environment of the case; BRINDLEMOOR_TEST_CHILD names what the child does.
namespace {

// runChild sets this variable, and main reads it to choose the child role; without it, main runs
// the tests.
const char* const CHILD_MODE = "BRINDLEMOOR_TEST_CHILD";
// fetch requests this address; trustedRoots fills it with the test service's /tls route.
const char* const CHILD_URL = "BRINDLEMOOR_TEST_URL";

// Each setting is written as one name=value line. runChild splits on the first '=', so a value may
// itself contain '='.
int printHosts(int argc, char** argv)
{
    // main returns into this function before creating any application object, so each child role
    // builds its own.
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    out << "api=" << ServiceUrls::apiHost() << '\n'
        << "content=" << ServiceUrls::contentHost() << '\n'
        << "raw=" << ServiceUrls::rawHost() << '\n'
        << "account=" << ServiceUrls::rawAccount() << '\n'
        << "rawFile="
        << ServiceUrls::rawFile(QStringLiteral("plumtart"), QStringLiteral("a.bin"))
               .toString(QUrl::FullyEncoded)
        << '\n';
    return 0;
}

int fetch(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The roots are installed before the manager exists, so the request below runs under the
    // resulting default configuration.
    ServiceUrls::installTrustedRoots();
    QTextStream out(stdout);
    // roots counts the default configuration after installation, and system counts the platform's
    // own roots. When the service's CA is given, trustedRoots expects roots to equal system + 1.
    out << "roots=" << QSslConfiguration::defaultConfiguration().caCertificates().size() << '\n'
        << "system=" << QSslConfiguration::systemCaCertificates().size() << '\n';
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(qEnvironmentVariable(CHILD_URL))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Bounds the wait. If the reply hangs, the loop quits at the limit and finished prints 0,
    // which the parent's check on finished catches.
    QTimer::singleShot(TestLimits::kHungMs, &loop, &QEventLoop::quit);
    loop.exec();
    // The error is printed as its enum key, such as NoError or SslHandshakeFailedError, and the
    // data table compares it as text.
    const QMetaEnum errors = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    out << "finished=" << (reply->isFinished() ? 1 : 0) << '\n'
        << "error=" << errors.valueToKey(reply->error()) << '\n'
        << "body=" << reply->readAll() << '\n';
    return 0;
}

// The parsed output of one child: its name=value pairs and all of its standard error. When it
// timed out, values stays empty and errors holds a fixed note instead.
struct ChildResult
{
    QMap<QString, QString> values;
    QString errors;
};

ChildResult runChild(const QByteArray& mode, const QMap<QString, QString>& settings)
{
    // Every inherited BRINDLEMOOR_ variable is dropped first, so only the case's own settings
    // reach the child. An unset row therefore really tests the default.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& key : environment.keys()) {
        if (key.startsWith(QLatin1String("BRINDLEMOOR_")))
            environment.remove(key);
    }
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        environment.insert(it.key(), it.value());
    // The mode is inserted after the settings, so no setting can override it.
    environment.insert(QString::fromLatin1(CHILD_MODE), QString::fromLatin1(mode));

    QProcess child;
    child.setProcessEnvironment(environment);
    // Runs this same executable with no arguments; the mode variable makes main take the child
    // branch.
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    ChildResult result;
    // A child still running after the limit is killed and waited for, so no process outlives the
    // case. The comparisons on its values then fail against an empty map.
    if (!child.waitForFinished(TestLimits::kHungMs)) {
        child.kill();
        child.waitForFinished();
        result.errors = QStringLiteral("child did not finish");
        return result;
    }
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // eq > 0 skips lines without '=' and lines that start with it, such as the empty piece
        // after the final newline. For example, "api=h.example:443" gives key api and value
        // h.example:443.
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            result.values.insert(line.left(eq), line.mid(eq + 1));
    }
    // Standard error carries the "Ignoring malformed", "Cannot read" and "No certificate in"
    // warnings the cases look for.
    result.errors = QString::fromUtf8(child.readAllStandardError());
    return result;
}

} // namespace

class HostSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row sets one variable, names the printed field to check, and gives the expected value.
    // warned says whether standard error must mention that variable.
    void hostSettings_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value"); // a null string leaves the variable unset
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("warned");

        const QString api = QStringLiteral("BRINDLEMOOR_API_HOST");
        const QString apiDefault = QStringLiteral("api.brindlemoor.example");
        const QString field = QStringLiteral("api");
        // An unset variable and an empty one both fall back to the default without any warning.
        QTest::newRow("unset") << api << QString() << field << apiDefault << false;
        QTest::newRow("empty") << api << QStringLiteral("") << field << apiDefault << false;
        QTest::newRow("name") << api << QStringLiteral("api.wumbles.example") << field
                              << QStringLiteral("api.wumbles.example") << false;
        QTest::newRow("name and port") << api << QStringLiteral("my-host.example:443") << field
                                       << QStringLiteral("my-host.example:443") << false;
        QTest::newRow("single label")
            << api << QStringLiteral("localhost") << field << QStringLiteral("localhost") << false;
        QTest::newRow("IPv4 and port")
            << api << QStringLiteral("127.0.0.1:8443") << field << QStringLiteral("127.0.0.1:8443") << false;
        // 65535 is the highest accepted port. The malformed list checks 0 and 65536, just outside
        // each end.
        QTest::newRow("highest port") << api << QStringLiteral("h.example:65535") << field
                                      << QStringLiteral("h.example:65535") << false;

        // Every value here must fall back to the API default with a warning. They cover paths,
        // user info, spaces, out-of-range, empty, named or signed ports, schemes, bad IPv4, empty
        // or hyphen-edged labels, bracketed IPv6, query and fragment marks, underscores and two
        // colons.
        const QStringList malformed{
            QStringLiteral("evil.example/path"),
            QStringLiteral("user@evil.example"),
            QStringLiteral("evil .example"),
            QStringLiteral("h.example:0"),
            QStringLiteral("h.example:65536"),
            QStringLiteral("h.example:"),
            QStringLiteral("h.example:http"),
            QStringLiteral("h.example:+443"),
            QStringLiteral("https://h.example"),
            QStringLiteral("999.1.1.1"),
            QStringLiteral("1.2.3"),
            QStringLiteral("a..example"),
            QStringLiteral("-a.example"),
            QStringLiteral("a-.example"),
            QStringLiteral(".example"),
            QStringLiteral("[::1]:443"),
            QStringLiteral("h.example?x"),
            QStringLiteral("h.example#x"),
            QStringLiteral("h_x.example"),
            QStringLiteral("h.example:1:2"),
        };
        for (const QString& value : malformed)
            QTest::newRow(qPrintable(value)) << api << value << field << apiDefault << true;

        // The other three variables each get one accepted and one rejected row, showing that each
        // is validated on its own.
        QTest::newRow("content host")
            << QStringLiteral("BRINDLEMOOR_CONTENT_HOST") << QStringLiteral("c.example:9")
            << QStringLiteral("content") << QStringLiteral("c.example:9") << false;
        QTest::newRow("malformed content host")
            << QStringLiteral("BRINDLEMOOR_CONTENT_HOST") << QStringLiteral("c.example/x")
            << QStringLiteral("content") << QStringLiteral("content.brindlemoor.example") << true;
        QTest::newRow("raw host") << QStringLiteral("BRINDLEMOOR_RAW_HOST") << QStringLiteral("raw.example")
                                  << QStringLiteral("raw") << QStringLiteral("raw.example") << false;
        QTest::newRow("malformed raw host")
            << QStringLiteral("BRINDLEMOOR_RAW_HOST") << QStringLiteral("raw example")
            << QStringLiteral("raw") << QStringLiteral("raw.githubusercontent.com") << true;
        QTest::newRow("raw account") << QStringLiteral("BRINDLEMOOR_RAW_ACCOUNT") << QStringLiteral("wumbles")
                                     << QStringLiteral("account") << QStringLiteral("wumbles") << false;
        // An account of ".." would make the raw path step up a folder, so it falls back to the
        // default account with a warning.
        QTest::newRow("raw account as a parent folder")
            << QStringLiteral("BRINDLEMOOR_RAW_ACCOUNT") << QStringLiteral("..") << QStringLiteral("account")
            << QStringLiteral("brindlemoor") << true;
    }

    void hostSettings()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        QFETCH(bool, warned);

        QMap<QString, QString> settings;
        // A null value leaves the variable out entirely; an empty one is set to an empty string.
        if (!value.isNull())
            settings.insert(variable, value);
        const ChildResult result = runChild("hosts", settings);
        QCOMPARE(result.values.value(field), expected);
        // The warning is matched on its prefix plus the variable's name, so a warning about some
        // other variable does not count.
        QCOMPARE(result.errors.contains(QStringLiteral("Ignoring malformed ") + variable), warned);
        // Whatever the setting, rawFile must still be an https URL.
        const QString rawFile = result.values.value(QStringLiteral("rawFile"));
        QVERIFY2(rawFile.startsWith(QStringLiteral("https://")), qPrintable(rawFile));
    }

    void rawFileUsesAccountFolder()
    {
        // Combines a host with a port and an account with a space. The host keeps its port, and
        // the space is percent-encoded in the account folder, as the expected URL below shows.
        const ChildResult result =
            runChild("hosts", {{QStringLiteral("BRINDLEMOOR_RAW_HOST"), QStringLiteral("raw.example:8443")},
                               {QStringLiteral("BRINDLEMOOR_RAW_ACCOUNT"), QStringLiteral("moor folk")}});
        QCOMPARE(result.values.value(QStringLiteral("rawFile")),
                 QStringLiteral("https://raw.example:8443/moor%20folk/plumtart/master/a.bin"));
    }

    void urls_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QByteArray>("pathAndQuery");

        QTest::newRow("launcher version")
            << ServiceUrls::launcherVersion() << QByteArray("/api/Launcher/Version");
        QTest::newRow("login") << ServiceUrls::launcherLogin() << QByteArray("/api/Launcher/Login");
        QTest::newRow("token") << ServiceUrls::webToken() << QByteArray("/api/web/token");
        QTest::newRow("server list") << ServiceUrls::serverList() << QByteArray("/api/v2/launcher/games");
        QTest::newRow("current release") << ServiceUrls::currentRelease(QStringLiteral("plumtart"))
                                         << QByteArray("/api/v2/client/plumtart/current");
        // A slash, question mark and hash in a key are percent-encoded inside its single segment.
        // They therefore add no path level and start no query or fragment, which urls also checks
        // through hasQuery and hasFragment.
        QTest::newRow("current release, key with a slash, query and fragment")
            << ServiceUrls::currentRelease(QStringLiteral("a/b?c#d"))
            << QByteArray("/api/v2/client/a%2Fb%3Fc%23d/current");
        QTest::newRow("population, key with a space and percent")
            << ServiceUrls::population(QStringLiteral("plum tart%")) << QByteArray("/api/pop/plum%20tart%25");
        // The non-ASCII letter is encoded as its two UTF-8 bytes.
        QTest::newRow("population, non-ASCII key")
            << ServiceUrls::population(QStringLiteral("mo\u00f6r")) << QByteArray("/api/pop/mo%C3%B6r");
        QTest::newRow("launcher bundle") << ServiceUrls::launcherBundle(QStringLiteral("2.4.3"))
                                         << QByteArray("/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip");
        QTest::newRow("launcher bundle, version with a slash")
            << ServiceUrls::launcherBundle(QStringLiteral("../2"))
            << QByteArray("/binaries/launcher/mac/..%2F2/Brindlemoor.app.zip");
        // The first argument stays one segment, with its slash encoded. The target keeps its
        // slashes, and each of its segments is encoded separately.
        QTest::newRow("content file, target segment by segment")
            << ServiceUrls::contentFile(QStringLiteral("plum/tart"), QStringLiteral("data/a b/c?#.bin"))
            << QByteArray("/plum%2Ftart/data/a%20b/c%3F%23.bin");
        QTest::newRow("raw file") << ServiceUrls::rawFile(QStringLiteral("plumtart"),
                                                          QStringLiteral("Game.app/x y"))
                                  << QByteArray("/brindlemoor/plumtart/master/Game.app/x%20y");
    }

    void urls()
    {
        QFETCH(QUrl, url);
        QFETCH(QByteArray, pathAndQuery);
        QVERIFY(url.isValid());
        // Comparing the full encoded form against the test service's base plus the expected path
        // checks the scheme, host, port and encoding all at once.
        QCOMPARE(url.toEncoded(), TestService::instance().url(QString()).toEncoded() + pathAndQuery);
        QVERIFY(!url.hasQuery());
        QVERIFY(!url.hasFragment());
    }

    // Such a value would otherwise be resolved away by the toolkit and reach another endpoint.
    void dotSegmentValuesGiveNoUrl_data()
    {
        QTest::addColumn<QUrl>("url");
        // Both "." and ".." are passed to every builder, and dotSegmentValuesGiveNoUrl requires
        // each result to be invalid.
        for (const QString& value : {QStringLiteral("."), QStringLiteral("..")}) {
            QTest::addRow("current release %s", qPrintable(value)) << ServiceUrls::currentRelease(value);
            QTest::addRow("population %s", qPrintable(value)) << ServiceUrls::population(value);
            QTest::addRow("launcher bundle %s", qPrintable(value)) << ServiceUrls::launcherBundle(value);
            QTest::addRow("content file %s", qPrintable(value))
                << ServiceUrls::contentFile(value, QStringLiteral("a"));
            QTest::addRow("raw file %s", qPrintable(value))
                << ServiceUrls::rawFile(value, QStringLiteral("a"));
        }
    }

    void dotSegmentValuesGiveNoUrl()
    {
        QFETCH(QUrl, url);
        QVERIFY2(!url.isValid(), url.toEncoded().constData());
    }

    void trustedRoots_data()
    {
        QTest::addColumn<QString>("caFile"); // a null string leaves BRINDLEMOOR_CA_CERTS unset
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("warning");

        // The handshake with the test service fails unless the service's own CA is supplied. Among
        // the failing rows, the unreadable path and the file without a certificate must also warn.
        QTest::newRow("no extra roots")
            << QString() << QStringLiteral("SslHandshakeFailedError") << QString();
        QTest::newRow("another CA") << HttpsService::otherCaCertificatePath()
                                    << QStringLiteral("SslHandshakeFailedError") << QString();
        QTest::newRow("missing file")
            << TestEnv::home() + QStringLiteral("/no-such.pem") << QStringLiteral("SslHandshakeFailedError")
            << QStringLiteral("Cannot read");
        // The executable itself serves as a readable file that holds no certificate.
        QTest::newRow("not a certificate")
            << QCoreApplication::applicationFilePath() << QStringLiteral("SslHandshakeFailedError")
            << QStringLiteral("No certificate in");
        QTest::newRow("the service's CA")
            << HttpsService::caCertificatePath() << QStringLiteral("NoError") << QString();
    }

    void trustedRoots()
    {
        QFETCH(QString, caFile);
        QFETCH(QString, error);
        QFETCH(QString, warning);

        HttpsService& service = TestService::instance();
        service.route("GET", "/tls", Route::text("trusted"));
        QMap<QString, QString> settings{
            {QString::fromLatin1(CHILD_URL), service.url(QStringLiteral("/tls")).toString()}};
        if (!caFile.isNull())
            settings.insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), caFile);
        const ChildResult result = runChild("fetch", settings);

        // finished=1 shows the reply ended before the child's time limit rather than being cut
        // off.
        QCOMPARE(result.values.value(QStringLiteral("finished")), QStringLiteral("1"));
        QCOMPARE(result.values.value(QStringLiteral("error")), error);
        // The body "trusted" is expected only on success; after a failed handshake it is empty.
        QCOMPARE(result.values.value(QStringLiteral("body")),
                 error == QLatin1String("NoError") ? QStringLiteral("trusted") : QString());
        if (!warning.isEmpty())
            QVERIFY2(result.errors.contains(warning), qPrintable(result.errors));
        if (error == QLatin1String("NoError")) {
            // The system's roots stay trusted beside the added one.
            const int system = result.values.value(QStringLiteral("system")).toInt();
            QCOMPARE(result.values.value(QStringLiteral("roots")).toInt(), system + 1);
        }
    }
};

// The role is chosen before any test setup. A child returns straight from its mode function, so
// TestEnv::prepare, the test service and the QApplication only come into being in the parent.
int main(int argc, char** argv)
{
    const QByteArray mode = qgetenv(CHILD_MODE);
    if (mode == "hosts")
        return printHosts(argc, argv);
    if (mode == "fetch")
        return fetch(argc, argv);
    TestEnv::prepare();
    TestService::instance();
    QApplication app(argc, argv);
    HostSettingsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_hostsettings.moc"
