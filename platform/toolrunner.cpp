#include "toolrunner.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QProcess>

namespace {

// How often a running tool's wait asks whether to stop.
const int kStopPollMs = 50;

} // namespace

namespace Platform {

bool runTool(const QString& program, const QStringList& arguments, const ToolLimits& limits,
             QByteArray* standardOutput)
{
    QProcess process;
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
