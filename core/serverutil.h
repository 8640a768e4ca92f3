#pragma once

#include <QString>
#include <QStringList>

// Facts about the game servers that the service does not send.
namespace ServerUtil {

QString getDisplayName(const QString& key);
QStringList availableQualities(const QString& key);
QStringList availableLanguages(const QString& key);
QStringList availableGraphicsBackends(const QString& key);

} // namespace ServerUtil
