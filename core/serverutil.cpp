/*
 * Gives fixed per-server facts by key: a display name, qualities, languages and graphics backends,
 * with a default for each key not listed.
 */
#include "serverutil.h"

namespace ServerUtil {

QString getDisplayName(const QString& key)
{
    if (key == QLatin1String("plumtart"))
        return QStringLiteral("Plum Tart");
    if (key == QLatin1String("wumbletransfer"))
        return QStringLiteral("Wumble Transfer");
    // An empty key has nothing to capitalise and stays empty.
    QString name = key;
    if (!name.isEmpty())
        name[0] = name.at(0).toUpper();
    return name;
}

QStringList availableQualities(const QString& key)
{
    if (key == QLatin1String("fizzwick"))
        return {QStringLiteral("low"), QStringLiteral("high")};
    // Every other key offers "low" only.
    return {QStringLiteral("low")};
}

QStringList availableLanguages(const QString& key)
{
    // English comes first for every server; each listed key adds one more language.
    QStringList languages{QStringLiteral("english")};
    if (key == QLatin1String("plumtart"))
        languages << QStringLiteral("german");
    else if (key == QLatin1String("hailpuff"))
        languages << QStringLiteral("french");
    else if (key == QLatin1String("fizzwick"))
        languages << QStringLiteral("japanese");
    return languages;
}

QStringList availableGraphicsBackends(const QString&)
{
    // The key is not used: every server gets both backends.
    return {QStringLiteral("metal"), QStringLiteral("opengl")};
}

} // namespace ServerUtil
