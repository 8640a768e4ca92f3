// The update lock: only an account that may write the folder can take it, it goes with its holder, and a
// holder whose lock file was removed or replaced finds out. Other accounts are children of this test under
// numeric ids without an account (root ignores file modes), in a folder they may use.
#include "folderlock.h"
#include "heldcall.h"
#include "testlimits.h"
#include "testprocesses.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char* const kChildVariable = "BRINDLEMOOR_LOCK_CHILD";
const QByteArray kLockName(".bml-update.lock");
// The accounts: two that may update, one that may only read, and the group the first two share.
constexpr uid_t kFirst = 61001;
constexpr uid_t kSecond = 61002;
constexpr uid_t kReader = 61003;
constexpr gid_t kShared = 61000;

// In the child: takes the lock on the folder under the umask given, writes "taken", "busy" or "failed" and
// the errno on a line, and holds a lock it took until its input ends.
int runChild(const char* folder, const char* mask)
{
    ::umask(mode_t(QByteArray(mask).toUInt(nullptr, 8)));
    Platform::FolderLock lock(QFile::decodeName(folder), kLockName);
    const Platform::FolderLock::Result result = lock.tryLock();
    if (result == Platform::FolderLock::Result::Taken)
        std::printf("taken\n");
    else if (result == Platform::FolderLock::Result::Busy)
        std::printf("busy\n");
    else
        std::printf("failed %d\n", lock.error());
    std::fflush(stdout);
    char rest;
    while (result == Platform::FolderLock::Result::Taken && ::read(STDIN_FILENO, &rest, 1) > 0) {
    }
    return 0;
}

// In the child: the lock file is replaced by another between the open and the lock; writes "taken", then
// "held" when the lock is on the file at the name, else "lost".
int runRace(const char* folder)
{
    const QByteArray lockFile = QByteArray(folder) + '/' + kLockName;
    const QByteArray other = QByteArray(folder) + "/other";
    if (!HeldCall::holdFirst(__NR_fcntl, F_OFD_SETLK, [&] {
            const int fd = ::open(other.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ::close(fd);
            ::rename(other.constData(), lockFile.constData());
        }))
        return 4;
    Platform::FolderLock lock(QFile::decodeName(folder), kLockName);
    const bool taken = lock.tryLock() == Platform::FolderLock::Result::Taken;
    std::printf("%s %s\n", taken ? "taken" : "refused", lock.stillHeld() ? "held" : "lost");
    return 0;
}

// The lines of a file such as /proc/locks that name the inode of `path`.
QByteArrayList linesOn(const QString& table, const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList found;
    const QByteArray inode = ':' + QByteArray::number(quint64(info.st_ino)) + ' ';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.contains(inode))
            found.append(line.simplified());
    }
    return found;
}

} // namespace

class FolderLockTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    QByteArray mark;

    QString lockFile() const { return folder + QLatin1Char('/') + QLatin1String(kLockName); }

    // Starts `arguments` as the account `uid` (group `gid`, and `groups` besides), with the test's mark.
    void startAs(QProcess& process, uid_t uid, gid_t gid, const QString& groups, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(TestProcesses::kMarkVariable), QString::fromLatin1(mark));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("/usr/bin/setpriv"),
                      QStringList{QStringLiteral("--reuid=%1").arg(uid),
                                  QStringLiteral("--regid=%1").arg(gid),
                                  groups.isEmpty() ? QStringLiteral("--clear-groups")
                                                   : QStringLiteral("--groups=") + groups,
                                  QStringLiteral("--")} +
                          arguments);
        QVERIFY(process.waitForStarted(TestLimits::kHungMs));
    }

    // Our lock tried as an account: its first line, "taken" (then held until `process` is ended), "busy" or
    // "failed" with the errno.
    QByteArray tryAs(QProcess& process, uid_t uid, gid_t gid, const QString& groups = QString(),
                     const QString& mask = QStringLiteral("022"))
    {
        startAs(process, uid, gid, groups,
                {QCoreApplication::applicationFilePath(), QStringLiteral("child"), folder, mask});
        while (!process.canReadLine() && process.waitForReadyRead(TestLimits::kHungMs)) {
        }
        return process.readLine().trimmed();
    }

    QByteArray tryAs(uid_t uid, gid_t gid, const QString& groups = QString())
    {
        QProcess process;
        const QByteArray line = tryAs(process, uid, gid, groups);
        process.closeWriteChannel();
        process.waitForFinished(TestLimits::kHungMs);
        return line;
    }

    bool makeFolder(uid_t owner, gid_t group, mode_t mode)
    {
        const QByteArray path = QFile::encodeName(folder);
        return ::mkdir(path.constData(), 0700) == 0 && ::chown(path.constData(), owner, group) == 0 &&
               ::chmod(path.constData(), mode) == 0;
    }

private slots:
    void init()
    {
        dir.reset(new QTemporaryDir());
        QVERIFY(dir->isValid());
        QVERIFY(QFile::setPermissions(dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
        folder = dir->path() + QStringLiteral("/Applications");
        mark = TestProcesses::newMark();
    }

    void cleanup()
    {
        QVERIFY(TestProcesses::end(mark));
        dir.reset();
    }

    // An account that may only read the folder holds flock on it, as the earlier lock was, for as long as it
    // likes: the account that may update takes the lock all the same, and the reader cannot take ours.
    void readerCannotHoldUpdatesOff_data()
    {
        QTest::addColumn<bool>("lockFileBefore"); // the updating account's lock file stands there already
        QTest::newRow("no lock file yet") << false;
        QTest::newRow("the updater's lock file") << true;
    }

    void readerCannotHoldUpdatesOff()
    {
        QFETCH(bool, lockFileBefore);
        if (::geteuid() != 0)
            QSKIP("other accounts need root to start");
        QVERIFY(makeFolder(kFirst, kFirst, 0755));
        if (lockFileBefore)
            QCOMPARE(tryAs(kFirst, kFirst), QByteArray("taken"));
        QProcess holder;
        startAs(holder, kReader, kReader, QString(),
                {QStringLiteral("/usr/bin/flock"), QStringLiteral("-n"), folder, QStringLiteral("-c"),
                 QStringLiteral("echo held; exec sleep 100000")});
        while (!holder.canReadLine() && holder.waitForReadyRead(TestLimits::kHungMs)) {
        }
        QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));

        QCOMPARE(tryAs(kReader, kReader), QByteArray("failed ") + QByteArray::number(EACCES));
        QCOMPARE(tryAs(kFirst, kFirst), QByteArray("taken"));
        holder.kill();
        QVERIFY(holder.waitForFinished(TestLimits::kHungMs));
    }

    // Two accounts of a group share the folder: while the first holds the lock the second is refused, and
    // once the first has ended (kill -9) the second takes it, though it may not remove the first's lock file
    // in a sticky folder, and whatever the first's umask was.
    void sharedFolderAfterTheHolderEnded_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("mask");
        QTest::newRow("sticky, setgid") << 03775 << "022";
        QTest::newRow("setgid") << 02775 << "022";
        QTest::newRow("sticky, the holder's umask strict") << 03775 << "077";
        QTest::newRow("group-writable only, the holder's umask strict") << 0775 << "077";
    }

    void sharedFolderAfterTheHolderEnded()
    {
        QFETCH(int, mode);
        QFETCH(QString, mask);
        if (::geteuid() != 0)
            QSKIP("other accounts need root to start");
        QVERIFY(makeFolder(0, kShared, mode_t(mode)));
        const QString group = QString::number(kShared);
        QProcess first;
        QCOMPARE(tryAs(first, kFirst, kFirst, group, mask), QByteArray("taken"));
        QCOMPARE(tryAs(kSecond, kSecond, group), QByteArray("busy"));

        QCOMPARE(::kill(pid_t(first.processId()), SIGKILL), 0);
        QVERIFY(first.waitForFinished(TestLimits::kHungMs));
        QCOMPARE(tryAs(kSecond, kSecond, group), QByteArray("taken"));
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(lockFile()).constData(), &info), 0);
        QCOMPARE(info.st_uid, kFirst);
        QCOMPARE(info.st_gid, kShared);
        QCOMPARE(info.st_mode & 07777, mode_t(0660));
    }

    // Someone who may write the folder removes or replaces the lock file while it is held: the holder finds
    // out, and the next comer locks the file now at the name, or is refused where that is no file.
    void lockFileRemovedOrReplaced_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("newcomer"); // FolderLock::Result
        QTest::addColumn<int>("error");
        QTest::newRow("removed") << "remove" << int(Platform::FolderLock::Result::Taken) << 0;
        QTest::newRow("replaced by another file")
            << "replace" << int(Platform::FolderLock::Result::Taken) << 0;
        QTest::newRow("replaced by a link") << "link" << int(Platform::FolderLock::Result::Failed) << ELOOP;
    }

    void lockFileRemovedOrReplaced()
    {
        QFETCH(QString, change);
        QFETCH(int, newcomer);
        QFETCH(int, error);
        QVERIFY(QDir().mkpath(folder));
        Platform::FolderLock holder(folder, kLockName);
        QCOMPARE(holder.tryLock(), Platform::FolderLock::Result::Taken);
        QVERIFY(holder.stillHeld());
        Platform::FolderLock early(folder, kLockName);
        QCOMPARE(early.tryLock(), Platform::FolderLock::Result::Busy);

        const QByteArray path = QFile::encodeName(lockFile());
        const QByteArray other = QFile::encodeName(folder + QStringLiteral("/other"));
        if (change == QLatin1String("remove")) {
            QCOMPARE(::unlink(path.constData()), 0);
        } else if (change == QLatin1String("replace")) {
            QFile file(QFile::decodeName(other));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QCOMPARE(::rename(other.constData(), path.constData()), 0);
        } else {
            QCOMPARE(::symlink(other.constData(), QByteArray(path + ".new").constData()), 0);
            QCOMPARE(::rename(QByteArray(path + ".new").constData(), path.constData()), 0);
        }
        QVERIFY(holder.isHeld());
        QVERIFY(!holder.stillHeld());

        Platform::FolderLock next(folder, kLockName);
        QCOMPARE(int(next.tryLock()), newcomer);
        QCOMPARE(next.error(), error);
        QCOMPARE(next.stillHeld(), newcomer == int(Platform::FolderLock::Result::Taken));
        QVERIFY(!holder.stillHeld());
    }

    // The lock file is replaced between its open and its lock: the lock taken is on the file at the name.
    void lockFileReplacedBeforeItIsLocked()
    {
        QVERIFY(QDir().mkpath(folder));
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("race"), folder});
        QVERIFY(child.waitForFinished(TestLimits::kHungMs));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("taken held"));
    }

    // Where the folder is on NFS the lock must be a byte-range lock on a descriptor open for writing, as the
    // server knows only those: the kernel lists it as an open-file-description write lock on the lock file,
    // taken through a descriptor open for reading and writing, and nothing is flock'ed.
    void lockIsAByteRangeLockOnAWritableDescriptor()
    {
        QVERIFY(QDir().mkpath(folder));
        Platform::FolderLock lock(folder, kLockName);
        QCOMPARE(lock.tryLock(), Platform::FolderLock::Result::Taken);
        const QByteArrayList onFile = linesOn(QStringLiteral("/proc/locks"), lockFile());
        QCOMPARE(onFile.size(), 1);
        QVERIFY2(onFile.first().contains("OFDLCK ADVISORY WRITE") && onFile.first().endsWith(" 0 EOF"),
                 onFile.first().constData());
        QCOMPARE(linesOn(QStringLiteral("/proc/locks"), folder), QByteArrayList());

        // The descriptor that holds it.
        int held = -1;
        const QDir descriptors(QStringLiteral("/proc/self/fd"));
        for (const QString& fd : descriptors.entryList(QDir::Files | QDir::System)) {
            if (QFile::symLinkTarget(descriptors.absoluteFilePath(fd)) == lockFile())
                held = fd.toInt();
        }
        QVERIFY(held >= 0);
        QCOMPARE(::fcntl(held, F_GETFL) & O_ACCMODE, O_RDWR);
        QVERIFY(::fcntl(held, F_GETFD) & FD_CLOEXEC);
        const QByteArrayList inFdinfo = linesOn(QStringLiteral("/proc/self/fdinfo/%1").arg(held), lockFile());
        QCOMPARE(inFdinfo.size(), 1);
        QVERIFY2(inFdinfo.first().startsWith("lock:") && inFdinfo.first().contains("OFDLCK ADVISORY WRITE"),
                 inFdinfo.first().constData());

        lock.release();
        QCOMPARE(linesOn(QStringLiteral("/proc/locks"), lockFile()), QByteArrayList());
    }
};

int main(int argc, char** argv)
{
    if (argc == 4 && qstrcmp(argv[1], "child") == 0)
        return runChild(argv[2], argv[3]);
    if (argc == 3 && qstrcmp(argv[1], "race") == 0)
        return runRace(argv[2]);
    TestProcesses::watch();
    QCoreApplication app(argc, argv);
    FolderLockTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_folderlock.moc"
