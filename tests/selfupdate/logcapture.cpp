/*
 * A static handler reaches the one live capture through a global pointer. It appends each message
 * under the mutex and then passes it to the handler that was active before.
 */
#include "logcapture.h"

#include <QMutexLocker>

namespace {

LogCapture* g_capture = nullptr;

} // namespace

LogCapture::LogCapture()
{
    // Only the most recently constructed capture receives messages.
    g_capture = this;
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    g_capture = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    LogCapture* capture = g_capture;
    if (!capture)
        return;
    {
        QMutexLocker lock(&capture->mutex);
        capture->captured.append(message);
    }
    if (capture->previous)
        capture->previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&mutex);
    return captured;
}

bool LogCapture::contains(const QString& line) const
{
    return lines().contains(line);
}

QString LogCapture::text() const
{
    return lines().join(QLatin1Char('\n'));
}
