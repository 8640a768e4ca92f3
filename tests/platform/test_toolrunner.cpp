// The tools the self-update starts: they end with the launcher, however it ends, they work in the very folder
// they were given, whatever has happened to its path, and unzip writes names exactly as the archive holds
// them.
#include "bundletools.h"
#include "isolatedprocess.h"
#include "testlimits.h"
#include "testprocesses.h"
#include "toolrunner.h"
#include "treeremoval.h"
#include "uniquefd.h"
#include "zipwriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char* const kChildVariable = "BRINDLEMOOR_TOOL_CHILD";

// A launcher's runTool in the child: the tool writes its process id to the file given, then sleeps until it
// is ended.
int runChild(const char* pidFile)
{
    const QString script =
        QStringLiteral("echo $$ > \"$1.new\" && mv \"$1.new\" \"$1\" && exec sleep 100000");
    Platform::runTool(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), script, QStringLiteral("tool"), QFile::decodeName(pidFile)},
                      Platform::ToolLimits(TestLimits::kHungMs, TestLimits::kHungMs));
    return 0;
}

Platform::UniqueFd openFolder(const QString& path)
{
    return Platform::UniqueFd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The names in the folder, as bytes.
QByteArrayList namesIn(const QString& folder)
{
    QByteArrayList names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent* item = ::readdir(dir)) {
        const QByteArray name(item->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions = {})
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush() &&
           (permissions == QFile::Permissions() || file.setPermissions(permissions));
}

} // namespace

class ToolRunnerTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString at(const QString& relative) const { return dir->path() + QLatin1Char('/') + relative; }

private slots:
    void init()
    {
        dir.reset(new QTemporaryDir());
        QVERIFY(dir->isValid());
    }

    // Names that are not UTF-8 would keep QTemporaryDir from removing its folder.
    void cleanup()
    {
        QVERIFY(Platform::removeTree(dir->path()).isEmpty());
        dir.reset();
    }

    // The launcher is killed while its tool runs: the tool ends too, and does not write on.
    void toolEndsWithItsLauncher()
    {
        const QString pidFile = at(QStringLiteral("tool.pid"));
        IsolatedProcess launcher(QCoreApplication::applicationFilePath());
        launcher.environment().insert(QLatin1String(kChildVariable), QStringLiteral("1"));
        launcher.start({pidFile});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pidFile), TestLimits::kHungMs);
        const pid_t tool = pid_t(readFile(pidFile).trimmed().toInt());
        QVERIFY(tool > 0);
        const Platform::UniqueFd toolFd(int(::syscall(SYS_pidfd_open, tool, 0)));
        QVERIFY(toolFd.isValid());
        QCOMPARE(::kill(pid_t(launcher.processId()), SIGKILL), 0);
        QVERIFY(launcher.waitForFinished());
        // Readable once the tool has ended.
        pollfd ended{toolFd.get(), POLLIN, 0};
        const int ready = ::poll(&ended, 1, TestLimits::kHungMs);
        if (ready != 1)
            ::syscall(SYS_pidfd_send_signal, toolFd.get(), SIGKILL, nullptr, 0);
        QCOMPARE(ready, 1);
    }

    // The tool starts in the folder given by descriptor, after that folder was renamed and another made at
    // its old path: what it writes by relative names, and a program named relative to it, are found there.
    void toolWorksInTheFolderItWasGiven_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("relative names in the arguments")
            << QStringLiteral("/bin/sh")
            << QStringList{QStringLiteral("-c"), QStringLiteral("echo ran > out")};
        QTest::newRow("a relative program path") << QStringLiteral("bin/tool") << QStringList();
    }

    void toolWorksInTheFolderItWasGiven()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        const QString given = at(QStringLiteral("work"));
        const QString renamed = at(QStringLiteral("work.old"));
        const QByteArray tool = "#!/bin/sh\necho ran > out\n";
        QVERIFY(QDir().mkpath(given + QStringLiteral("/bin")));
        QVERIFY(writeFile(given + QStringLiteral("/bin/tool"), tool, QFile::ReadOwner | QFile::ExeOwner));
        const Platform::UniqueFd folder = openFolder(given);
        QVERIFY(folder.isValid());
        QVERIFY(QDir().rename(given, renamed));
        // The one at the old path has a tool of its own, which must not run.
        QVERIFY(QDir().mkpath(given + QStringLiteral("/bin")));
        QVERIFY(writeFile(given + QStringLiteral("/bin/tool"), "#!/bin/sh\necho wrong > out\n",
                          QFile::ReadOwner | QFile::ExeOwner));

        QVERIFY(Platform::runTool(program, arguments,
                                  Platform::ToolLimits(TestLimits::kHungMs, TestLimits::kHungMs), nullptr,
                                  folder.get()));
        QCOMPARE(readFile(renamed + QStringLiteral("/out")), QByteArray("ran\n"));
        QCOMPARE(namesIn(given), QByteArrayList{"bin"});
    }

    // Names written byte for byte: control characters, and bytes that are not UTF-8 (0xff is one unzip drops
    // without being told otherwise).
    void unpackKeepsNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("a newline") << QByteArray("a\nb");
        QTest::newRow("an escape and a tab") << QByteArray("c\x1b\td");
        QTest::newRow("bytes that are not UTF-8") << QByteArray("n\x80m\xff"
                                                                "e");
        QTest::newRow("a folder with a newline") << QByteArray("f\nf/g\x80");
    }

    void unpackKeepsNames()
    {
        QFETCH(QByteArray, name);
        ZipWriter zip;
        const int slash = name.indexOf('/');
        if (slash > 0)
            zip.addFolder(name.left(slash + 1));
        zip.addFile(name, "content");
        const QString staging = at(QStringLiteral("staging"));
        QVERIFY(QDir().mkpath(staging + QStringLiteral("/x")));
        QVERIFY(writeFile(staging + QStringLiteral("/update.zip"), zip.archive()));
        const Platform::UniqueFd folder = openFolder(staging);
        QVERIFY(folder.isValid());

        QVERIFY(Platform::unpackZip(QStringLiteral("update.zip"), QStringLiteral("x"),
                                    Platform::ToolLimits(TestLimits::kHungMs, TestLimits::kHungMs),
                                    folder.get()));
        const QString unpacked = staging + QStringLiteral("/x");
        if (slash > 0) {
            QCOMPARE(namesIn(unpacked), QByteArrayList{name.left(slash)});
            QCOMPARE(namesIn(unpacked + QLatin1Char('/') + QFile::decodeName(name.left(slash))),
                     QByteArrayList{name.mid(slash + 1)});
        } else {
            QCOMPARE(namesIn(unpacked), QByteArrayList{name});
        }
        const QByteArray path = QFile::encodeName(unpacked) + '/' + name;
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        char content[16] = {};
        const ssize_t n = ::read(fd, content, sizeof(content));
        ::close(fd);
        QCOMPARE(QByteArray(content, int(qMax<ssize_t>(n, 0))), QByteArray("content"));
    }
};

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsEmpty(kChildVariable)) {
        QCoreApplication app(argc, argv);
        return argc == 2 ? runChild(argv[1]) : 3;
    }
    // A mark of this process's own: another test's clean-up ends only its own children.
    TestProcesses::watch();
    QCoreApplication app(argc, argv);
    ToolRunnerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_toolrunner.moc"
