#include "logging.h"

#include "storageutil.h"
#include "uniquefd.h"
#include "version.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>
#include <QtGlobal>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QFile g_logFile;
QTextStream g_logStream;
QMutex g_logMutex;
bool g_ready = false;
QtMessageHandler g_prevHandler = nullptr;

// Passwords and tokens may pass through the log, so only its owner may read it. The file is made anew with
// that mode: an account that opened an earlier log, or a file made with the default mode, never sees this
// run's lines.
bool openOwnerOnly(QFile& file)
{
    const QByteArray path = QFile::encodeName(file.fileName());
    ::unlink(path.constData());
    Platform::UniqueFd fd(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.isValid() && errno == EEXIST) {
        // The old log could not be removed (a read-only root folder): it is emptied and narrowed instead.
        fd.reset(::open(path.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (fd.isValid() && ::fchmod(fd.get(), 0600) != 0)
            fd.reset();
    }
    if (!fd.isValid() ||
        !file.open(fd.get(), QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle))
        return false;
    // The file closes it from now on.
    fd.release();
    return true;
}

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
    if (openOwnerOnly(g_logFile)) {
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
