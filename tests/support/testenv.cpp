/*
 * On its first call, prepare() creates one temporary home per process with data, cache, config and
 * runtime folders, and points this process's HOME and XDG variables at them. It also starts the
 * process watcher; later calls return the same path. home() and rootFolder() only read that state,
 * so before prepare() they give an empty path and a bare "/data/Brindlemoor/".
 */
#include "testenv.h"

#include "testprocesses.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

QTemporaryDir* g_home = nullptr;

} // namespace

namespace TestEnv {

QString prepare()
{
    if (!g_home) {
        TestProcesses::watch();
        g_home = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/brindlemoor-test-XXXXXX"));
        if (!g_home->isValid())
            qFatal("cannot create a temporary home folder");
        const QString base = g_home->path();
        for (const char* sub : {"data", "cache", "config", "runtime"})
            QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
        QFile::setPermissions(base + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("HOME", base.toUtf8());
        qputenv("XDG_DATA_HOME", (base + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CACHE_HOME", (base + QStringLiteral("/cache")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (base + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (base + QStringLiteral("/runtime")).toUtf8());
        // A platform that the caller has already set is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // The folder is removed when the process exits normally, since QTemporaryDir deletes it on
        // destruction.
        std::atexit([] {
            delete g_home;
            g_home = nullptr;
        });
    }
    return g_home->path();
}

QString home()
{
    return g_home ? g_home->path() : QString();
}

QString rootFolder()
{
    return home() + QStringLiteral("/data/Brindlemoor/");
}

} // namespace TestEnv
