#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>

// The failed reply of a request that is never sent (a URL whose scheme is not allowed): it finishes once
// control returns to the event loop with a protocol error, as a reply the network refused would.
class RefusedReply : public QNetworkReply
{
    Q_OBJECT

public:
    RefusedReply(const QNetworkRequest& request, const QString& reason, QObject* parent);

    void abort() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
};
