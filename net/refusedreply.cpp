/*
 * Builds a reply that already carries its error and finishes it from the event loop, so callers
 * that connect after receiving it still get errorOccurred and finished.
 */
#include "refusedreply.h"

#include <QMetaObject>

RefusedReply::RefusedReply(const QNetworkRequest& request, const QString& reason, QObject* parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(QIODevice::ReadOnly);
    setError(QNetworkReply::ProtocolUnknownError, reason);
    QMetaObject::invokeMethod(
        this,
        [this] {
            setFinished(true);
            emit errorOccurred(error());
            emit finished();
        },
        Qt::QueuedConnection);
}

void RefusedReply::abort() {}

qint64 RefusedReply::readData(char*, qint64)
{
    // There is never a body to read.
    return -1;
}
