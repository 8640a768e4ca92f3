/*
 * Fetches one server's four icons in parallel, then its manifest, and reports each through a
 * signal. The state is 0 while icons load, 1 while the manifest loads, and -1 before either.
 */
#include "serverworker.h"

#include <QDebug>

namespace {

const int ICON_COUNT = 4;
const int MANIFEST_URL_INDEX = 4;

} // namespace

ServerWorker::ServerWorker(QObject* parent, const GameServerInfo& serverInfo)
    : AbstractNetWorker(parent)
    , serverInfo(serverInfo)
{
    // Besides being passed as the manifest callback, onResponse also receives the base class's
    // requestFinished signal.
    connect(this, &AbstractNetWorker::requestFinished, this, &ServerWorker::onResponse);
}

QUrl ServerWorker::urlAt(int index) const
{
    switch (index) {
    case 0:
        return serverInfo.neutralIcon;
    case 1:
        return serverInfo.hoverIcon;
    case 2:
        return serverInfo.clickedIcon;
    case 3:
        return serverInfo.disabledIcon;
    default:
        // Index 4, and any other index past the icons, gives the manifest URL.
        return serverInfo.manifestUrl;
    }
}

void ServerWorker::fetchIcons()
{
    state = 0;
    icons = QVector<QPixmap*>(ICON_COUNT, nullptr);
    // Counts down as replies come in, so gotIcons fires once, after the last reply.
    remaining = ICON_COUNT;
    for (int slot = 0; slot < ICON_COUNT; ++slot) {
        // The slot travels with its own request, so replies may finish in any order.
        get(
            urlAt(slot), [this, slot](QSharedPointer<QNetworkReply> reply) { onIconResponse(slot, reply); },
            false, Answer::Icon);
    }
}

void ServerWorker::onIconResponse(int slot, QSharedPointer<QNetworkReply> reply)
{
    // Only a running icon fetch has slots to fill.
    if (state != 0 || slot < 0 || slot >= icons.size())
        return;
    auto* pixmap = new QPixmap();
    // A failed fetch still fills its slot with an empty pixmap, so the count reaches zero and
    // gotIcons is emitted.
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "Icon fetch failed (slot" << slot << "):" << reply->error();
    } else {
        pixmap->loadFromData(reply->readAll(), "PNG");
    }
    icons[slot] = pixmap;
    if (--remaining == 0)
        emit gotIcons(icons);
}

void ServerWorker::fetchManifest()
{
    state = 1;
    urlIndex = MANIFEST_URL_INDEX;
    // Only the vector is cleared; the pixmaps belong to whoever received gotIcons.
    icons.clear();
    get(
        urlAt(urlIndex), [this](QSharedPointer<QNetworkReply> reply) { onResponse(reply); }, false,
        Answer::Manifest);
}

void ServerWorker::onResponse(QSharedPointer<QNetworkReply> reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "Unexpected error while fetching: " << reply->error();
        qDebug() << "Fetch state:" << state;
        emit fetchError();
        return;
    }
    // A successful reply outside the manifest state is ignored, while errors are reported in any
    // state.
    if (state != 1)
        return;
    emit gotManifest(QJsonDocument::fromJson(reply->readAll()));
}
