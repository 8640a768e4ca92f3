#pragma once

#include <QNetworkDiskCache>

// The shared manager's disk cache. The toolkit answers a 5xx status with a stored answer for the URL, as if
// the request had succeeded, unless that answer says "must-revalidate" (and it may even splice the error's
// body onto it). An error must reach the workers as an error, so every stored answer that is no longer
// fresh reads as "must-revalidate"; fresh answers are still served without asking the network.
class NetworkDiskCache : public QNetworkDiskCache
{
    Q_OBJECT

public:
    explicit NetworkDiskCache(QObject* parent = nullptr);

    QNetworkCacheMetaData metaData(const QUrl& url) override;
};
