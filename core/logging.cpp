#include "logging.h"

#include "storageutil.h"
#include "version.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>
#include <QtGlobal>

namespace {

QFile g_logFile;
QTextStream g_logStream;
QMutex g_logMutex;
bool g_ready = false;
QtMessageHandler g_prevHandler = nullptr;

const char* levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtWarningMsg:
        return "WARN";
    case QtCriticalMsg:
        return "ERROR";
    case QtFatalMsg:
        return "FATAL";
    case QtInfoMsg:
        return "INFO";
    }
    return "?";
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QtMessageHandler previous;
    {
        QMutexLocker lock(&g_logMutex);
        if (g_ready) {
            g_logStream << '['
                        << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                        << "] [" << levelWord(type) << "] " << message << '\n';
            g_logStream.flush();
        }
        previous = g_prevHandler;
    }
    // The toolkit's own output is not serialised by the log's lock.
    if (previous)
        previous(type, context, message);
}

} // namespace

namespace Logging {

void init()
{
    const QString root = StorageUtil::getRootFolder();
    QDir().mkpath(root);
    g_logFile.setFileName(root + QStringLiteral("launcher.log"));
    if (g_logFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        g_logStream.setDevice(&g_logFile);
        g_ready = true;
    }
    g_prevHandler = qInstallMessageHandler(handler);
    qInfo().noquote() << "=== Brindlemoor" << Launcher::version() << "log started"
                      << QDateTime::currentDateTime().toString(Qt::ISODate) << "===";
}

void shutdown()
{
    QMutexLocker lock(&g_logMutex);
    if (g_ready || g_prevHandler) {
        g_ready = false;
        g_logStream.flush();
        g_logFile.close();
        qInstallMessageHandler(g_prevHandler);
        g_prevHandler = nullptr;
    }
}

} // namespace Logging
