#include "testprocesses.h"

#include "testlimits.h"

#include <QAtomicInt>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

QByteArray g_mark;
QAtomicInt g_lastMark;

// Waits for the test process to go (its end of the pipe closes however it ends), then kills whatever
// carries its mark, again while a killed one's children still appear.
const char kWatcherScript[] = R"(read -r _ <&3
pass=0
while [ $pass -lt 50 ]; do
    found=
    for env in /proc/[0-9]*/environ; do
        if grep -qzxE "$1=$2(/.*)?" "$env" 2>/dev/null; then
            pid=${env#/proc/}
            kill -KILL "${pid%/environ}" 2>/dev/null && found=1
        fi
    done
    [ -n "$found" ] || exit 0
    pass=$((pass + 1))
    sleep 0.1
done
)";

bool carries(const QByteArray& environ, const QByteArray& mark)
{
    const QByteArray prefix = QByteArray(TestProcesses::kMarkVariable) + '=';
    for (const QByteArray& entry : environ.split('\0')) {
        if (!entry.startsWith(prefix))
            continue;
        const QByteArray value = entry.mid(prefix.size());
        return value == mark || value.startsWith(mark + '/');
    }
    return false;
}

} // namespace

namespace TestProcesses {

void watch()
{
    if (!g_mark.isEmpty())
        return;
    g_mark = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    qputenv(kMarkVariable, g_mark);

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        qFatal("cannot make the pipe for the process watcher");
    // Everything the child does between fork and exec is prepared here.
    const QByteArray variable(kMarkVariable);
    const char* argv[] = {"sh",   "-c", kWatcherScript, "sh", variable.constData(), g_mark.constData(),
                          nullptr};
    // The watcher's own environment carries no mark, so it never finds itself.
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    const pid_t child = ::fork();
    if (child < 0)
        qFatal("cannot start the process watcher");
    if (child == 0) {
        // A session of its own, and an orphan: no kill of the test's process tree or group reaches it.
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // dup2 onto the same descriptor keeps its close-on-exec flag, and the watcher would lose its end of
        // the pipe at exec, see it closed at once and leave: where the pipe came out as 3, the flag is taken
        // off instead.
        if (pipe[0] == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(pipe[0], 3);
        ::execve("/bin/sh", const_cast<char**>(argv), const_cast<char**>(envp));
        ::_exit(127);
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // pipe[1] stays open until this process ends; no child inherits it.
}

QByteArray newMark()
{
    return g_mark + '/' + QByteArray::number(g_lastMark.fetchAndAddRelaxed(1) + 1);
}

QList<qint64> marked(const QByteArray& mark)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == ::getpid())
            continue;
        // A process that has ended (a zombie among them) shows an empty environment.
        QFile environ(QStringLiteral("/proc/%1/environ").arg(entry));
        if (environ.open(QIODevice::ReadOnly) && carries(environ.readAll(), mark))
            found.append(pid);
    }
    return found;
}

bool end(const QByteArray& mark)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const QList<qint64> left = marked(mark);
        if (left.isEmpty())
            return true;
        if (clock.hasExpired(TestLimits::kHungMs))
            return false;
        for (const qint64 pid : left)
            ::kill(pid_t(pid), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace TestProcesses
