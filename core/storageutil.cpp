#include "storageutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QXmlStreamReader>

namespace {

// A single plain path segment: what a server key must be to name a folder, and a bundle's executable
// name to name a file of its "Contents/MacOS".
bool isSingleSegment(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// CFBundleExecutable from an XML property list; a binary list is not XML and yields nothing.
QString executableFromPlist(const QString& plistPath)
{
    QFile plist(plistPath);
    if (!plist.open(QIODevice::ReadOnly))
        return QString();
    QXmlStreamReader reader(&plist);
    bool afterExecutableKey = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("key")) {
            afterExecutableKey = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement) ==
                                 QLatin1String("CFBundleExecutable");
        } else if (reader.name() == QLatin1String("string") && afterExecutableKey) {
            const QString name = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            // Text cut short by an XML error names nothing, and a name that is a path would reach outside
            // the bundle (the game start makes its target executable and runs it).
            if (reader.hasError() || !isSingleSegment(name))
                return QString();
            return name;
        }
    }
    return QString();
}

} // namespace

namespace StorageUtil {

QString getRootFolder()
{
    // A function-local static is initialised once, safely against concurrent first calls.
    static const QString root =
        QStringLiteral("%1/Brindlemoor/")
            .arg(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    return root;
}

QString getServerFolder(const QString& key)
{
    if (!isSingleSegment(key))
        return QString();
    return QStringLiteral("%1/%2/").arg(getRootFolder(), key);
}

QString getSettingsPath()
{
    return getRootFolder() + QStringLiteral("settings.json");
}

QString getCredentialsPath()
{
    return getRootFolder() + QStringLiteral("cred.json");
}

QPair<QString, QString> resolveLaunchTarget(const QString& key)
{
    const QString serverFolder = getServerFolder(key);
    if (serverFolder.isEmpty())
        return {};
    const QStringList bundles =
        QDir(serverFolder)
            .entryList({QStringLiteral("*.app")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    if (bundles.isEmpty())
        return {};
    const QString bundle = serverFolder + bundles.first();

    QString name = executableFromPlist(bundle + QStringLiteral("/Contents/Info.plist"));
    if (name.isEmpty()) {
        const QStringList files = QDir(bundle + QStringLiteral("/Contents/MacOS"))
                                      .entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QString& file : files) {
            if (!file.endsWith(QLatin1String(".dylib"))) {
                name = file;
                break;
            }
        }
        if (name.isEmpty())
            return {};
    }

    const QString executable = bundle + QStringLiteral("/Contents/MacOS/") + name;
    const QString data = serverFolder + QStringLiteral("data");
    return {executable, QFileInfo(data).isDir() ? data : serverFolder};
}

bool isGameserverInstalled(const QString& key)
{
    const QString executable = resolveLaunchTarget(key).first;
    return !executable.isEmpty() && QFileInfo::exists(executable);
}

} // namespace StorageUtil
