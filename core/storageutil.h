#pragma once

#include <QPair>
#include <QString>

// Where the launcher keeps its files, and where a server's game program is.
namespace StorageUtil {

QString getRootFolder();
QString getServerFolder(const QString& key);
QString getSettingsPath();
QString getCredentialsPath();
// Executable path and working folder; both empty when no game program is found.
QPair<QString, QString> resolveLaunchTarget(const QString& key);
bool isGameserverInstalled(const QString& key);

} // namespace StorageUtil
