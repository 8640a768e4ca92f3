/*
 * Builds and inspects throw-away app bundles for the self-update tests. The signing tool and the
 * argument recorder are programs whose paths are fixed at build time. `makeBundle` copies both
 * into a bundle's Contents/MacOS, so the bundle carries its own tool, which `wrapSigningTool` can
 * later replace with a script. Every tool call goes through a child process bounded by the shared
 * hung-process limit. `tree`, `treeSize` and `runUntilQuit` let tests compare folders and wait on
 * the event loop.
 */
#include "bundlefixture.h"

#include "testlimits.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

namespace BundleFixture {

QString signingTool()
{
    return QStringLiteral(BRINDLEMOOR_CODESIGN_PATH);
}

QString recorder()
{
    return QStringLiteral(BRINDLEMOOR_ARGRECORDER_PATH);
}

int runSigningTool(const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.start(signingTool(), arguments);
    // Starting and finishing each get the full limit. On either timeout the process is killed and
    // reaped, and -1 is returned, as for a crash.
    if (!process.waitForStarted(TestLimits::kHungMs) || !process.waitForFinished(TestLimits::kHungMs)) {
        process.kill();
        process.waitForFinished(TestLimits::kHungMs);
        return -1;
    }
    // Standard output comes first and standard error after it, not interleaved.
    if (output)
        *output = process.readAllStandardOutput() + process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool makeKey(const QString& path)
{
    return runSigningTool({QStringLiteral("genkey"), path}) == 0;
}

bool makeKeys(const QString& folder, QString& keyA, QString& keyB)
{
    keyA = folder + QStringLiteral("/a.pem");
    keyB = folder + QStringLiteral("/b.pem");
    // Short-circuits: when key A fails, key B is never made, though both paths are already set.
    return makeKey(keyA) && makeKey(keyB);
}

bool sign(const QString& key, const QString& bundle)
{
    return runSigningTool({QStringLiteral("sign"), key, bundle}) == 0;
}

QString requirement(const QString& bundle)
{
    QProcess process;
    // "-d -r-" prints the designated requirement. Only a zero exit with the expected prefix yields
    // a value.
    process.start(signingTool(), {QStringLiteral("-d"), QStringLiteral("-r-"), bundle});
    if (!process.waitForFinished(TestLimits::kHungMs) || process.exitCode() != 0)
        return QString();
    const QString text = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    const QString prefix = QStringLiteral("designated => ");
    // For example, "designated => sha256:…" gives "sha256:…", while any other first text gives an
    // empty string.
    return text.startsWith(prefix) ? text.mid(prefix.size()) : QString();
}

bool writeFile(const QString& path, const QByteArray& content, int mode)
{
    // Parent folders are created first. If that fails, the open below fails and the function
    // returns false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    // The mode is set after writing with chmod, which the umask does not affect, so an overwritten
    // file also gets exactly `mode`.
    return ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives the same empty result as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeBundle(const QString& bundle, const QString& executableName, const QByteArray& marker)
{
    const QString macos = bundle + QStringLiteral("/Contents/MacOS/");
    // A minimal plist holding only the executable's name, inserted as given.
    const QByteArray plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleExecutable</key><string>" +
                             executableName.toUtf8() + "</string></dict></plist>\n";
    // Stops at the first failing step. The two programs get mode 0755, while the plist and marker
    // keep the default 0644.
    return QDir().mkpath(macos) && writeFile(bundle + QStringLiteral("/Contents/Info.plist"), plist) &&
           writeFile(macos + executableName, readFile(recorder()), 0755) &&
           writeFile(macos + QStringLiteral("codesign"), readFile(signingTool()), 0755) &&
           writeFile(bundle + QStringLiteral("/Contents/Resources/marker.txt"), marker);
}

bool wrapSigningTool(const QString& bundle, const QByteArray& beforeVerify)
{
    const QString tool = bundle + QStringLiteral("/Contents/MacOS/codesign");
    // The given commands run only when the first argument is exactly "--verify". `exec` then
    // passes every argument unchanged to the renamed tool.
    const QByteArray script = "#!/bin/sh\n"
                              "if [ \"$1\" = --verify ]; then\n" +
                              beforeVerify +
                              "\nfi\n"
                              "exec '" +
                              QFile::encodeName(tool) + ".real' \"$@\"\n";
    return QFile::rename(tool, tool + QStringLiteral(".real")) && writeFile(tool, script, 0755);
}

QStringList tree(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString entry = QDir(folder).relativeFilePath(path);
        if (info.isSymLink())
            entry += QStringLiteral(" -> ") + QFile::decodeName(QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir())
            entry += QLatin1Char('/');
        out.append(entry);
    }
    out.sort();
    return out;
}

qint64 treeSize(const QString& folder)
{
    qint64 bytes = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Links are skipped so a linked file's bytes are counted only through the real file.
        if (!info.isSymLink())
            bytes += info.size();
    }
    return bytes;
}

int runUntilQuit(int timeoutMs)
{
    QTimer guard;
    guard.setSingleShot(true);
    // If nothing quits first, the guard ends the loop with -1.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    guard.start(timeoutMs);
    const int code = QCoreApplication::exec();
    // The guard is local, so it cannot fire in a later event loop.
    guard.stop();
    return code;
}

} // namespace BundleFixture
