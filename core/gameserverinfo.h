#pragma once

#include <QDate>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUrl>

// One game server as the service's server list describes it.
class GameServerInfo
{
public:
    GameServerInfo();
    explicit GameServerInfo(QJsonObject& element);

    QString id;
    QString name; // the server key
    QString gameEndpoint;
    QDate date;
    bool online = false;
    QUrl neutralIcon;
    QUrl hoverIcon;
    QUrl clickedIcon;
    QUrl disabledIcon;
    QUrl manifestUrl;
    int population = 0;
};

Q_DECLARE_METATYPE(GameServerInfo)
