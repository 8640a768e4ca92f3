/*
 * Fills a GameServerInfo from one JSON object of the server list. Members that are missing or of
 * another type fall back to empty strings, empty URLs, a population of 0 and offline. online is
 * true only for a status of exactly "UP".
 */
#include "gameserverinfo.h"

#include <QJsonValue>

namespace {

QUrl urlMember(const QJsonObject& element, QLatin1String name)
{
    // TolerantMode corrects common mistakes in the text instead of failing.
    return QUrl(element.value(name).toString(), QUrl::TolerantMode);
}

} // namespace

GameServerInfo::GameServerInfo() = default;

GameServerInfo::GameServerInfo(QJsonObject& element)
    : id(element.value(QLatin1String("id")).toString())
    , name(element.value(QLatin1String("name")).toString())
    , gameEndpoint(element.value(QLatin1String("gameEndpoint")).toString())
    , online(element.value(QLatin1String("status")).toString() == QLatin1String("UP"))
    , neutralIcon(urlMember(element, QLatin1String("neutralIcon")))
    , hoverIcon(urlMember(element, QLatin1String("hoverIcon")))
    , clickedIcon(urlMember(element, QLatin1String("clickedIcon")))
    , disabledIcon(urlMember(element, QLatin1String("disabledIcon")))
    , population(element.value(QLatin1String("population")).toInt(0))
{
    // Only the year and month count: "2023-07-14T10:00:00Z" and "2023-07" are both July 2023.
    const QString released = element.value(QLatin1String("date")).toString();
    // A value shorter than seven characters leaves the date null.
    if (released.size() >= 7)
        date = QDate::fromString(released.left(7), QStringLiteral("yyyy-MM"));

    QString manifest = element.value(QLatin1String("manifestUrl")).toString();
    // "manifestLink" is read only when "manifestUrl" is absent or empty.
    if (manifest.isEmpty())
        manifest = element.value(QLatin1String("manifestLink")).toString();
    manifestUrl = QUrl(manifest, QUrl::TolerantMode);
}
