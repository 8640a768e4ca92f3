/*
 * Builds every service URL from hosts read once from the environment. Each host is checked and,
 * when malformed, replaced by its built-in default, and every value put into a path is
 * percent-encoded. It can also add extra root certificates from a PEM file to the default TLS
 * configuration.
 */
#include "serviceurls.h"

#include <QDebug>
#include <QFile>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QtGlobal>
#include <mutex>

namespace {

const char* const API_HOST_VARIABLE = "BRINDLEMOOR_API_HOST";
const char* const CONTENT_HOST_VARIABLE = "BRINDLEMOOR_CONTENT_HOST";
const char* const RAW_HOST_VARIABLE = "BRINDLEMOOR_RAW_HOST";
const char* const RAW_ACCOUNT_VARIABLE = "BRINDLEMOOR_RAW_ACCOUNT";
const char* const CA_CERTS_VARIABLE = "BRINDLEMOOR_CA_CERTS";

bool isDigits(const QString& text)
{
    // Only ASCII digits count, and an empty string is not a number.
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Dotted quad, each part 0-255 without leading zeros (which some resolvers read as octal).
bool isIpv4Literal(const QString& host)
{
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        // The length check comes first, so toInt never sees more than three digits.
        if (!isDigits(part) || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
            return false;
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

bool isHostName(const QString& host)
{
    // The limits are 253 characters in all and 63 per label.
    if (host.isEmpty() || host.size() > 253)
        return false;
    bool digitsAndDotsOnly = true;
    for (const QString& label : host.split(QLatin1Char('.'))) {
        // An empty label rules out "a..b", a leading dot and a trailing dot.
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) ||
            label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            const bool letter = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                                (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
            const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
            if (!letter && !digit && c != QLatin1Char('-'))
                return false;
            if (!digit)
                digitsAndDotsOnly = false;
        }
    }
    // Anything made of digits and dots alone is an address, and must be a well-formed one.
    return !digitsAndDotsOnly || isIpv4Literal(host);
}

bool isHostValue(const QString& value)
{
    const int colon = value.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return isHostName(value);
    // Only the first colon splits the value, so an address with several colons leaves colons in
    // the port and is rejected.
    const QString port = value.mid(colon + 1);
    // An empty port, as in "host:", fails the digit test; allowing five digits at most keeps toInt
    // in range for the 1–65535 check, which rejects port 0.
    if (!isDigits(port) || port.size() > 5)
        return false;
    const int number = port.toInt();
    return number >= 1 && number <= 65535 && isHostName(value.left(colon));
}

bool isAccountValue(const QString& value)
{
    // Any other non-empty account passes, since rawFile encodes it as one segment.
    return value != QLatin1String(".") && value != QLatin1String("..");
}

QString setting(const char* variable, const QString& fallback, bool (*isValid)(const QString&))
{
    const QString value = qEnvironmentVariable(variable);
    // An unset or empty variable gives the default without a warning.
    if (value.isEmpty())
        return fallback;
    if (isValid(value))
        return value;
    qWarning().nospace() << "Ignoring malformed " << variable << " " << value << "; using " << fallback;
    return fallback;
}

struct Hosts
{
    QString api;
    QString content;
    QString raw;
    QString rawAccount;
};

// Read once per process: every URL of a run goes to the same hosts.
const Hosts& hosts()
{
    // A function-local static is set up once, even when threads race to the first call, so later
    // changes to the environment have no effect.
    static const Hosts values{
        setting(API_HOST_VARIABLE, QStringLiteral("api.brindlemoor.example"), isHostValue),
        setting(CONTENT_HOST_VARIABLE, QStringLiteral("content.brindlemoor.example"), isHostValue),
        setting(RAW_HOST_VARIABLE, QStringLiteral("raw.githubusercontent.com"), isHostValue),
        setting(RAW_ACCOUNT_VARIABLE, QStringLiteral("brindlemoor"), isAccountValue),
    };
    return values;
}

// "." and ".." cannot stay one segment: the toolkit decodes "%2E" and resolves dot segments, so such a value
// would reach another path. It gives no URL, and its request fails.
bool isDotSegment(const QString& value)
{
    return value == QLatin1String(".") || value == QLatin1String("..");
}

// The path is already encoded; strict parsing keeps every escape as it is.
QUrl httpsUrl(const QString& host, const QString& encodedPath)
{
    return QUrl(QStringLiteral("https://") + host + encodedPath, QUrl::StrictMode);
}

} // namespace

namespace ServiceUrls {

QString apiHost()
{
    return hosts().api;
}

QString contentHost()
{
    return hosts().content;
}

QString rawHost()
{
    return hosts().raw;
}

QString rawAccount()
{
    return hosts().rawAccount;
}

QString encodeSegment(const QString& value)
{
    // toPercentEncoding with nothing excluded keeps only letters, digits, "-", ".", "_" and "~";
    // for example, "a b/c" becomes "a%20b%2Fc".
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString encodePath(const QString& relativePath)
{
    // Empty segments stay empty, so "a//b" keeps its double slash; "maps/a b.pak" becomes
    // "maps/a%20b.pak".
    QStringList segments = relativePath.split(QLatin1Char('/'));
    for (QString& segment : segments)
        segment = encodeSegment(segment);
    return segments.join(QLatin1Char('/'));
}

QUrl launcherVersion()
{
    return httpsUrl(apiHost(), QStringLiteral("/api/Launcher/Version"));
}

QUrl launcherLogin()
{
    return httpsUrl(apiHost(), QStringLiteral("/api/Launcher/Login"));
}

QUrl webToken()
{
    return httpsUrl(apiHost(), QStringLiteral("/api/web/token"));
}

QUrl serverList()
{
    return httpsUrl(apiHost(), QStringLiteral("/api/v2/launcher/games"));
}

QUrl currentRelease(const QString& serverKey)
{
    if (isDotSegment(serverKey))
        return QUrl();
    // For the key "north", the path is "/api/v2/client/north/current".
    return httpsUrl(apiHost(), QStringLiteral("/api/v2/client/%1/current").arg(encodeSegment(serverKey)));
}

QUrl population(const QString& serverKey)
{
    if (isDotSegment(serverKey))
        return QUrl();
    return httpsUrl(apiHost(), QStringLiteral("/api/pop/") + encodeSegment(serverKey));
}

QUrl launcherBundle(const QString& version)
{
    if (isDotSegment(version))
        return QUrl();
    return httpsUrl(
        contentHost(),
        QStringLiteral("/binaries/launcher/mac/%1/Brindlemoor.app.zip").arg(encodeSegment(version)));
}

QUrl contentFile(const QString& serverKey, const QString& target)
{
    if (isDotSegment(serverKey))
        return QUrl();
    return httpsUrl(contentHost(),
                    QStringLiteral("/%1/%2").arg(encodeSegment(serverKey), encodePath(target)));
}

QUrl rawFile(const QString& serverKey, const QString& target)
{
    if (isDotSegment(serverKey))
        return QUrl();
    // For the account "brindlemoor", the key "north" and the target "maps/a.pak", the path on the
    // raw host is "/brindlemoor/north/master/maps/a.pak".
    return httpsUrl(rawHost(),
                    QStringLiteral("/%1/%2/master/%3")
                        .arg(encodeSegment(rawAccount()), encodeSegment(serverKey), encodePath(target)));
}

void installTrustedRoots()
{
    static std::once_flag once;
    // After the first call has run, whatever its outcome, later and concurrent calls do nothing.
    std::call_once(once, [] {
        const QString path = qEnvironmentVariable(CA_CERTS_VARIABLE);
        // Without the variable, the default configuration is left untouched.
        if (path.isEmpty())
            return;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "Cannot read" << CA_CERTS_VARIABLE << path << ":" << file.errorString();
            return;
        }
        // Every PEM certificate in the file is taken; a file with none changes nothing.
        const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        if (extra.isEmpty()) {
            qWarning() << "No certificate in" << CA_CERTS_VARIABLE << path;
            return;
        }
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Setting the list turns off loading the system's roots on demand, so they are named here.
        QList<QSslCertificate> roots = config.caCertificates();
        if (roots.isEmpty())
            roots = QSslConfiguration::systemCaCertificates();
        // The extra roots are added after the existing ones, and none are removed.
        config.setCaCertificates(roots + extra);
        // Only connections that take the default configuration after this call see the new roots.
        QSslConfiguration::setDefaultConfiguration(config);
        qDebug() << "Trusted roots added from" << path << ":" << extra.size();
    });
}

} // namespace ServiceUrls
