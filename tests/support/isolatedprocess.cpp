#include "isolatedprocess.h"

#include <QDir>
#include <QFile>

IsolatedProcess::IsolatedProcess(const QString& program)
    : m_home(QDir::tempPath() + QStringLiteral("/brindlemoor-run-XXXXXX"))
    , m_program(program)
    , m_env(QProcessEnvironment::systemEnvironment())
{
    const QString base = m_home.path();
    for (const char* sub : {"data", "cache", "config", "runtime"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    QFile::setPermissions(base + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_env.insert(QStringLiteral("HOME"), base);
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), base + QStringLiteral("/cache"));
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/runtime"));
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The toolkit's own output in its default form, on standard error.
    m_env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    m_env.remove(QStringLiteral("QT_LOGGING_RULES"));
    m_env.insert(QStringLiteral("QT_LOGGING_TO_CONSOLE"), QStringLiteral("1"));
    // Nothing leaves the machine: every service host is a closed port on loopback.
    const QString closed = QStringLiteral("127.0.0.1:9");
    for (const char* host : {"BRINDLEMOOR_API_HOST", "BRINDLEMOOR_CONTENT_HOST", "BRINDLEMOOR_RAW_HOST"})
        m_env.insert(QLatin1String(host), closed);
}

IsolatedProcess::~IsolatedProcess()
{
    if (isRunning()) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QString IsolatedProcess::home() const
{
    return m_home.path();
}

void IsolatedProcess::start(const QStringList& arguments)
{
    m_process.setProcessEnvironment(m_env);
    m_process.setWorkingDirectory(m_home.path());
    m_process.start(m_program, arguments);
    m_process.waitForStarted(10000);
}

bool IsolatedProcess::waitForFinished(int msecs)
{
    const bool finished = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(msecs);
    standardError();
    standardOutput();
    return finished;
}

void IsolatedProcess::terminate()
{
    if (!isRunning())
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    standardError();
    standardOutput();
}

QByteArray IsolatedProcess::standardError()
{
    m_stderr += m_process.readAllStandardError();
    return m_stderr;
}

QByteArray IsolatedProcess::standardOutput()
{
    m_stdout += m_process.readAllStandardOutput();
    return m_stdout;
}

QByteArray IsolatedProcess::log() const
{
    QFile file(logPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
