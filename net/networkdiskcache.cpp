/*
 * Each stored answer past its expiry date, or with none, reads as must-revalidate before the
 * toolkit uses it; fresh answers pass through unchanged.
 */
#include "networkdiskcache.h"

#include <QDateTime>

NetworkDiskCache::NetworkDiskCache(QObject* parent)
    : QNetworkDiskCache(parent)
{}

QNetworkCacheMetaData NetworkDiskCache::metaData(const QUrl& url)
{
    QNetworkCacheMetaData data = QNetworkDiskCache::metaData(url);
    if (!data.isValid())
        return data;
    const QDateTime expires = data.expirationDate();
    // An answer with no expiration date fails isValid and is treated as stale.
    if (expires.isValid() && expires > QDateTime::currentDateTimeUtc())
        return data;
    // The toolkit reads the first Cache-Control header only.
    QNetworkCacheMetaData::RawHeaderList headers = data.rawHeaders();
    headers.prepend(qMakePair(QByteArray("Cache-Control"), QByteArray("must-revalidate")));
    data.setRawHeaders(headers);
    return data;
}
