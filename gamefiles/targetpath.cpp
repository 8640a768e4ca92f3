/*
 * Checks and rewrites "/"-separated targets as text; nothing here touches the file system.
 */
#include "targetpath.h"

#include <QStringList>

namespace TargetPath {

bool staysInside(const QString& path)
{
    // Only whole segments count: "a..b/x" passes, "a/../x" does not.
    return !path.startsWith(QLatin1Char('/')) && !path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

QString clean(const QString& target)
{
    // Doubled, leading and trailing slashes and "." segments go: "./data//x.bin" becomes
    // "data/x.bin".
    QStringList segments = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    segments.removeAll(QStringLiteral("."));
    return segments.join(QLatin1Char('/'));
}

QString folderOf(const QString& target)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : target.left(slash);
}

bool isPlainName(const QString& segment)
{
    return !segment.contains(QChar(0));
}

bool isFileName(const QString& segment)
{
    return !segment.isEmpty() && segment != QLatin1String(".") && segment != QLatin1String("..") &&
           isPlainName(segment);
}

} // namespace TargetPath
