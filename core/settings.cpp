/*
 * Holds one JSON object in root, loaded from the file by read() and written back whole by save(),
 * both under one process-wide mutex. The constructor reads at once, and a missing file is created
 * from the empty root. serverSettings() and setServerSettings() read and replace one entry of
 * "servers" in memory only, so a save() must follow for a change to reach the file.
 */
#include "settings.h"

#include <QDebug>
#include <QMutexLocker>
#include <QSaveFile>

Settings::Settings(QObject* parent, const QString& path)
    : QObject(parent)
    , file(path)
{
    read();
}

Settings::~Settings() = default;

QRecursiveMutex* Settings::fileMutex()
{
    // Recursive because read() still holds it when it calls save() for a missing file.
    static QRecursiveMutex mutex;
    return &mutex;
}

void Settings::read()
{
    QMutexLocker lock(fileMutex());
    if (!file.exists()) {
        // The first run writes the empty root, so that the file exists from then on.
        save();
        return;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Failed to open settings for reading";
        return;
    }
    QByteArray bytes = file.readAll();
    file.close();
    // Everything from the first NUL byte on is dropped before parsing.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    // The round trip through QString replaces invalid UTF-8 sequences with replacement characters,
    // so the parser sees valid UTF-8.
    document = QJsonDocument::fromJson(QString::fromUtf8(bytes).toUtf8());
    // On unparsable content root keeps its previous value, which is empty right after
    // construction.
    if (document.isNull())
        return;
    root = document.object();
}

void Settings::save()
{
    QMutexLocker lock(fileMutex());
    qDebug() << "Saving settings...";
    // QSaveFile writes a temporary file that commit() renames over the target, so a failed save
    // leaves the old file whole.
    QSaveFile out(file.fileName());
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qDebug() << "Failed to save settings to file";
        return;
    }
    // The vault's box must not reach the log, which outlives the vault's own file mode.
    if (!ownerOnly)
        qDebug() << root;
    out.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (ownerOnly)
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // QSaveFile::commit() renames the file even when flushing its last buffered bytes failed (a full disk),
    // so the flush is checked here.
    if (!out.flush())
        out.cancelWriting();
    if (!out.commit())
        qDebug() << "Failed to save settings to file";
}

QJsonObject Settings::serverSettings(const QString& key) const
{
    return root.value(QLatin1String("servers")).toObject().value(key).toObject();
}

void Settings::setServerSettings(const QString& key, const QJsonObject& values)
{
    // QJsonObject is a value, so the changed copy has to be inserted back into root.
    QJsonObject servers = root.value(QLatin1String("servers")).toObject();
    servers.insert(key, values);
    root.insert(QLatin1String("servers"), servers);
}
