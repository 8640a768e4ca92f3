#pragma once

#include "testlimits.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// A program (by default the launcher) started with data, cache, config and runtime folders of its own in a
// fresh temporary folder, the offscreen platform, and the service hosts pointed at a closed port on
// 127.0.0.1, so it reaches no real service and no other test's files. When the object goes, the program
// and everything it started (a relaunched launcher, a game) are killed: they carry a mark of their own.
class IsolatedProcess
{
public:
    explicit IsolatedProcess(const QString& program = QStringLiteral(BRINDLEMOOR_LAUNCHER_PATH));
    ~IsolatedProcess();

    IsolatedProcess(const IsolatedProcess&) = delete;
    IsolatedProcess& operator=(const IsolatedProcess&) = delete;

    QString home() const;
    QString dataHome() const { return home() + QStringLiteral("/data"); }
    QString cacheHome() const { return home() + QStringLiteral("/cache"); }
    // The launcher's root folder as the started program computes it; it ends with a slash.
    QString rootFolder() const { return dataHome() + QStringLiteral("/Brindlemoor/"); }
    QString logPath() const { return rootFolder() + QStringLiteral("launcher.log"); }

    // Change before start().
    QProcessEnvironment& environment() { return m_env; }

    void start(const QStringList& arguments = {});
    // Starts the program as an ordinary account: "nobody" when the test runs as root (root ignores file
    // modes and process limits), else the test's own. The checkout may lie in a folder only its owner may
    // enter, so the program and the files its environment names (the trusted roots, the sanitizers'
    // suppressions) are first copied into a folder every account may read. False when that fails.
    bool startAsOrdinaryUser(const QStringList& arguments = {});
    // The same as the account of the numeric ids given, which needs no entry in the system's account list,
    // with the supplementary groups given (none when empty).
    bool startAsAccount(uint uid, uint gid, const QList<uint>& groups, const QStringList& arguments = {});
    // Writes to the program's standard input.
    qint64 write(const QByteArray& data) { return m_process.write(data); }
    bool waitForFinished(int msecs = TestLimits::kHungMs);
    // Sends SIGTERM and waits for the end; kills at the hung-test limit.
    void terminate();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    int exitCode() const { return m_process.exitCode(); }
    qint64 processId() const { return m_process.processId(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

    // Everything the program wrote to standard error (or output) so far.
    QByteArray standardError();
    QByteArray standardOutput();
    // The content of "launcher.log" now; empty when there is none.
    QByteArray log() const;

private:
    void launch(const QString& program, const QStringList& arguments);
    // A copy of `path` in the shared folder, readable by every account; empty when it cannot be made.
    QString share(const QString& path, const QString& name);

    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_shared;
    QString m_program;
    QByteArray m_mark;
    QProcessEnvironment m_env;
    QProcess m_process;
    QByteArray m_stderr;
    QByteArray m_stdout;
};
