#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstddef>

// JSON fixtures written with single quotes for readability: "{'a':'b'}"_json is {"a":"b"}.
inline QByteArray operator""_json(const char* text, std::size_t size)
{
    QByteArray json(text, int(size));
    json.replace('\'', '"');
    return json;
}

namespace Fixtures {

// The whole file, or empty when it cannot be read.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the file's content; false when that fails.
inline bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace Fixtures
