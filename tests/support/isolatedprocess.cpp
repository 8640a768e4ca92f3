/*
 * Runs a program under test as a child QProcess whose environment points HOME and the XDG folders
 * at a fresh temporary folder, uses the offscreen platform, sends the service hosts to a closed
 * loopback port, and carries a mark that every descendant inherits. The constructor builds that
 * environment once, and callers may edit it through environment() before any start. start(),
 * startAsOrdinaryUser() and startAsAccount() all end in launch(). startAsAccount() first copies
 * the program and the files its environment names into a shared folder, and under root wraps the
 * start in setpriv. Output accumulates in m_stdout and m_stderr, and the destructor ends every
 * marked process.
 */
#include "isolatedprocess.h"

#include "testprocesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>

namespace {

// "nobody" and "nogroup".
constexpr int kOrdinaryId = 65534;

// Mode 0644, given to each copy that share() makes, so other accounts can read it but only the
// owner can change it.
constexpr QFileDevice::Permissions kReadable =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
// Mode 0755, for the shared folder and the copied program, so another account can enter the folder
// and run the program.
constexpr QFileDevice::Permissions kRunnable =
    kReadable | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

} // namespace

IsolatedProcess::IsolatedProcess(const QString& program)
    : m_home(QDir::tempPath() + QStringLiteral("/brindlemoor-run-XXXXXX"))
    , m_program(program)
    , m_mark(TestProcesses::newMark())
    , m_env(QProcessEnvironment::systemEnvironment())
{
    // The mark has the form "<test mark>/<n>", so the watcher's prefix match and
    // TestProcesses::end(m_mark) both find this program and anything it starts.
    m_env.insert(QLatin1String(TestProcesses::kMarkVariable), QString::fromLatin1(m_mark));
    const QString base = m_home.path();
    for (const char* sub : {"data", "cache", "config", "runtime"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    // Owner-only, as the toolkit requires for a runtime folder; startAsAccount hands it to the
    // target account when it runs under root.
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
    // Forces log output to the console, so the toolkit's messages reach standard error and
    // standardError() collects them.
    m_env.insert(QStringLiteral("QT_LOGGING_TO_CONSOLE"), QStringLiteral("1"));
    // Nothing leaves the machine: every service host is a closed port on loopback.
    const QString closed = QStringLiteral("127.0.0.1:9");
    for (const char* host : {"BRINDLEMOOR_API_HOST", "BRINDLEMOOR_CONTENT_HOST", "BRINDLEMOOR_RAW_HOST"})
        m_env.insert(QLatin1String(host), closed);
}

IsolatedProcess::~IsolatedProcess()
{
    // end() kills the program itself as well, because its environment carries m_mark; waiting
    // afterwards lets m_process see the exit before it is destroyed.
    if (!TestProcesses::end(m_mark))
        qWarning("processes started by %s are still running", qPrintable(m_program));
    if (isRunning())
        m_process.waitForFinished(TestLimits::kHungMs);
}

QString IsolatedProcess::home() const
{
    return m_home.path();
}

void IsolatedProcess::start(const QStringList& arguments)
{
    launch(m_program, arguments);
}

bool IsolatedProcess::startAsOrdinaryUser(const QStringList& arguments)
{
    return startAsAccount(kOrdinaryId, kOrdinaryId, {}, arguments);
}

bool IsolatedProcess::startAsAccount(uint uid, uint gid, const QList<uint>& groups,
                                     const QStringList& arguments)
{
    // Each call makes a new shared folder, and reset() removes the previous one; without that,
    // share() would find the old copies and refuse.
    m_shared.reset(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/brindlemoor-shared-XXXXXX")));
    if (!m_shared->isValid() || !QFile::setPermissions(m_shared->path(), kRunnable)) {
        qWarning("cannot make a folder every account may read");
        return false;
    }
    const QString program = share(m_program, QFileInfo(m_program).fileName());
    if (program.isEmpty() || !QFile::setPermissions(program, kRunnable))
        return false;

    // The environment is repointed to the copy, so the other account reads the certificates
    // through a path it can open.
    const QString roots = m_env.value(QStringLiteral("BRINDLEMOOR_CA_CERTS"));
    if (!roots.isEmpty()) {
        const QString copy = share(roots, QStringLiteral("ca-certs.pem"));
        if (copy.isEmpty())
            return false;
        m_env.insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), copy);
    }
    // A sanitizer that cannot read its suppressions ends the program before it starts.
    const QString key = QStringLiteral("suppressions=");
    for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString name = QLatin1String(variable);
        if (!m_env.contains(name))
            continue;
        // For example, "detect_leaks=1:suppressions=/src/a.supp" in ASAN_OPTIONS becomes
        // "detect_leaks=1:suppressions=<shared>/asan_options.supp", and the other options keep
        // their order.
        QStringList options = m_env.value(name).split(QLatin1Char(':'));
        for (QString& option : options) {
            if (!option.startsWith(key))
                continue;
            const QString copy = share(option.mid(key.size()), name.toLower() + QStringLiteral(".supp"));
            if (copy.isEmpty())
                return false;
            option = key + copy;
        }
        m_env.insert(name, options.join(QLatin1Char(':')));
    }

    // Without root the ids cannot be changed, so uid, gid and groups are ignored; the program
    // still runs from the shared copy with the rewritten environment.
    if (::geteuid() != 0) {
        launch(program, arguments);
        return true;
    }
    // Its private runtime folder, which the toolkit accepts only from its owner.
    const QByteArray runtime = QFile::encodeName(home() + QStringLiteral("/runtime"));
    if (::chown(runtime.constData(), uid, gid) != 0) {
        qWarning("cannot give the runtime folder to the ordinary account");
        return false;
    }
    QStringList groupIds;
    for (uint group : groups)
        groupIds.append(QString::number(group));
    // With groups {10, 20}, setpriv gets "--groups=10,20". The "--" stops setpriv from reading the
    // program's own arguments as its options.
    launch(QStringLiteral("/usr/bin/setpriv"),
           QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                       groups.isEmpty() ? QStringLiteral("--clear-groups")
                                        : QStringLiteral("--groups=") + groupIds.join(QLatin1Char(',')),
                       QStringLiteral("--"), program} +
               arguments);
    return true;
}

void IsolatedProcess::launch(const QString& program, const QStringList& arguments)
{
    // The environment is applied at each launch, so edits made through environment() before
    // starting take effect.
    m_process.setProcessEnvironment(m_env);
    m_process.setWorkingDirectory(m_home.path());
    m_process.start(program, arguments);
    m_process.waitForStarted(TestLimits::kHungMs);
}

QString IsolatedProcess::share(const QString& path, const QString& name)
{
    const QString copy = m_shared->path() + QLatin1Char('/') + name;
    // QFile::copy does not overwrite, so a name that is already taken is reported as a failure
    // rather than replaced.
    if (QFile::exists(copy) || !QFile::copy(path, copy) || !QFile::setPermissions(copy, kReadable)) {
        qWarning("cannot copy %s where every account may read it", qPrintable(path));
        return QString();
    }
    return copy;
}

bool IsolatedProcess::waitForFinished(int msecs)
{
    // When the process has already ended, this returns true without waiting. In every case the
    // pipes are then drained, so output written just before the exit is kept.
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
    // SIGKILL is sent only when SIGTERM has not ended the process within the hung-test limit.
    if (!m_process.waitForFinished(TestLimits::kHungMs)) {
        m_process.kill();
        m_process.waitForFinished(TestLimits::kHungMs);
    }
    standardError();
    standardOutput();
}

QByteArray IsolatedProcess::standardError()
{
    // readAllStandardError() empties the QProcess buffer, so appending keeps the whole history
    // across calls.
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
