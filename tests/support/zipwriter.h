#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Writes zip archives (stored, no compression) with any entry names, Unix modes and symbolic links, so that
// tests can build both real bundles and hostile archives.
class ZipWriter
{
public:
    void addFile(const QByteArray& name, const QByteArray& content, quint32 mode = 0644);
    void addFolder(const QByteArray& name, quint32 mode = 0755);
    void addSymlink(const QByteArray& name, const QByteArray& target);
    // Everything below folder, named prefix + its path relative to folder in the bytes the file system gives,
    // whatever their encoding; links are stored as links.
    bool addTree(const QString& folder, const QByteArray& prefix);

    QByteArray archive() const;

private:
    struct Entry
    {
        QByteArray name;
        QByteArray content;
        quint32 unixMode = 0;
    };
    QVector<Entry> entries;
};
