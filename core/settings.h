#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

// One JSON object kept in a file. Every change is a transaction: lock fileMutex(), read(), change root,
// save(), unlock; save() replaces the file whole.
class Settings : public QObject
{
    Q_OBJECT

public:
    Settings(QObject* parent, const QString& path);
    ~Settings() override;

    void read();
    void save();

    QJsonObject serverSettings(const QString& key) const;
    void setServerSettings(const QString& key, const QJsonObject& values);

    static QRecursiveMutex* fileMutex();

protected:
    QFile file;

public:
    QJsonObject root;

protected:
    QJsonDocument document;
    // Saves make the file readable by its owner only and keep its content out of the log (the vault).
    bool ownerOnly = false;
};
