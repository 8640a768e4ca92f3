/*
 * Runs unzip and a bundle's signing tool through runTool, passing on the caller's limits and
 * working folder. It also starts a bundle and identifies the running executable. A requirement
 * read by designatedRequirement is text of the form verifyBundle passes after -R.
 */
#include "bundletools.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <array>
#include <sys/stat.h>

namespace Platform {

bool unpackZip(const QString& payloadName, const QString& unpackName, const ToolLimits& limits, int stagingFd)
{
    // -^: control characters in names are kept.
    return runTool(
        QStringLiteral("/usr/bin/unzip"),
        {QStringLiteral("-q"), QStringLiteral("-^"), payloadName, QStringLiteral("-d"), unpackName}, limits,
        nullptr, stagingFd);
}

QString signingTool(const QString& bundle)
{
    return bundle + QStringLiteral("/Contents/MacOS/codesign");
}

QString designatedRequirement(const QString& bundle, const QString& tool, const ToolLimits& limits,
                              int folderFd)
{
    QByteArray output;
    if (!runTool(tool, {QStringLiteral("-d"), QStringLiteral("-r-"), bundle}, limits, &output, folderFd))
        return QString();
    // Only the first line with this prefix counts. For example, "designated => identifier x"
    // yields "identifier x". Without such a line the result is empty, as it is for a failed run.
    const QByteArray prefix("designated => ");
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith(prefix))
            return QString::fromUtf8(line.mid(prefix.size())).trimmed();
    }
    return QString();
}

bool verifyBundle(const QString& bundle, const QString& requirement, const QString& tool,
                  const ToolLimits& limits, int folderFd)
{
    return runTool(tool,
                   {QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict"),
                    QStringLiteral("-R"), requirement, bundle},
                   limits, nullptr, folderFd);
}

bool isExecutableSignature(const QByteArray& firstBytes)
{
    static const std::array<const char*, 7> signatures = {
        "\xCA\xFE\xBA\xBE", "\xBE\xBA\xFE\xCA", "\xFE\xED\xFA\xCE", "\xCE\xFA\xED\xFE",
        "\xFE\xED\xFA\xCF", "\xCF\xFA\xED\xFE", "\x7F\x45\x4C\x46"};
    // Anything but exactly four bytes is rejected, so a short read at a file's start never
    // matches.
    if (firstBytes.size() != 4)
        return false;
    for (const char* signature : signatures) {
        if (firstBytes == QByteArray(signature, 4))
            return true;
    }
    return false;
}

void startBundle(const QString& bundle, const QString& executableName, const QProcessEnvironment& environment)
{
    QProcess launcher;
    // The executable is located inside Contents/MacOS of the given bundle, under the name the
    // caller gives.
    launcher.setProgram(bundle + QStringLiteral("/Contents/MacOS/") + executableName);
    launcher.setArguments({QStringLiteral("--no-update")});
    launcher.setProcessEnvironment(environment);
    // The result of startDetached is ignored. The launcher object may end at once, since the
    // started program does not depend on it.
    launcher.startDetached();
}

QString originalBundleLocation(const QString& bundle)
{
    return bundle;
}

FileId runningExecutable()
{
    // The kernel's link leads to the running file itself, even once its folder has been renamed or removed.
    return fileIdThroughLinks(QStringLiteral("/proc/self/exe"));
}

} // namespace Platform
