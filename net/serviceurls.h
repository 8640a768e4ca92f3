#pragma once

#include <QString>
#include <QUrl>

// The service's hosts and every URL built on them. Hosts are settings read once from the environment
// (BRINDLEMOOR_API_HOST, BRINDLEMOOR_CONTENT_HOST, BRINDLEMOOR_RAW_HOST, BRINDLEMOOR_RAW_ACCOUNT); every
// value filled into a path is percent-encoded as one path segment.
namespace ServiceUrls {

QString apiHost();
QString contentHost();
QString rawHost();
QString rawAccount();

// One path segment: "/", "?", "#", "%" and every other reserved character encoded.
QString encodeSegment(const QString& value);
// A relative path encoded segment by segment, its "/" separators kept.
QString encodePath(const QString& relativePath);

QUrl launcherVersion();
QUrl launcherLogin();
QUrl webToken();
QUrl serverList();
QUrl currentRelease(const QString& serverKey);
QUrl population(const QString& serverKey);
QUrl launcherBundle(const QString& version);
// Game files of manifests below schema version 2: endpoint type "moorcdn" and every other type.
QUrl contentFile(const QString& serverKey, const QString& target);
QUrl rawFile(const QString& serverKey, const QString& target);

// Adds the roots of BRINDLEMOOR_CA_CERTS to the process's default TLS configuration; certificate checks stay
// on. Safe to call more than once.
void installTrustedRoots();

} // namespace ServiceUrls
