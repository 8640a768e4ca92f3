#pragma once

#include "abstractnetworker.h"
#include "gameserverinfo.h"

#include <QJsonDocument>
#include <QPixmap>
#include <QVector>

// Fetches one server's four icons and its patch manifest, on the network thread.
class ServerWorker : public AbstractNetWorker
{
    Q_OBJECT

public:
    ServerWorker(QObject* parent, const GameServerInfo& serverInfo);

    void onIconResponse(int slot, QSharedPointer<QNetworkReply> reply);

signals:
    void gotIcons(QVector<QPixmap*> icons);
    void gotManifest(QJsonDocument manifest);
    void fetchError();

public slots:
    void fetchIcons();
    void fetchManifest();
    void onResponse(QSharedPointer<QNetworkReply> reply);

private:
    QUrl urlAt(int index) const;

    GameServerInfo serverInfo;
    // Order neutral, hover, clicked, disabled; the pixmaps pass to whoever receives gotIcons.
    QVector<QPixmap*> icons;
    int state = -1;
    int urlIndex = 0;
    int remaining = 0;
};
