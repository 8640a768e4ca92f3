#pragma once

#include <QString>
#include <QStringList>

// Collects every message of the process, from any thread, while it exists; messages still reach the
// handler that was installed before it.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    QStringList linesStartingWith(const QString& prefix) const;
    bool contains(const QString& text) const;
    // Every line, for failure messages.
    QString text() const;
    void clear();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};
