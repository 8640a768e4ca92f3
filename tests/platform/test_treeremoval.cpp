// The launcher's one way to remove a tree, in both its modes. Each removal runs in a child of this test under
// an ordinary account (root ignores modes, so read-only folders would prove nothing) with a few descriptors
// only; the fixture is made by descriptor too, as it goes deeper than a path may spell.
#include "heldcall.h"
#include "isolatedprocess.h"
#include "testlimits.h"
#include "testprocesses.h"
#include "treeremoval.h"
#include "uniquefd.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char* const kChildVariable = "BRINDLEMOOR_REMOVAL_CHILD";
// "nobody" and "nogroup", which own the fixture when the test runs as root.
constexpr uid_t kOrdinaryId = 65534;
// Two bytes a level: 6000 bytes of path below the top, more than the system's limit of 4096.
constexpr int kDepth = 3000;
// Far fewer than the levels: a walk that held one descriptor a level would run out.
constexpr rlim_t kChildDescriptors = 32;

// The removal in the child: "tree" or "empty" on the path, or "at": the entry of the path's folder by its
// descriptor. After a "/", what happens at the walk's first removal of a file: "descriptors" (none left to
// open), "moved" (the folder "a" of the path goes to "moved" beside it), while the removal waits. Each
// failure goes to standard output as the path, a tab and the errno.
int runChild(const QByteArray& modeAndEvent, const char* path)
{
    const rlimit limit{kChildDescriptors, kChildDescriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    const QByteArray mode = modeAndEvent.split('/').first();
    const QByteArray event = modeAndEvent.mid(mode.size() + 1);
    const QByteArray top(path);
    const QByteArray folder = top.left(top.lastIndexOf('/'));
    if (event == "descriptors" && !HeldCall::holdFirst(__NR_unlinkat, [] {
            // Every descriptor from the lowest free one on is refused.
            const int lowest = ::fcntl(0, F_DUPFD, 0);
            ::close(lowest);
            const rlimit fewer{rlim_t(lowest), kChildDescriptors};
            ::setrlimit(RLIMIT_NOFILE, &fewer);
        }))
        return 4;
    if (event == "moved" && !HeldCall::holdFirst(__NR_unlinkat, [top, folder] {
            ::rename(QByteArray(top + "/a").constData(), QByteArray(folder + "/moved").constData());
        }))
        return 4;
    const QString target = QFile::decodeName(path);
    QVector<Platform::RemovalFailure> failures;
    if (mode == "at") {
        const Platform::UniqueFd base(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        failures = Platform::removeTreeAt(base.get(), top.mid(folder.size() + 1));
    } else {
        failures = mode == "tree" ? Platform::removeTree(target) : Platform::removeEmptyFolders(target);
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (const Platform::RemovalFailure& failure : failures)
        std::printf("%s\t%d\n", QFile::encodeName(failure.path).constData(), failure.error);
    return 0;
}

// What stands below the folder `fd`, by descriptor: relative paths, folders with a closing "/", links with
// " -> " and their target, sorted.
void listBelow(int fd, const QByteArray& prefix, QByteArrayList& out)
{
    DIR* dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return;
    while (const dirent* item = ::readdir(dir)) {
        const QByteArray name(item->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat info;
        if (::fstatat(::dirfd(dir), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            // On the heap: a tree that was left whole is walked thousands of levels deep.
            QByteArray target(4096, '\0');
            const ssize_t n =
                ::readlinkat(::dirfd(dir), name.constData(), target.data(), size_t(target.size()));
            target.truncate(int(qMax<ssize_t>(n, 0)));
            out.append(prefix + name + " -> " + target);
        } else if (S_ISDIR(info.st_mode)) {
            out.append(prefix + name + '/');
            const int sub =
                ::openat(::dirfd(dir), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                listBelow(sub, prefix + name + '/', out);
                ::close(sub);
            }
        } else {
            out.append(prefix + name);
        }
    }
    ::closedir(dir);
}

} // namespace

class TreeRemovalTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QByteArray root;

    bool asRoot() const { return ::geteuid() == 0; }

    // Gives what the test made to the ordinary account, which the child runs as.
    bool own(int folder, const QByteArray& name, uid_t owner = kOrdinaryId)
    {
        return !asRoot() || ::fchownat(folder, name.constData(), owner, owner, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Makes one entry of a row below the fixture's root: "x/" a folder, "x -> y" a link, else a file, given
    // to the ordinary account, or to root, another account, with a trailing " theirs". "x mode 0555" sets the
    // mode of the entry x made before. "@OUT@" is the folder outside that links lead to; "@DEEP@/" a chain of
    // kDepth folders, one inside the other.
    bool make(QByteArray entry)
    {
        entry.replace("@OUT@", root + "/out");
        const int modeAt = entry.indexOf(" mode ");
        const mode_t mode = modeAt >= 0 ? mode_t(entry.mid(modeAt + 6).toUInt(nullptr, 8)) : 0;
        if (modeAt >= 0)
            entry.truncate(modeAt);
        const bool theirs = entry.endsWith(" theirs");
        if (theirs)
            entry.chop(7);
        const int arrow = entry.indexOf(" -> ");
        const QByteArray path = arrow >= 0 ? entry.left(arrow) : entry;
        const int slash = path.lastIndexOf('/', path.size() - 2);
        QByteArray name = path.mid(slash + 1);
        if (name.endsWith('/'))
            name.chop(1);
        const QByteArray parent = slash < 0 ? root : root + '/' + path.left(slash);
        const int folder = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return false;
        bool ok = false;
        if (modeAt >= 0) {
            ok = ::fchmodat(folder, name.constData(), mode, 0) == 0;
        } else if (name == "@DEEP@") {
            int fd = ::dup(folder);
            ok = fd >= 0;
            for (int level = 0; ok && level < kDepth; ++level) {
                ok = ::mkdirat(fd, "d", 0755) == 0 && own(fd, "d");
                const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ::close(fd);
                fd = next;
                ok = ok && fd >= 0;
            }
            if (fd >= 0)
                ::close(fd);
        } else {
            if (arrow >= 0) {
                ok = ::symlinkat(entry.mid(arrow + 4).constData(), folder, name.constData()) == 0;
            } else if (path.endsWith('/')) {
                ok = ::mkdirat(folder, name.constData(), 0755) == 0;
            } else {
                const int fd =
                    ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                ok = fd >= 0 && ::write(fd, "x", 1) == 1;
                if (fd >= 0)
                    ::close(fd);
            }
            ok = ok && own(folder, name, theirs ? 0 : kOrdinaryId);
        }
        ::close(folder);
        return ok;
    }

    QByteArrayList remaining() const
    {
        QByteArrayList out;
        const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        listBelow(fd, QByteArray(), out);
        ::close(fd);
        std::sort(out.begin(), out.end());
        return out;
    }

private slots:
    void init()
    {
        dir.reset(new QTemporaryDir());
        QVERIFY(dir->isValid());
        root = QFile::encodeName(dir->path());
        QVERIFY(asRoot() ? ::chown(root.constData(), kOrdinaryId, kOrdinaryId) == 0 : true);
        // What every link of a row leads to; it must come through whole.
        for (const char* entry : {"out/", "out/keep", "out/empty/"})
            QVERIFY(make(entry));
    }

    void cleanup()
    {
        // Rights given back, then whatever a row left goes, however deep and whatever its names.
        QProcess::execute(QStringLiteral("chmod"),
                          {QStringLiteral("-R"), QStringLiteral("u+rwx"), dir->path()});
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir->path()});
        dir.reset();
    }

    void removal_data()
    {
        // "tree": removeTree of "t"; "at": removeTreeAt of "t" in its folder's descriptor; "empty":
        // removeEmptyFolders of "t". After a "/", what happens at the first removal of a file (runChild).
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QByteArrayList>("fixture");
        QTest::addColumn<QByteArrayList>("left"); // what stands besides "out/" and its content
        QTest::addColumn<QStringList>("failures");
        const QByteArrayList none;

        QTest::newRow("names that are not UTF-8")
            << QByteArray("tree")
            << QByteArrayList{"t/", "t/n\x80me", "t/d\xff\xfe/", "t/d\xff\xfe/n\x80me", "t/d\xff\xfe/e\x80/"}
            << none << QStringList();
        QTest::newRow("by descriptor, names that are not UTF-8")
            << QByteArray("at") << QByteArrayList{"t/", "t/n\x80me", "t/d\xff\xfe/", "t/d\xff\xfe/e\x80/"}
            << none << QStringList();
        // The walk cannot go back up: what stays is named with the reason, not taken for gone.
        const QByteArrayList chain{"t/", "t/a/", "t/a/b/", "t/a/b/f"};
        QTest::newRow("no descriptor left for the way up")
            << QByteArray("tree/descriptors") << chain << QByteArrayList{"t/", "t/a/", "t/a/b/"}
            << QStringList{"t/a/b Too many open files"};
        QTest::newRow("a folder moved meanwhile")
            << QByteArray("tree/moved") << chain << QByteArrayList{"moved/"}
            << QStringList{"t/a Stale file handle"};
        QTest::newRow("by descriptor, a folder moved meanwhile")
            << QByteArray("at/moved") << chain << QByteArrayList{"moved/"}
            << QStringList{"t/a Stale file handle"};
        QTest::newRow("links to outside are removed, not followed")
            << QByteArray("tree")
            << QByteArrayList{"t/", "t/out -> @OUT@", "t/in/", "t/in/keep -> @OUT@/keep"} << none
            << QStringList();
        QTest::newRow("the path itself a link")
            << QByteArray("tree") << QByteArrayList{"t -> @OUT@"} << none << QStringList();
        QTest::newRow("a file") << QByteArray("tree") << QByteArrayList{"t"} << none << QStringList();
        QTest::newRow("nothing there") << QByteArray("tree") << none << none << QStringList();
        QTest::newRow("folders without rights for their owner")
            << QByteArray("tree") << QByteArrayList{"t/",
                                                    "t/ro/",
                                                    "t/ro/f",
                                                    "t/ro/e/",
                                                    "t/ro mode 0555",
                                                    "t/none/",
                                                    "t/none/f",
                                                    "t/none mode 0000",
                                                    "t/t/",
                                                    "t/t/f",
                                                    "t/t mode 0300",
                                                    "t mode 0500"}
            << none << QStringList();
        QTest::newRow("deeper than a path and the descriptors")
            << QByteArray("tree") << QByteArrayList{"t/", "t/@DEEP@/"} << none << QStringList();
        // Only the file that cannot go is named, not the folders above it, which keep it.
        QTest::newRow("another account's folder")
            << QByteArray("tree")
            << QByteArrayList{"t/", "t/mine/", "t/mine/f", "t/theirs/ theirs", "t/theirs/f theirs"}
            << QByteArrayList{"t/", "t/theirs/", "t/theirs/f"} << QStringList{"t/theirs/f Permission denied"};

        QTest::newRow("empty folders, deepest first; what holds anything stays")
            << QByteArray("empty") << QByteArrayList{"t/",
                                                     "t/a/",
                                                     "t/a/b/",
                                                     "t/a/b/c/",
                                                     "t/n\x80me/",
                                                     "t/kept/",
                                                     "t/kept/f",
                                                     "t/hidden/",
                                                     "t/hidden/.keep",
                                                     "t/.h/",
                                                     "t/.h/empty/",
                                                     "t/out -> @OUT@",
                                                     "t/linked/",
                                                     "t/linked/l -> @OUT@"}
            << QByteArrayList{"t/",      "t/.h/",    "t/.h/empty/", "t/hidden/",           "t/hidden/.keep",
                              "t/kept/", "t/kept/f", "t/linked/",   "t/linked/l -> @OUT@", "t/out -> @OUT@"}
            << QStringList();
        QTest::newRow("empty folders deeper than a path and the descriptors")
            << QByteArray("empty") << QByteArrayList{"t/", "t/@DEEP@/"} << QByteArrayList{"t/"}
            << QStringList();
        // Rights are not changed in this mode: what may not be removed is reported, and the rest goes.
        QTest::newRow("an empty folder in one without write rights")
            << QByteArray("empty") << QByteArrayList{"t/", "t/ro/", "t/ro/e/", "t/ro mode 0555", "t/x/"}
            << QByteArrayList{"t/", "t/ro/", "t/ro/e/"} << QStringList{"t/ro/e Permission denied"};
    }

    void removal()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QByteArrayList, fixture);
        QFETCH(QByteArrayList, left);
        QFETCH(QStringList, failures);
        if (!asRoot() && fixture.join('\n').contains(" theirs"))
            QSKIP("another account's files need root to make");
        for (const QByteArray& entry : qAsConst(fixture))
            QVERIFY2(make(entry), entry.constData());

        IsolatedProcess child(QCoreApplication::applicationFilePath());
        child.environment().insert(QLatin1String(kChildVariable), QString::fromLatin1(mode));
        QVERIFY(child.startAsOrdinaryUser({QFile::decodeName(root + "/t")}));
        QVERIFY(child.waitForFinished(TestLimits::kHungMs));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.standardError().constData());

        QStringList reported;
        for (const QByteArray& line : child.standardOutput().split('\n')) {
            const QList<QByteArray> parts = line.split('\t');
            if (parts.size() == 2)
                reported.append(QFile::decodeName(parts[0].mid(root.size() + 1)) + QLatin1Char(' ') +
                                qt_error_string(parts[1].toInt()));
        }
        QCOMPARE(reported, failures);
        QByteArrayList expected{"out/", "out/empty/", "out/keep"};
        for (QByteArray entry : qAsConst(left))
            expected.append(entry.replace("@OUT@", root + "/out"));
        std::sort(expected.begin(), expected.end());
        QCOMPARE(remaining(), expected);
    }
};

int main(int argc, char** argv)
{
    const QByteArray mode = qgetenv(kChildVariable);
    if (!mode.isEmpty())
        return argc == 2 ? runChild(mode, argv[1]) : 3;
    // A mark of this process's own: another test's clean-up ends only its own children.
    TestProcesses::watch();
    QCoreApplication app(argc, argv);
    TreeRemovalTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_treeremoval.moc"
