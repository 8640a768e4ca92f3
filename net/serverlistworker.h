#pragma once

#include "abstractnetworker.h"
#include "gameserverinfo.h"
#include "patcher.h"

#include <QJsonDocument>
#include <QPixmap>
#include <QPointer>
#include <QSharedPointer>
#include <QVector>

class ServerWorker;

// Fetches the server list once, walks it server by server (icons, announcement, manifest check), runs update
// checks of single servers one at a time, starts patch runs and records what a successful run installed.
class ServerListWorker : public AbstractNetWorker
{
    Q_OBJECT

public:
    explicit ServerListWorker(QObject* parent);
    ~ServerListWorker() override;

    // Called from the GUI thread: the list of patchers is complete before the first createWidget and never
    // changes afterwards.
    QPointer<Patcher> getPatcher(int index);

signals:
    void fetchFailed(QString errorString);
    void createWidget(QVector<QPixmap*> icons, int gameserver_index, bool installed,
                      GameServerInfo const& serverInfo);
    void enableServer(int gameserver_index, bool gameserver_supported, bool updateAvailable);
    void patchDone();
    void patchError(int error);

public slots:
    void fetchServers();
    void patch(int gameserver_index);
    void checkForUpdates(int gameserver_index);

private slots:
    void onIcons(QVector<QPixmap*> icons);
    void onManifest(QJsonDocument manifest);
    void onPatchDone(int gameserver_index);
    void onPatchFailed(int gameserver_index, int errorCode);
    void onWalkFailed();
    void onCheckManifest(QJsonDocument manifest);
    void onCheckFailed();

private:
    void onResponse(QSharedPointer<QNetworkReply> reply);
    void onCurrentRelease(QSharedPointer<QNetworkReply> reply);
    void doServerFetch();
    void fetchAndCheckManifest();
    void applyTextureQuality(Patcher* patcher);

    QVector<GameServerInfo> servers;
    int checkIndex = 0;
    int cursor = 0;
    QPointer<ServerWorker> walkWorker;
    QPointer<ServerWorker> checkWorker;
    QVector<QPointer<Patcher>> patchers;
    bool updateCheckBusy = false;
};
