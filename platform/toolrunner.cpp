#include "toolrunner.h"

#include <QDebug>
#include <QProcess>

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
    if (!process.waitForFinished(limits.finishMs)) {
        qDebug() << program << "timed out";
        process.kill();
        process.waitForFinished(limits.startMs);
        return false;
    }
    if (standardOutput)
        *standardOutput = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace Platform
