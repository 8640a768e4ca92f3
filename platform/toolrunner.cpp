#include "toolrunner.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QProcess>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// How often a running tool's wait asks whether to stop.
const int kStopPollMs = 50;

// A tool that ends with its launcher, started in a given folder.
class ToolProcess : public QProcess
{
public:
    explicit ToolProcess(int workingFolderFd)
        : m_parent(::getpid())
        , m_workingFolderFd(workingFolderFd)
    {}

protected:
    // In the child, between fork and exec: only async-signal-safe calls.
    void setupChildProcess() override
    {
        // The signal follows the end of the thread that forked; runTool holds that thread until the tool
        // ends.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != m_parent)
            ::_exit(127); // the launcher already ended before the signal was asked for
        if (m_workingFolderFd >= 0 && ::fchdir(m_workingFolderFd) != 0)
            ::_exit(127);
    }

private:
    const pid_t m_parent;
    const int m_workingFolderFd;
};

} // namespace

namespace Platform {

bool runTool(const QString& program, const QStringList& arguments, const ToolLimits& limits,
             QByteArray* standardOutput, int workingFolderFd)
{
    ToolProcess process(workingFolderFd);
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(limits.startMs)) {
        qDebug() << "could not start" << program;
        return false;
    }
    // A tool that asks a question (unzip on a duplicate entry) reads end of input instead of waiting for
    // an answer that never comes until the finish limit.
    process.closeWriteChannel();
    QDeadlineTimer deadline(limits.finishMs);
    const int slice = limits.stopped ? kStopPollMs : limits.finishMs;
    while (process.state() != QProcess::NotRunning &&
           !process.waitForFinished(int(qMin<qint64>(slice, deadline.remainingTime())))) {
        if (process.state() == QProcess::NotRunning)
            break;
        const bool stopped = limits.stopped && limits.stopped();
        if (stopped || deadline.hasExpired()) {
            if (stopped)
                qDebug() << program << "stopped: the launcher is closing";
            else
                qDebug() << program << "timed out";
            process.kill();
            process.waitForFinished(limits.startMs);
            return false;
        }
    }
    if (standardOutput)
        *standardOutput = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace Platform
