#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

namespace Platform {

// How long a tool of the self-update may take to start and to finish.
struct ToolLimits
{
    ToolLimits() = default;
    explicit ToolLimits(int start, int finish = 120000)
        : startMs(start)
        , finishMs(finish)
    {}

    int startMs = 10000;
    int finishMs = 120000;
    // Asked while the tool runs: true ends the wait at once (the launcher is closing).
    std::function<bool()> stopped;
};

// Runs a tool and waits for it within the limits; true only for a normal exit with exit code 0. A tool that
// is still running when it is stopped or times out is killed, and one whose launcher ends, however it ends,
// is killed by the kernel. The tool's output is never logged; standardOutput, when given, receives what it
// wrote there.
// With a working folder (an open folder's descriptor, -1 for none) the tool starts in that very folder, even
// when it has been renamed and another made at its old path meanwhile: relative names in the arguments, and a
// relative program path that holds a '/', are found there. A program name without '/' is looked up in PATH.
bool runTool(const QString& program, const QStringList& arguments, const ToolLimits& limits,
             QByteArray* standardOutput = nullptr, int workingFolderFd = -1);

} // namespace Platform
