#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Platform {

// How long a tool of the self-update may take to start and to finish.
struct ToolLimits
{
    int startMs = 10000;
    int finishMs = 120000;
};

// Runs a tool and waits for it within the limits; true only for a normal exit with exit code 0. The tool's
// output is never logged; standardOutput, when given, receives what it wrote there.
bool runTool(const QString& program, const QStringList& arguments, const ToolLimits& limits,
             QByteArray* standardOutput = nullptr);

} // namespace Platform
