/*
 * Fetches the server list once and keeps one Patcher per server, at the same index as its entry.
 * It then walks the servers one at a time with a single ServerWorker, getting icons and then the
 * manifest, and moves a cursor forward. Update checks run on a second ServerWorker, one at a time,
 * and first ask the current-release endpoint for a manifest URL. Patch runs start on the patcher
 * of an index. When a run succeeds with a version, that version and the sorted list of its files
 * are saved to the settings file. The walk and an update check share the server list and the
 * patchers but keep separate workers and indices.
 */
#include "serverlistworker.h"

#include "serverworker.h"
#include "serviceurls.h"
#include "settings.h"
#include "storageutil.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutexLocker>
#include <algorithm>

ServerListWorker::ServerListWorker(QObject* parent)
    : AbstractNetWorker(parent)
{}

ServerListWorker::~ServerListWorker()
{
    // The patchers were created without a parent, so the worker deletes them; a QPointer that is
    // already null means that patcher is gone, and it is skipped.
    for (const QPointer<Patcher>& patcher : qAsConst(patchers)) {
        if (patcher)
            patcher->deleteLater();
    }
    patchers.clear();
}

QPointer<Patcher> ServerListWorker::getPatcher(int index)
{
    // Out-of-range indices give a null pointer, including every index before the list arrives.
    if (index < 0 || index >= patchers.size())
        return QPointer<Patcher>();
    return patchers.at(index);
}

void ServerListWorker::fetchServers()
{
    static const QUrl SERVER_LIST_ENDPOINT_URL = ServiceUrls::serverList();
    // The list is built once: the GUI thread reads the patchers without a lock.
    if (!servers.isEmpty()) {
        qDebug() << "server list already received; not fetching it again";
        return;
    }
    get(
        SERVER_LIST_ENDPOINT_URL, [this](QSharedPointer<QNetworkReply> reply) { onResponse(reply); }, true);
}

void ServerListWorker::onResponse(QSharedPointer<QNetworkReply> reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        emit fetchFailed(failureText(reply.data()));
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (document.isNull()) {
        emit fetchFailed(QStringLiteral("Bad server list"));
        return;
    }
    // A reply that arrives after an earlier one filled the list is dropped, so servers and
    // patchers are appended only once.
    if (!servers.isEmpty())
        return;
    // A document whose top level is not an array gives an empty list here; the walk then ends at
    // once and no widget is created.
    const QJsonArray list = document.array();
    for (const QJsonValue& value : list) {
        QJsonObject object = value.toObject();
        qDebug() << "Gameserver:" << object;
        servers.append(GameServerInfo(object));
        // Each patcher is numbered by its server's position, so patchers.at(i) matches
        // servers.at(i).
        patchers.append(QPointer<Patcher>(new Patcher(servers.last().name, servers.size() - 1, nullptr)));
    }
    cursor = 0;
    doServerFetch();
}

void ServerListWorker::doServerFetch()
{
    // The walk ends once the cursor passes the last server; each later step moves it forward by
    // one.
    if (cursor >= servers.size())
        return;
    // Usually called from a signal of the previous worker, which must outlive it.
    if (walkWorker)
        walkWorker->deleteLater();
    walkWorker = new ServerWorker(this, servers.at(cursor));
    connect(walkWorker, &ServerWorker::gotIcons, this, &ServerListWorker::onIcons);
    walkWorker->fetchIcons();
}

void ServerListWorker::onIcons(QVector<QPixmap*> icons)
{
    // Signals from a worker that has already been replaced, or that arrive after the walk ended,
    // are ignored.
    if (sender() != walkWorker || cursor >= servers.size())
        return;
    const GameServerInfo& server = servers.at(cursor);
    qDebug() << "Got icons for gameserver:" << server.name;
    const bool installed = StorageUtil::isGameserverInstalled(server.name);
    // The widget is created before the manifest is known; enableServer for this index comes later,
    // from onManifest.
    emit createWidget(icons, cursor, installed, server);
    // The manifest and failure signals are connected only after the icons arrive, so from here
    // either onManifest or onWalkFailed moves the walk to the next server.
    connect(walkWorker, &ServerWorker::gotManifest, this, &ServerListWorker::onManifest);
    connect(walkWorker, &ServerWorker::fetchError, this, &ServerListWorker::onWalkFailed);
    walkWorker->fetchManifest();
}

void ServerListWorker::onManifest(QJsonDocument manifest)
{
    if (sender() != walkWorker)
        return;
    qDebug() << "onManifest:" << cursor << "," << patchers.size();
    // Without a patcher the cursor does not move, so the walk stops at this server.
    if (cursor >= patchers.size() || !patchers.at(cursor)) {
        qDebug() << "Tried to access invalid patcher.";
        return;
    }
    Patcher* patcher = patchers.at(cursor);
    // The patcher's texture quality is refreshed from the settings file before it checks the
    // manifest.
    applyTextureQuality(patcher);
    patcher->checkManifest(manifest.object());
    // An update check enabled the server before this answer came and a patch has started since: the answer
    // would enable the window's list and button in the middle of that patch.
    if (!patcher->isPatching())
        emit enableServer(cursor, patcher->supported, !patcher->queue.isEmpty());
    // The walk moves on only after this answer, so it has one manifest request in flight at a
    // time.
    ++cursor;
    doServerFetch();
}

void ServerListWorker::onWalkFailed()
{
    if (sender() != walkWorker)
        return;
    // A failed manifest fetch skips the server: its widget exists but gets no enableServer from
    // the walk.
    ++cursor;
    doServerFetch();
}

void ServerListWorker::applyTextureQuality(Patcher* patcher)
{
    // The settings file is read again on each call, so a quality changed since the last check is
    // picked up; a missing or non-string value gives "low".
    const Settings settings(nullptr, StorageUtil::getSettingsPath());
    patcher->textureQuality = settings.serverSettings(patcher->name)
                                  .value(QStringLiteral("textureQuality"))
                                  .toString(QStringLiteral("low"));
}

void ServerListWorker::checkForUpdates(int gameserver_index)
{
    // Requests that arrive while a check runs are dropped, not queued, so a later call is needed.
    if (updateCheckBusy) {
        qDebug() << "update check already in progress; skipping request for" << gameserver_index;
        return;
    }
    if (gameserver_index < 0 || gameserver_index >= servers.size()) {
        qDebug() << "update check for unknown server index" << gameserver_index << "dropped";
        return;
    }
    // onCheckManifest and onCheckFailed clear this flag on each of their exits.
    updateCheckBusy = true;
    checkIndex = gameserver_index;
    get(
        ServiceUrls::currentRelease(servers.at(checkIndex).name),
        [this](QSharedPointer<QNetworkReply> reply) { onCurrentRelease(reply); }, true);
}

void ServerListWorker::onCurrentRelease(QSharedPointer<QNetworkReply> reply)
{
    // A failed lookup does not end the check: the manifest is still fetched from the URL already
    // stored for the server.
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "current-release check failed:" << reply->errorString()
                 << "-- falling back to pinned manifest URL";
    } else {
        // Unparseable JSON and a missing key both give an empty string here, which keeps the
        // stored URL.
        const QString manifestUrl = QJsonDocument::fromJson(reply->readAll())
                                        .object()
                                        .value(QStringLiteral("manifestUrl"))
                                        .toString();
        // A non-empty answer replaces the stored URL for good, so the walk and later checks of
        // this server use it too.
        if (!manifestUrl.isEmpty())
            servers[checkIndex].manifestUrl = QUrl(manifestUrl);
        else
            qDebug() << "current-release response had no manifestUrl; using pinned URL";
    }
    fetchAndCheckManifest();
}

void ServerListWorker::fetchAndCheckManifest()
{
    // deleteLater defers the deletion to the event loop, so a worker that is still inside one of
    // its own signals is not destroyed under itself.
    if (checkWorker)
        checkWorker->deleteLater();
    // A worker separate from the walk's lets a check run while the walk is still going.
    checkWorker = new ServerWorker(this, servers.at(checkIndex));
    connect(checkWorker, &ServerWorker::gotManifest, this, &ServerListWorker::onCheckManifest);
    connect(checkWorker, &ServerWorker::fetchError, this, &ServerListWorker::onCheckFailed);
    checkWorker->fetchManifest();
}

void ServerListWorker::onCheckManifest(QJsonDocument manifest)
{
    if (sender() != checkWorker)
        return;
    qDebug() << "checking patcher at index: " << checkIndex;
    // value() gives a null pointer for an index outside the list.
    Patcher* patcher = patchers.value(checkIndex);
    if (!patcher) {
        qDebug() << "Tried to access invalid patcher.";
        updateCheckBusy = false;
        return;
    }
    applyTextureQuality(patcher);
    patcher->checkManifest(manifest.object());
    // The patcher kept the results that the run started from; the answer would enable the window's list and
    // button in the middle of the patch.
    if (patcher->isPatching()) {
        updateCheckBusy = false;
        return;
    }
    qDebug() << "sending out enableServer";
    emit enableServer(checkIndex, patcher->supported, !patcher->queue.isEmpty());
    updateCheckBusy = false;
}

void ServerListWorker::onCheckFailed()
{
    if (sender() != checkWorker)
        return;
    qDebug() << "update check: manifest fetch failed for index" << checkIndex;
    updateCheckBusy = false;
}

void ServerListWorker::patch(int gameserver_index)
{
    qDebug() << "got patch:" << gameserver_index;
    Patcher* patcher = getPatcher(gameserver_index);
    if (!patcher) {
        // The window waits for an end signal whatever it asked for.
        qDebug() << "no patcher for server index" << gameserver_index;
        emit patchError(0);
        return;
    }

    // installedFiles holds, for each server name, the sorted targets of the last successful run;
    // they become the patcher's previous files.
    const Settings settings(nullptr, StorageUtil::getSettingsPath());
    const QJsonArray installed =
        settings.root.value(QStringLiteral("installedFiles")).toObject().value(patcher->name).toArray();
    QSet<QString> previous;
    for (const QJsonValue& value : installed)
        previous.insert(value.toString());
    patcher->previousFiles = previous;

    // UniqueConnection stops a repeated patch() from connecting the slots twice; both are
    // disconnected again when the run ends.
    connect(patcher, &Patcher::patchDone, this, &ServerListWorker::onPatchDone, Qt::UniqueConnection);
    connect(patcher, &Patcher::patchError, this, &ServerListWorker::onPatchFailed, Qt::UniqueConnection);
    patcher->patch();
}

void ServerListWorker::onPatchDone(int gameserver_index)
{
    // The patcher is taken from the sender when the signal came from one, otherwise found by the
    // index the signal carries.
    Patcher* patcher = qobject_cast<Patcher*>(sender());
    if (!patcher)
        patcher = getPatcher(gameserver_index);
    if (!patcher)
        return;
    disconnect(patcher, &Patcher::patchDone, this, &ServerListWorker::onPatchDone);
    disconnect(patcher, &Patcher::patchError, this, &ServerListWorker::onPatchFailed);

    // A run without a version leaves the saved versions and files as they were, but still reports
    // success.
    if (!patcher->version.isEmpty()) {
        // The lock is held across the read, the change and the save, so no other holder of the
        // same mutex can write in between.
        QMutexLocker lock(Settings::fileMutex());
        Settings settings(nullptr, StorageUtil::getSettingsPath());
        QJsonObject versions = settings.root.value(QStringLiteral("installedVersions")).toObject();
        versions.insert(patcher->name, patcher->version);
        QStringList targets = patcher->manifestFiles.values();
        // Sorting gives the saved list a stable order, whatever order values() yields.
        std::sort(targets.begin(), targets.end());
        QJsonObject files = settings.root.value(QStringLiteral("installedFiles")).toObject();
        files.insert(patcher->name, QJsonArray::fromStringList(targets));
        settings.root.insert(QStringLiteral("installedVersions"), versions);
        settings.root.insert(QStringLiteral("installedFiles"), files);
        settings.save();
    }
    qDebug() << "emitting patch done.";
    emit patchDone();
}

void ServerListWorker::onPatchFailed(int gameserver_index, int errorCode)
{
    Patcher* patcher = qobject_cast<Patcher*>(sender());
    if (!patcher)
        patcher = getPatcher(gameserver_index);
    if (patcher) {
        disconnect(patcher, &Patcher::patchDone, this, &ServerListWorker::onPatchDone);
        disconnect(patcher, &Patcher::patchError, this, &ServerListWorker::onPatchFailed);
    }
    // The error code is passed on unchanged; the window receives it even when no patcher is found.
    emit patchError(errorCode);
}
