#include "bundlefixture.h"
#include "bundletools.h"
#include "folderlock.h"
#include "folderswap.h"
#include "fsfault.h"
#include "isolatedprocess.h"
#include "logcapture.h"
#include "selfupdate.h"
#include "selfupdate_p.h"
#include "testenv.h"
#include "testlimits.h"
#include "treeremoval.h"
#include "zipwriter.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

using namespace BundleFixture;

namespace {

const QString kExecutable = QStringLiteral("brindlemoor-launcher");
const QString kVerifyFailed = QStringLiteral("update bundle failed codesign --verify - aborting");
const QString kTwoRenames =
    QStringLiteral("the file system cannot exchange two folders; moving the bundles one after the other");
const Platform::ToolLimits kLimits{10000, 60000};
// Two ordinary accounts and a group they share, by number: no entry in the account list is needed.
const uint kAccountA = 61001;
const uint kAccountB = 61002;
const uint kSharedGroup = 61000;
// A bare number would pass for the start limit alone.
static_assert(!std::is_convertible<int, Platform::ToolLimits>::value, "tool limits are given explicitly");

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The inode of the update lock's file this process holds open, as text; empty when it holds none.
QByteArray lockFileHeld()
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : descriptors.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(descriptors.absoluteFilePath(fd));
        struct stat info;
        if (target.contains(QLatin1String("/.bml-update.lock")) &&
            ::stat(QFile::encodeName(descriptors.absoluteFilePath(fd)).constData(), &info) == 0)
            return QByteArray::number(quint64(info.st_ino));
    }
    return QByteArray();
}

// Runs as a child of the test under an ordinary account: "install" a payload file, or the "cleanup" of a
// start.
int runChild(const QByteArray& mode, const QStringList& arguments)
{
    const SelfUpdate::RunningBundle bundle = SelfUpdate::bundleAt(arguments.value(1), kExecutable, kLimits);
    if (mode == "install" && arguments.size() == 3) {
        QFile payload(arguments.at(2));
        if (!payload.open(QIODevice::ReadOnly))
            return 2;
        SelfUpdate::relaunchBundle(payload.readAll(), bundle);
        return 0;
    }
    // A launcher that ends at once, as by kill -9 or a power cut, when its installation reaches a step; with
    // "no-exchange", on a file system that cannot exchange two folders.
    if (mode == "stop" && (arguments.size() == 4 || arguments.value(4) == QLatin1String("no-exchange"))) {
        Platform::emulateNoRenameFlags(arguments.size() == 5);
        QFile payload(arguments.at(2));
        if (!payload.open(QIODevice::ReadOnly))
            return 2;
        const auto at = SelfUpdate::Step(arguments.at(3).toInt());
        SelfUpdate::setStepHook([at](SelfUpdate::Step step) {
            if (step == at)
                ::kill(::getpid(), SIGKILL);
        });
        SelfUpdate::relaunchBundle(payload.readAll(), bundle);
        return 5;
    }
    // A launcher whose updates, one after another, take the staging lock and let go of it: while it holds
    // the lock, a marker made with O_EXCL for the lock's file must be free, or another one holds the lock on
    // that file too. (Where the file was removed or replaced, the next comer locks a new one: the holder of
    // the old one finds out before it swaps.)
    if (mode == "take" && arguments.size() == 4) {
        // Thousands of "in use" lines otherwise.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        const QByteArray marker = QFile::encodeName(arguments.at(2));
        for (int taken = 0; taken < arguments.at(3).toInt();) {
            if (SelfUpdate::beginStagedPayload(bundle).isEmpty()) {
                QThread::yieldCurrentThread();
                continue;
            }
            const QByteArray held = marker + '-' + lockFileHeld();
            const int fd = ::open(held.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                return 6;
            ::close(fd);
            ::unlink(held.constData());
            SelfUpdate::abandonStagedPayload(bundle.path);
            ++taken;
        }
        return 0;
    }
    // A launcher held where its two renames leave the bundle's path empty: "empty" on its output there, and
    // on when a line comes in. "installed" or "refused" at the end.
    if (mode == "hold empty" && arguments.size() == 3) {
        QFile payload(arguments.at(2));
        if (!payload.open(QIODevice::ReadOnly))
            return 2;
        SelfUpdate::setStepHook([](SelfUpdate::Step step) {
            if (step != SelfUpdate::Step::BundlePathEmpty)
                return;
            std::fputs("empty\n", stdout);
            std::fflush(stdout);
            QFile in;
            if (in.open(stdin, QIODevice::ReadOnly))
                in.readLine();
        });
        std::fputs(SelfUpdate::relaunchBundle(payload.readAll(), bundle) ? "installed\n" : "refused\n",
                   stdout);
        return 0;
    }
    if (mode == "cleanup" && arguments.size() == 2) {
        SelfUpdate::cleanupStaleUpdate(bundle);
        return 0;
    }
    // Another launcher with its download of the payload file under way: "held" once the payload is in its
    // staging folder, then the installation when a line comes in.
    if (mode == "hold" && arguments.size() == 3) {
        QFile payload(arguments.at(2));
        QFile staged(SelfUpdate::beginStagedPayload(bundle));
        if (!payload.open(QIODevice::ReadOnly) || !staged.open(QIODevice::WriteOnly) ||
            staged.write(payload.readAll()) != payload.size())
            return 2;
        staged.close();
        std::fputs("held\n", stdout);
        std::fflush(stdout);
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly) || in.readLine().isEmpty())
            return 2;
        return SelfUpdate::relaunchStaged(bundle) ? 0 : 4;
    }
    return 3;
}

// Gives the folder, and what is in it, to the account and group, with the folder's mode.
bool giveTo(const QString& folder, uint uid, uint gid, int mode)
{
    return QProcess::execute(QStringLiteral("chown"),
                             {QStringLiteral("-R"), QStringLiteral("%1:%2").arg(uid).arg(gid), folder}) ==
               0 &&
           ::chmod(QFile::encodeName(folder).constData(), mode_t(mode)) == 0;
}

// An installation on a thread of its own, held at one step until go().
class HeldInstallation
{
public:
    HeldInstallation(SelfUpdate::Step at, const std::function<bool()>& install)
    {
        SelfUpdate::setStepHook([this, at](SelfUpdate::Step step) {
            if (step != at)
                return;
            m_reached.release();
            m_go.acquire();
        });
        m_thread.reset(QThread::create([this, install] { m_installed = install(); }));
        m_thread->start();
    }
    ~HeldInstallation()
    {
        go();
        m_thread->wait(TestLimits::kHungMs);
        SelfUpdate::setStepHook({});
    }

    bool waitUntilReached() { return m_reached.tryAcquire(1, 60000); }
    void go() { m_go.release(); }
    // Lets it go on and waits for its end: true when it installed.
    bool finish()
    {
        go();
        return m_thread->wait(TestLimits::kHungMs) && m_installed;
    }

private:
    QSemaphore m_reached;
    QSemaphore m_go;
    QScopedPointer<QThread> m_thread;
    bool m_installed = false;
};

} // namespace

class SelfUpdateTest : public QObject
{
    Q_OBJECT

    QTemporaryDir keys;
    QString keyA;
    QString keyB;

    std::unique_ptr<QTemporaryDir> dir;
    QString parent;  // holds the running bundle
    QString running; // the running bundle
    QString work;    // where the new bundle is built and zipped
    QString record;  // what the started executable recorded

    QString staging() const { return parent + QStringLiteral("/.bml-update"); }
    QString oldBundle() const { return parent + QStringLiteral("/Brindlemoor.old.app"); }
    QString marker(const QString& bundle) const
    {
        return QString::fromUtf8(readFile(bundle + QStringLiteral("/Contents/Resources/marker.txt")));
    }
    QStringList parentEntries() const
    {
        return QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
    }
    // True when the bundle at the path is whole and signed by the running bundle's signer.
    static bool verifies(const QString& bundle, const QString& requirement)
    {
        return runSigningTool({QStringLiteral("--verify"), QStringLiteral("--deep"),
                               QStringLiteral("--strict"), QStringLiteral("-R"), requirement, bundle}) == 0;
    }

    bool install(const QByteArray& payload, const Platform::ToolLimits& limits = kLimits)
    {
        return SelfUpdate::relaunchBundle(payload, SelfUpdate::bundleAt(running, kExecutable, limits));
    }

    // The new bundle, built in the work folder under name.
    QString newBundle(const QString& name = QStringLiteral("Update.app"))
    {
        const QString bundle = work + QLatin1Char('/') + name;
        return makeBundle(bundle, kExecutable, "new") ? bundle : QString();
    }

    QByteArray zipWork()
    {
        ZipWriter zip;
        return zip.addTree(work, QByteArray()) ? zip.archive() : QByteArray();
    }

    QByteArray signedPayload(const QString& key)
    {
        const QString bundle = newBundle();
        return !bundle.isEmpty() && sign(key, bundle) ? zipWork() : QByteArray();
    }

    // Everything in the temporary folder outside the parent and work folders and the started program's
    // record.
    QStringList outside() const
    {
        QStringList entries;
        for (const QString& entry : tree(dir->path())) {
            if (!entry.startsWith(QLatin1String("Applications/")) &&
                !entry.startsWith(QLatin1String("work/")) && entry != QLatin1String("record.txt"))
                entries.append(entry);
        }
        return entries;
    }

    // A child process of this test in the mode of runChild(), under the current account.
    void startChild(QProcess& child, const QByteArray& mode, const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BRINDLEMOOR_SELFUPDATE_CHILD"), QString::fromLatin1(mode));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.setReadChannel(QProcess::StandardOutput);
        child.start(QCoreApplication::applicationFilePath(), arguments);
    }

    // Another launcher that has downloaded the payload into its staging folder and not yet installed it.
    bool startHolder(QProcess& holder, const QByteArray& payload)
    {
        const QString payloadFile = dir->path() + QStringLiteral("/held.zip");
        if (payload.isEmpty() || !writeFile(payloadFile, payload))
            return false;
        startChild(holder, "hold", {running, payloadFile});
        QByteArray said;
        while (!said.contains("held\n") && holder.waitForReadyRead(TestLimits::kHungMs))
            said += holder.readAllStandardOutput();
        return said.contains("held\n") &&
               QFileInfo(staging() + QStringLiteral("/update.zip")).size() == payload.size();
    }

    // Runs a mode of runChild() under an ordinary account; false when it did not end normally. What it logged
    // goes to log.
    bool runAsOrdinaryUser(const QByteArray& mode, const QStringList& arguments, QByteArray* log)
    {
        IsolatedProcess child(QCoreApplication::applicationFilePath());
        child.environment().insert(QStringLiteral("BRINDLEMOOR_SELFUPDATE_CHILD"), QString::fromLatin1(mode));
        const bool ran = child.startAsOrdinaryUser(arguments) && child.waitForFinished(TestLimits::kHungMs) &&
                         child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        *log = child.standardError();
        return ran;
    }

    // The state after a successful update: the new bundle in place, the old one beside it, nothing else.
    void expectSwapped()
    {
        QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app"),
                              QStringLiteral("Brindlemoor.old.app")}));
        QCOMPARE(readFile(running + QStringLiteral("/Contents/Resources/marker.txt")), QByteArray("new"));
        QCOMPARE(readFile(oldBundle() + QStringLiteral("/Contents/Resources/marker.txt")), QByteArray("old"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(keys.isValid());
        QVERIFY(makeKeys(keys.path(), keyA, keyB));
    }

    void init()
    {
        dir.reset(new QTemporaryDir());
        QVERIFY(dir->isValid());
        parent = dir->path() + QStringLiteral("/Applications");
        running = parent + QStringLiteral("/Brindlemoor.app");
        work = dir->path() + QStringLiteral("/work");
        record = dir->path() + QStringLiteral("/record.txt");
        QVERIFY(QDir().mkpath(work));
        QVERIFY(makeBundle(running, kExecutable, "old"));
        QVERIFY(sign(keyA, running));
        qputenv("BRINDLEMOOR_ARGRECORDER_FILE", QFile::encodeName(record));
        // The running launcher has started: its start-up clean-up took the update lock, whose file stays.
        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable));
        QVERIFY(QFileInfo(parent + QStringLiteral("/.bml-update.lock")).isFile());
    }

    void cleanup()
    {
        SelfUpdate::setStepHook({});
        Platform::emulateNoRenameFlags(false);
        SelfUpdate::overrideRunningBundle(SelfUpdate::RunningBundle());
        // A case that failed half-way leaves nothing held for the next one.
        SelfUpdate::resetCancel();
        SelfUpdate::abandonPayload();
        // Names that are not UTF-8 are beyond the temporary folder's own removal.
        Platform::removeTree(dir->path());
        dir.reset();
    }

    void updateSwapsBundlesAndRelaunches()
    {
        // Leftovers of an earlier attempt are replaced.
        QVERIFY(writeFile(staging() + QStringLiteral("/x/Stale.app/junk"), "junk"));
        QVERIFY(writeFile(oldBundle() + QStringLiteral("/junk"), "junk"));
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());

        LogCapture log;
        QVERIFY2(install(payload), qPrintable(log.lines().join(QLatin1Char('\n'))));
        QVERIFY(log.lines().contains(QStringLiteral("relaunching updated bundle...")));
        expectSwapped();
        QVERIFY(!QFileInfo::exists(oldBundle() + QStringLiteral("/junk")));

        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
        QCOMPARE(QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 (QStringList{running + QStringLiteral("/Contents/MacOS/") + kExecutable,
                              QStringLiteral("--no-update")}));

        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable));
        QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
        QCOMPARE(readFile(running + QStringLiteral("/Contents/Resources/marker.txt")), QByteArray("new"));
    }

    void emptyPayloadTouchesNothing()
    {
        SelfUpdate::overrideRunningBundle(SelfUpdate::bundleAt(running, kExecutable, kLimits));
        const QStringList before = tree(dir->path());
        LogCapture log;
        QVERIFY(!SelfUpdate::relaunch(QByteArray()));
        QCOMPARE(log.lines(), QStringList{QStringLiteral("Received empty launcher data, aborting update")});
        QCOMPARE(tree(dir->path()), before);
    }

    void refusedUpdateLeavesNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("line"); // @SIZE@: the payload's size, @EXE@: the executable looked at

        const QString notZip =
            QStringLiteral("mac update payload is not a zip archive ( @SIZE@ bytes, starts with ");
        const QString noMachO = QStringLiteral("update bundle has no valid Mach-O at \"@EXE@\"");
        QTest::newRow("3-byte PK") << "pk3" << notZip + QStringLiteral("\"504b01\" ) - aborting update");
        QTest::newRow("HTML page") << "html"
                                   << notZip + QStringLiteral("\"3c21444f43545950\" ) - aborting update");
        QTest::newRow("PK but no zip") << "pk garbage"
                                       << "ditto failed to extract update";
        QTest::newRow("bundle one level deeper") << "nested"
                                                 << "no .app inside update archive";
        QTest::newRow("a file named .app") << "app file"
                                           << "no .app inside update archive";
        QTest::newRow("executable under another name") << "other name" << noMachO;
        QTest::newRow("executable is a script") << "script" << noMachO;
        QTest::newRow("executable shorter than 4 bytes") << "short" << noMachO;
        QTest::newRow("unsigned bundle") << "unsigned" << kVerifyFailed;
        QTest::newRow("signed by another key") << "other key" << kVerifyFailed;
        QTest::newRow("file changed after signing") << "changed" << kVerifyFailed;
        QTest::newRow("extra file after signing") << "extra" << kVerifyFailed;
        QTest::newRow("link out of the bundle") << "link out" << kVerifyFailed;
        QTest::newRow("bundle folder is a link") << "bundle link" << kVerifyFailed;
        QTest::newRow("unsigned running bundle") << "unsigned running" << kVerifyFailed;
    }

    void refusedUpdateLeavesNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, line);

        QByteArray payload;
        QString bundle;
        if (kind == QLatin1String("pk3")) {
            payload = QByteArray("PK\x01", 3);
        } else if (kind == QLatin1String("html")) {
            payload = "<!DOCTYPE html><html><head><title>404 Not Found</title></head></html>\n";
        } else if (kind == QLatin1String("pk garbage")) {
            payload = "PK\x03\x04 this is no zip archive at all";
        } else if (kind == QLatin1String("nested")) {
            bundle = newBundle(QStringLiteral("Folder/Update.app"));
            QVERIFY(sign(keyA, bundle));
        } else if (kind == QLatin1String("app file")) {
            QVERIFY(writeFile(work + QStringLiteral("/Update.app"), "PK"));
        } else if (kind == QLatin1String("other name") || kind == QLatin1String("script") ||
                   kind == QLatin1String("short")) {
            bundle = newBundle();
            const QString exe = bundle + QStringLiteral("/Contents/MacOS/") + kExecutable;
            if (kind == QLatin1String("other name"))
                QVERIFY(QFile::rename(exe, bundle + QStringLiteral("/Contents/MacOS/other-launcher")));
            else
                QVERIFY(writeFile(exe,
                                  kind == QLatin1String("script") ? "#!/bin/sh\nexit 0\n"
                                                                  : "\x7f"
                                                                    "EL",
                                  0755));
            QVERIFY(sign(keyA, bundle));
        } else if (kind == QLatin1String("unsigned")) {
            bundle = newBundle();
        } else if (kind == QLatin1String("other key")) {
            bundle = newBundle();
            QVERIFY(sign(keyB, bundle));
        } else if (kind == QLatin1String("changed") || kind == QLatin1String("extra")) {
            bundle = newBundle();
            QVERIFY(sign(keyA, bundle));
            QVERIFY(
                writeFile(bundle + (kind == QLatin1String("changed") ? QStringLiteral("/Contents/Info.plist")
                                                                     : QStringLiteral("/Contents/extra.txt")),
                          "tampered"));
        } else if (kind == QLatin1String("link out")) {
            bundle = newBundle();
            QVERIFY(sign(keyA, bundle));
            QVERIFY(QFile::link(QStringLiteral("../../../../../outside"),
                                bundle + QStringLiteral("/Contents/Resources/out")));
        } else if (kind == QLatin1String("bundle link")) {
            // A link named like a bundle, to a validly signed bundle elsewhere: the running one itself.
            ZipWriter zip;
            zip.addSymlink("Update.app", running.toUtf8());
            payload = zip.archive();
        } else if (kind == QLatin1String("unsigned running")) {
            bundle = newBundle();
            QVERIFY(sign(keyA, bundle));
            QVERIFY(QDir(running + QStringLiteral("/Contents/_CodeSignature")).removeRecursively());
        }
        if (payload.isEmpty())
            payload = zipWork();
        QVERIFY(!payload.isEmpty());
        line.replace(QStringLiteral("@SIZE@"), QString::number(payload.size()));
        line.replace(QStringLiteral("@EXE@"),
                     staging() + QStringLiteral("/x/Update.app/Contents/MacOS/") + kExecutable);

        const QStringList before = tree(dir->path());
        LogCapture log;
        QVERIFY(!install(payload));
        QVERIFY2(log.lines().contains(line), qPrintable(log.lines().join(QLatin1Char('\n'))));
        QCOMPARE(tree(dir->path()), before);
        QVERIFY(!QFileInfo::exists(record));
    }

    void fifoAtTheExecutableIsNotOpened_data()
    {
        QTest::addColumn<QString>("kind");
        // Unzip makes no FIFO itself: a link in the archive leads to one made beside it.
        QTest::newRow("FIFO in the new bundle") << "fifo";
        QTest::newRow("executable links to a FIFO") << "link";
    }

    void fifoAtTheExecutableIsNotOpened()
    {
        QFETCH(QString, kind);
        const QString outsideBundle = dir->path() + QStringLiteral("/Fifo.app");
        const QString fifo = outsideBundle + QStringLiteral("/Contents/MacOS/") + kExecutable;
        QVERIFY(QDir().mkpath(QFileInfo(fifo).absolutePath()));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0755), 0);
        ZipWriter zip;
        if (kind == QLatin1String("fifo")) {
            zip.addSymlink("Update.app", outsideBundle.toUtf8());
        } else {
            const QString bundle = newBundle();
            QVERIFY(QFile::remove(bundle + QStringLiteral("/Contents/MacOS/") + kExecutable));
            QVERIFY(zip.addTree(work, QByteArray()));
            zip.addSymlink("Update.app/Contents/MacOS/" + kExecutable.toUtf8(), fifo.toUtf8());
        }

        const QStringList before = tree(dir->path());
        LogCapture log;
        bool installed = true;
        QScopedPointer<QThread> installer(QThread::create([&] { installed = install(zip.archive()); }));
        QElapsedTimer clock;
        clock.start();
        installer->start();
        // An open of the FIFO would wait for a writer forever: the installer must be done long before.
        const bool finished = installer->wait(TestLimits::kHungMs);
        if (!finished) {
            // Release the blocked reader, so that the test ends either way.
            for (int i = 0; i < 100 && installer->isRunning(); ++i) {
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
                installer->wait(100);
            }
            QVERIFY(installer->wait(TestLimits::kHungMs));
        }
        QVERIFY2(finished,
                 qPrintable(QStringLiteral("installer still busy after %1 ms").arg(clock.elapsed())));
        QVERIFY(!installed);
        const QString line =
            QStringLiteral("update bundle has no valid Mach-O at ") +
            quoted(staging() + QStringLiteral("/x/Update.app/Contents/MacOS/") + kExecutable);
        QVERIFY2(log.lines().contains(line), qPrintable(log.lines().join(QLatin1Char('\n'))));
        QCOMPARE(tree(dir->path()), before);
        QVERIFY(!QFileInfo::exists(record));
    }

    void executableMayLinkToAFileInsideTheBundle()
    {
        // Links are resolved before the test for a regular file: a signed link inside the bundle passes.
        const QString bundle = newBundle();
        const QString macos = bundle + QStringLiteral("/Contents/MacOS/");
        QVERIFY(QFile::rename(macos + kExecutable, macos + QStringLiteral("real-launcher")));
        QVERIFY(QFile::link(QStringLiteral("real-launcher"), macos + kExecutable));
        QVERIFY(sign(keyA, bundle));
        const QByteArray payload = zipWork();
        QVERIFY(!payload.isEmpty());

        LogCapture log;
        QVERIFY2(install(payload), qPrintable(log.lines().join(QLatin1Char('\n'))));
        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        expectSwapped();
        QCOMPARE(QFileInfo(running + QStringLiteral("/Contents/MacOS/") + kExecutable).symLinkTarget(),
                 running + QStringLiteral("/Contents/MacOS/real-launcher"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
    }

    void hangingToolIsKilledAtTheLimit()
    {
        const QString tool = running + QStringLiteral("/Contents/MacOS/codesign");
        const QString pidFile = dir->path() + QStringLiteral("/tool.pid");
        QVERIFY(writeFile(tool, "#!/bin/sh\necho $$ > '" + pidFile.toUtf8() + "'\nexec sleep 600\n", 0755));
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());

        const QStringList before = tree(dir->path());
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!install(payload, Platform::ToolLimits{10000, 1000}));
        // Far below the tool's own 600 s: it was ended, not waited for.
        QVERIFY(clock.elapsed() < TestLimits::kHungMs);
        QVERIFY2(log.lines().contains(quoted(tool) + QStringLiteral(" timed out")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        QVERIFY(log.lines().contains(kVerifyFailed));
        QCOMPARE(log.lines().indexOf(kVerifyFailed),
                 log.lines().indexOf(quoted(tool) + QStringLiteral(" timed out")) + 1);

        const QByteArray pid = readFile(pidFile).trimmed();
        QVERIFY(!pid.isEmpty());
        QCOMPARE(::kill(static_cast<pid_t>(pid.toLong()), 0), -1);
        QCOMPARE(errno, ESRCH);
        QVERIFY(QFile::remove(pidFile));
        QCOMPARE(tree(dir->path()), before);
    }

    void missingToolCannotStart()
    {
        const QString tool = running + QStringLiteral("/Contents/MacOS/codesign");
        QVERIFY(QFile::remove(tool));
        const QByteArray payload = signedPayload(keyA);
        const QStringList before = tree(dir->path());
        LogCapture log;
        QVERIFY(!install(payload));
        QVERIFY2(log.lines().contains(QStringLiteral("could not start ") + quoted(tool)),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        QVERIFY(log.lines().contains(kVerifyFailed));
        QCOMPARE(tree(dir->path()), before);
    }

    void failedSwapKeepsTheRunningBundle()
    {
        // A signing tool that accepts the bundle and then takes it away, so that it cannot be swapped in.
        QVERIFY(writeFile(running + QStringLiteral("/Contents/MacOS/codesign"),
                          "#!/bin/sh\n"
                          "case \"$1\" in\n"
                          "-d) echo 'designated => sha256:" +
                              QByteArray(64, '0') +
                              "'; exit 0 ;;\n"
                              "--verify) for last; do :; done; rm -rf \"$last\"; exit 0 ;;\n"
                              "esac\nexit 1\n",
                          0755));
        const QByteArray payload = signedPayload(keyA);
        const QStringList before = tree(dir->path());
        LogCapture log;
        QVERIFY(!install(payload));
        QVERIFY2(log.lines().contains(
                     QStringLiteral("could not move current bundle aside (read-only location?) - aborting")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        // The system's reason follows; a missing folder is no file system that cannot exchange.
        QCOMPARE(
            log.lines().value(log.lines().indexOf(QStringLiteral(
                                  "could not move current bundle aside (read-only location?) - aborting")) +
                              1),
            QStringLiteral("reason: ") + quoted(qt_error_string(ENOENT)));
        QVERIFY(!log.lines().contains(kTwoRenames));
        QCOMPARE(tree(dir->path()), before);
        QCOMPARE(readFile(running + QStringLiteral("/Contents/Resources/marker.txt")), QByteArray("old"));
    }

    // Where the file system cannot exchange two folders (renameat2 answers EINVAL for RENAME_EXCHANGE and
    // RENAME_NOREPLACE, as FUSE does), the bundles move one after the other. Each refusal of a rename is
    // logged, with the system's reason on the next line, and leaves the running bundle at its path.
    void swapWithoutExchange_data()
    {
        QTest::addColumn<QString>("meanwhile"); // done at a step of the swap
        QTest::addColumn<QString>("line");      // the line of the refusal; none when it installs
        QTest::addColumn<int>("error");
        QTest::newRow("installed") << "nothing" << QString() << 0;
        QTest::newRow("the new bundle gone before its rename")
            << "new bundle gone"
            << "could not move new bundle into place; rolling back" << ENOENT;
        QTest::newRow("a folder put at the old-bundle path")
            << "old bundle path taken"
            << "could not move current bundle aside (read-only location?) - aborting" << EEXIST;
    }

    void swapWithoutExchange()
    {
        QFETCH(QString, meanwhile);
        QFETCH(QString, line);
        QFETCH(int, error);
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());
        QStringList expected = tree(dir->path());
        SelfUpdate::setStepHook([&](SelfUpdate::Step step) {
            if (meanwhile == QLatin1String("new bundle gone") && step == SelfUpdate::Step::BundlePathEmpty)
                QDir(staging() + QStringLiteral("/x/Update.app")).removeRecursively();
            if (meanwhile == QLatin1String("old bundle path taken") &&
                step == SelfUpdate::Step::OldBundleCleared)
                QDir().mkpath(oldBundle() + QStringLiteral("/taken"));
        });
        Platform::emulateNoRenameFlags(true);

        LogCapture log;
        const bool installed = install(payload);
        QVERIFY2(log.lines().contains(kTwoRenames), qPrintable(log.text()));
        QVERIFY(!QFileInfo::exists(staging()));
        if (line.isEmpty()) {
            QVERIFY2(installed, qPrintable(log.text()));
            QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
            expectSwapped();
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
            return;
        }
        QVERIFY(!installed);
        const int at = log.lines().indexOf(line);
        QVERIFY2(at >= 0, qPrintable(log.text()));
        QCOMPARE(log.lines().value(at + 1), QStringLiteral("reason: ") + quoted(qt_error_string(error)));
        QCOMPARE(marker(running), QStringLiteral("old"));
        if (meanwhile == QLatin1String("old bundle path taken")) {
            expected << QStringLiteral("Applications/Brindlemoor.old.app/")
                     << QStringLiteral("Applications/Brindlemoor.old.app/taken/");
            expected.sort();
        }
        QCOMPARE(tree(dir->path()), expected);
        QVERIFY(!QFileInfo::exists(record));
    }

    void readOnlyParentFolder()
    {
        SmallFilesystem fs(parent, 64 * 1024 * 1024);
        if (!fs.ok())
            QSKIP(qPrintable(fs.reason()));
        QVERIFY(makeBundle(running, kExecutable, "old"));
        QVERIFY(sign(keyA, running));
        QVERIFY2(fs.makeReadOnly(), qPrintable(fs.reason()));
        const QByteArray payload = signedPayload(keyA);
        const QStringList before = tree(dir->path());

        LogCapture log;
        QVERIFY(!install(payload));
        QVERIFY2(log.lines().contains(QStringLiteral("could not create update workdir ") + quoted(staging())),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        QCOMPARE(tree(dir->path()), before);
    }

    void payloadLargerThanTheFreeSpace()
    {
        // Room for the running bundle, whose tools are larger in some builds (sanitizers), and a little more.
        SmallFilesystem fs(parent, treeSize(running) + 2 * 1024 * 1024);
        if (!fs.ok())
            QSKIP(qPrintable(fs.reason()));
        QVERIFY(makeBundle(running, kExecutable, "old"));
        QVERIFY(sign(keyA, running));
        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable));
        const qint64 free = fs.freeBytes();
        QVERIFY(free > 0);
        // Passes the zip test, then cannot be written whole: a megabyte more than there is room for.
        const QByteArray payload = QByteArray("PK\x03\x04") + QByteArray(int(free) + 1024 * 1024, '\0');
        const QStringList before = tree(dir->path());

        LogCapture log;
        QVERIFY(!install(payload));
        QVERIFY2(log.lines().contains(QStringLiteral("could not stage update archive")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        QVERIFY(!log.lines().contains(QStringLiteral("ditto failed to extract update")));
        QVERIFY(!QFileInfo::exists(staging()));
        QCOMPARE(tree(dir->path()), before);
        QCOMPARE(fs.freeBytes(), free);
    }

    void bundleThatCannotBeMovedAsideStays()
    {
        // A bundle that is a mount point of its own cannot be renamed, whatever the rights on its folder.
        SmallFilesystem fs(running, 64 * 1024 * 1024);
        if (!fs.ok())
            QSKIP(qPrintable(fs.reason()));
        QVERIFY(makeBundle(running, kExecutable, "old"));
        QVERIFY(sign(keyA, running));
        const QByteArray payload = signedPayload(keyA);
        const QStringList before = tree(dir->path());
        QVERIFY(writeFile(oldBundle() + QStringLiteral("/Contents/Resources/marker.txt"), "older"));

        LogCapture log;
        QVERIFY(!install(payload));
        QVERIFY2(log.lines().contains(
                     QStringLiteral("could not move current bundle aside (read-only location?) - aborting")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        // The earlier old bundle is gone, the running one untouched, no staging folder.
        QCOMPARE(tree(dir->path()), before);
    }

    // A refusal for a reason the system gives says it on the next line.
    void refusalsLogTheirCause_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("error");
        QTest::newRow("read-only folder") << "read-only"
                                          << "could not create update workdir @STAGING@" << EROFS;
        QTest::newRow("full disk") << "full"
                                   << "could not stage update archive" << ENOSPC;
    }

    void refusalsLogTheirCause()
    {
        QFETCH(QString, fault);
        QFETCH(QString, line);
        QFETCH(int, error);
        SmallFilesystem fs(parent, treeSize(running) + 2 * 1024 * 1024);
        if (!fs.ok())
            QSKIP(qPrintable(fs.reason()));
        QVERIFY(makeBundle(running, kExecutable, "old"));
        QVERIFY(sign(keyA, running));
        QByteArray payload = signedPayload(keyA);
        if (fault == QLatin1String("read-only"))
            QVERIFY2(fs.makeReadOnly(), qPrintable(fs.reason()));
        else
            payload += QByteArray(int(fs.freeBytes()) + 1024 * 1024, '\0');
        line.replace(QStringLiteral("@STAGING@"), quoted(staging()));

        LogCapture log;
        QVERIFY(!install(payload));
        const int at = log.lines().indexOf(line);
        QVERIFY2(at >= 0, qPrintable(log.text()));
        QCOMPARE(log.lines().value(at + 1), QStringLiteral("reason: ") + quoted(qt_error_string(error)));
    }

    void notRunningFromABundle_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain folder") << "brindlemoor";
        QTest::newRow("upper-case suffix") << "Brindlemoor.APP";
        QTest::newRow("no such bundle") << "Missing.app";
    }

    void notRunningFromABundle()
    {
        QFETCH(QString, name);
        running = parent + QLatin1Char('/') + name;
        if (name != QLatin1String("Missing.app"))
            QVERIFY(makeBundle(running, kExecutable, "old"));
        const QByteArray payload = signedPayload(keyA);
        const QStringList before = tree(dir->path());
        LogCapture log;
        QVERIFY(!install(payload));
        QVERIFY2(log.lines().contains(QStringLiteral("not running from a .app bundle ( ") + quoted(running) +
                                      QStringLiteral(" ) - aborting update")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        QCOMPARE(tree(dir->path()), before);
    }

    void runningFromTheOldBundlePathKeepsIt()
    {
        running = oldBundle();
        QVERIFY(makeBundle(running, kExecutable, "old"));
        QVERIFY(sign(keyA, running));
        const QByteArray payload = signedPayload(keyA);
        const QStringList before = tree(dir->path());

        LogCapture log;
        QVERIFY(!install(payload));
        // No rename was refused: the cause is its own.
        const int at = log.lines().indexOf(
            QStringLiteral("running bundle is the moved-aside bundle; leaving it in place: ") +
            quoted(running));
        QVERIFY2(at >= 0, qPrintable(log.text()));
        QCOMPARE(log.lines().value(at + 1),
                 QStringLiteral("reason: the update would replace the bundle this launcher runs from"));
        QVERIFY(!log.text().contains(QStringLiteral("(read-only location?)")));
        QCOMPARE(tree(dir->path()), before);

        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable));
        QCOMPARE(tree(dir->path()), before);
    }

    void linkAtTheStagingPathIsNotFollowed()
    {
        const QString elsewhere = dir->path() + QStringLiteral("/elsewhere");
        QVERIFY(writeFile(elsewhere + QStringLiteral("/precious.txt"), "precious"));
        QVERIFY(QFile::link(elsewhere, staging()));
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(install(payload));
        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        expectSwapped();
        QCOMPARE(tree(elsewhere), QStringList{QStringLiteral("precious.txt")});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
    }

    void linkAtTheOldBundlePathIsNotFollowed_data()
    {
        QTest::addColumn<QString>("target"); // @ELSEWHERE@, @RUNNING@: the folders of the test
        QTest::newRow("link to a folder elsewhere") << "@ELSEWHERE@";
        QTest::newRow("link to the running bundle") << "@RUNNING@";
        QTest::newRow("link that leads nowhere") << "@ELSEWHERE@/missing";
    }

    void linkAtTheOldBundlePathIsNotFollowed()
    {
        QFETCH(QString, target);
        const QString elsewhere = dir->path() + QStringLiteral("/elsewhere");
        QVERIFY(writeFile(elsewhere + QStringLiteral("/precious.txt"), "precious"));
        target.replace(QStringLiteral("@ELSEWHERE@"), elsewhere)
            .replace(QStringLiteral("@RUNNING@"), running);
        QVERIFY(QFile::link(target, oldBundle()));
        const QStringList runningBefore = tree(running);
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());

        LogCapture log;
        QVERIFY2(install(payload), qPrintable(log.lines().join(QLatin1Char('\n'))));
        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        // The link itself gave way to the moved-aside bundle, whole; nothing behind the link was touched.
        expectSwapped();
        QVERIFY(!QFileInfo(oldBundle()).isSymLink());
        QCOMPARE(tree(oldBundle()), runningBefore);
        QCOMPARE(tree(elsewhere), QStringList{QStringLiteral("precious.txt")});
        QCOMPARE(readFile(elsewhere + QStringLiteral("/precious.txt")), QByteArray("precious"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
    }

    // Unzip writes an archive's names byte for byte, before any check, and one need not be UTF-8 (here the
    // bytes 6e 80 6d 65), nor free of control characters. The signature alone decides whether the update goes
    // in; the staging folder goes either way, and so does the moved-aside bundle at the next start, or every
    // later update would fail.
    void nameThatIsNotUtf8_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QByteArray>("name");
        const QByteArray notUtf8("n\x80me");
        QTest::newRow("a signed file of the bundle") << "signed" << true << notUtf8;
        QTest::newRow("a file added to the bundle after signing") << "unsigned" << false << notUtf8;
        QTest::newRow("a folder beside the bundle") << "beside" << true << notUtf8;
        QTest::newRow("a signed file named with a newline") << "signed" << true << QByteArray("a\nb");
        QTest::newRow("a signed file named with the byte ff") << "signed" << true << QByteArray("n\x80m\xff");
    }

    void nameThatIsNotUtf8()
    {
        QFETCH(QString, where);
        QFETCH(bool, installed);
        QFETCH(QByteArray, name);
        const auto writeRaw = [](const QByteArray& path) {
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const bool written = fd >= 0 && ::write(fd, "odd", 3) == 3;
            if (fd >= 0)
                ::close(fd);
            return written;
        };
        const QString bundle = newBundle();
        QVERIFY(!bundle.isEmpty());
        const QByteArray resources = QFile::encodeName(bundle + QStringLiteral("/Contents/Resources/"));
        if (where == QLatin1String("signed"))
            QVERIFY(writeRaw(resources + name));
        QVERIFY(sign(keyA, bundle));
        if (where == QLatin1String("unsigned"))
            QVERIFY(writeRaw(resources + name));
        if (where == QLatin1String("beside")) {
            const QByteArray folder = QFile::encodeName(work) + '/' + name;
            QVERIFY(::mkdir(folder.constData(), 0755) == 0 && writeRaw(folder + '/' + name));
        }
        const QByteArray payload = zipWork();
        QVERIFY(payload.contains(name));
        const QStringList before = tree(dir->path());

        LogCapture log;
        QCOMPARE(install(payload), installed);
        if (installed) {
            QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
            expectSwapped();
        } else {
            QVERIFY2(log.lines().contains(kVerifyFailed), qPrintable(log.text()));
            QCOMPARE(tree(dir->path()), before);
        }
        QVERIFY2(!QFileInfo::exists(staging()), qPrintable(log.text()));

        // The next offer installs, and the start after it leaves the new bundle alone at its path.
        work = dir->path() + QStringLiteral("/next");
        const QString next = newBundle();
        QVERIFY(!next.isEmpty() &&
                writeFile(next + QStringLiteral("/Contents/Resources/marker.txt"), "next"));
        QVERIFY(sign(keyA, next));
        QVERIFY2(install(zipWork()), qPrintable(log.text()));
        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable, kLimits));
        QCOMPARE(parentEntries(),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
        QCOMPARE(marker(running), QStringLiteral("next"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
    }

    void zipEntriesCannotLeaveTheStagingFolder_data()
    {
        QTest::addColumn<QByteArray>("entry"); // @DIR@: the temporary folder
        QTest::addColumn<bool>("symlink");
        QTest::newRow("parent entries") << QByteArray("../../../escaped.txt") << false;
        QTest::newRow("parent entries inside the bundle")
            << QByteArray("Update.app/../../../../escaped.txt") << false;
        QTest::newRow("absolute path") << QByteArray("@DIR@/escaped.txt") << false;
        QTest::newRow("link out, then a file through it") << QByteArray("Update.app/Contents/out") << true;
        QTest::newRow("link out at the top, then a file through it") << QByteArray("out") << true;
    }

    void zipEntriesCannotLeaveTheStagingFolder()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, symlink);
        const QString target = dir->path() + QStringLiteral("/target");
        QVERIFY(QDir().mkpath(target));
        const QString bundle = newBundle();
        QVERIFY(sign(keyA, bundle));

        entry.replace("@DIR@", dir->path().toUtf8());
        ZipWriter zip;
        if (symlink) {
            zip.addSymlink(entry, target.toUtf8());
            zip.addFile(entry + "/escaped.txt", "escaped");
        }
        QVERIFY(zip.addTree(work, QByteArray()));
        if (!symlink)
            zip.addFile(entry, "escaped");

        const QStringList outsideBefore = outside();
        const QStringList before = tree(parent);
        LogCapture log;
        const bool installed = install(zip.archive());
        if (installed) {
            QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
            expectSwapped();
            QCOMPARE(tree(running),
                     tree(bundle).filter(QRegularExpression(QStringLiteral("^(?!.*escaped)"))));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
        } else {
            QCOMPARE(tree(parent), before);
        }
        QVERIFY2(!QFileInfo::exists(staging()), qPrintable(log.lines().join(QLatin1Char('\n'))));
        QCOMPARE(outside(), outsideBefore);
        QCOMPARE(tree(target), QStringList());
        QVERIFY(!tree(parent).join(QLatin1Char('\n')).contains(QLatin1String("escaped")));
    }

    void cleanupRemovesTheOldBundleOnly_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("nothing there") << "none";
        QTest::newRow("old bundle") << "bundle";
        QTest::newRow("a plain file") << "file";
        QTest::newRow("a link to a folder elsewhere") << "link";
    }

    void cleanupRemovesTheOldBundleOnly()
    {
        QFETCH(QString, kind);
        const QString elsewhere = dir->path() + QStringLiteral("/elsewhere");
        QVERIFY(writeFile(elsewhere + QStringLiteral("/precious.txt"), "precious"));
        if (kind == QLatin1String("bundle"))
            QVERIFY(makeBundle(oldBundle(), kExecutable, "old"));
        else if (kind == QLatin1String("file"))
            QVERIFY(writeFile(oldBundle(), "x"));
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, oldBundle()));

        const QStringList runningBefore = tree(running);
        LogCapture log;
        SelfUpdate::overrideRunningBundle(SelfUpdate::bundleAt(running, kExecutable, kLimits));
        SelfUpdate::cleanupStaleUpdate();
        QCOMPARE(log.lines(), QStringList());
        QCOMPARE(
            QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
        QCOMPARE(tree(running), runningBefore);
        QCOMPARE(tree(elsewhere), QStringList{QStringLiteral("precious.txt")});
    }

    // Launchers in processes of their own take the staging lock and let go of it thousands of times, while
    // the files beside the bundle are removed, or replaced by new ones, as a clean-up tool or a person
    // tidying hidden files may do: never do two hold it at once.
    void stagingLockIsExclusive_data()
    {
        QTest::addColumn<QString>("tidying");
        QTest::newRow("undisturbed") << "none";
        QTest::newRow("files beside the bundle removed") << "remove";
        QTest::newRow("files beside the bundle replaced") << "replace";
    }

    void stagingLockIsExclusive()
    {
        QFETCH(QString, tidying);
        // Four launchers, a thousand updates each: enough to meet every moment of a take and a release.
        const int launchers = 4;
        const int rounds = 1000;
        const QString marker = dir->path() + QStringLiteral("/held");
        std::atomic<bool> done{false};
        QScopedPointer<QThread> tidier(QThread::create([&] {
            while (tidying != QLatin1String("none") && !done) {
                for (const QString& name :
                     QDir(parent).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
                    const QString path = parent + QLatin1Char('/') + name;
                    if (QFile::remove(path) && tidying == QLatin1String("replace"))
                        writeFile(path, QByteArray(), 0600);
                }
                QThread::usleep(50);
            }
        }));
        tidier->start();
        const auto endTidier = qScopeGuard([&] {
            done = true;
            tidier->wait(TestLimits::kHungMs);
        });
        std::vector<std::unique_ptr<QProcess>> children;
        for (int i = 0; i < launchers; ++i) {
            children.emplace_back(new QProcess);
            startChild(*children.back(), "take", {running, marker, QString::number(rounds)});
        }
        for (const std::unique_ptr<QProcess>& child : children) {
            QVERIFY(child->waitForFinished(TestLimits::kHungMs));
            QVERIFY2(child->exitStatus() == QProcess::NormalExit, child->readAllStandardError().constData());
            // 6: the marker was there, so another launcher held the lock at the same time.
            QCOMPARE(child->exitCode(), 0);
        }
        done = true;
        QVERIFY(tidier->wait(TestLimits::kHungMs));
        // The lock's file stays, unless the tidying took it last.
        QStringList left = parentEntries();
        if (tidying != QLatin1String("none") && !left.contains(QStringLiteral(".bml-update.lock")))
            left.prepend(QStringLiteral(".bml-update.lock"));
        QCOMPARE(left, (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
    }

    // Someone who may write the folder removes or replaces the lock's file while an update is under way: a
    // newer launcher may hold the lock on the file now at the name. The update installs nothing; its staging
    // folder goes only when no other launcher holds that lock.
    void lostLockFileInstallsNothing_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("stagingLeft");
        QTest::newRow("removed") << "remove" << false;
        QTest::newRow("replaced") << "replace" << false;
        QTest::newRow("replaced, another launcher holding the new one") << "hold" << true;
    }

    void lostLockFileInstallsNothing()
    {
        QFETCH(QString, change);
        QFETCH(bool, stagingLeft);
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());
        const QStringList runningBefore = tree(running);
        const QString lock = parent + QStringLiteral("/.bml-update.lock");
        Platform::FolderLock newer(parent, ".bml-update.lock");
        SelfUpdate::setStepHook([&](SelfUpdate::Step step) {
            if (step != SelfUpdate::Step::OldBundleCleared)
                return;
            QFile::remove(lock);
            if (change != QLatin1String("remove"))
                writeFile(lock, QByteArray(), 0600);
            if (change == QLatin1String("hold"))
                newer.tryLock();
        });

        LogCapture log;
        QVERIFY(!install(payload));
        QVERIFY2(log.lines().contains(
                     QStringLiteral("update lock file was removed or replaced - aborting update")),
                 qPrintable(log.text()));
        QCOMPARE(newer.isHeld(), change == QLatin1String("hold"));
        QCOMPARE(tree(running), runningBefore);
        QCOMPARE(marker(running), QStringLiteral("old"));
        QVERIFY(!QFileInfo::exists(oldBundle()));
        QCOMPARE(QFileInfo::exists(staging()), stagingLeft);
        QVERIFY(!QFileInfo::exists(record));
    }

    // What the staging folder holds is about to be installed: the folder is this account's alone, whatever
    // the umask and whatever stood at its path.
    void stagingFolderIsPrivate_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("leftOpen"); // an open folder of this account's stood there, with a file
        QTest::newRow("usual umask") << 022 << false;
        QTest::newRow("no umask") << 0 << false;
        QTest::newRow("umask without write for the owner") << 0277 << false;
        QTest::newRow("an open folder stood there") << 0 << true;
    }

    void stagingFolderIsPrivate()
    {
        QFETCH(int, mask);
        QFETCH(bool, leftOpen);
        if (leftOpen) {
            QVERIFY(writeFile(staging() + QStringLiteral("/x/left"), "left"));
            QVERIFY(::chmod(QFile::encodeName(staging()).constData(), 0777) == 0);
        }
        const mode_t before = ::umask(mode_t(mask));
        const QString payload =
            SelfUpdate::beginStagedPayload(SelfUpdate::bundleAt(running, kExecutable, kLimits));
        ::umask(before);
        QCOMPARE(payload, staging() + QStringLiteral("/update.zip"));
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(staging()).constData(), &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        QCOMPARE(info.st_uid, ::geteuid());
        QCOMPARE(tree(staging()), QStringList());
    }

    // In a shared applications folder (mode 0777), another account's launcher was killed during its update;
    // then an ordinary account's launcher ("nobody": root, the other account here, ignores modes) starts and
    // updates. Nothing of the lock stops it. What the killed launcher staged is private to its account: where
    // it is left, the ordinary launcher cannot remove it and refuses with a line that names it, and the other
    // account's next start clears it.
    void anotherAccountsKilledUpdate_data()
    {
        QTest::addColumn<QString>("killed");
        QTest::newRow("killed during its download") << "download";
        QTest::newRow("killed after its swap, its staging folder gone") << "swapped";
    }

    void anotherAccountsKilledUpdate()
    {
        QFETCH(QString, killed);
        // The ordinary account's update, told from the other's by its marker.
        const QString own = newBundle();
        QVERIFY(!own.isEmpty() && writeFile(own + QStringLiteral("/Contents/Resources/marker.txt"), "own"));
        QVERIFY(sign(keyA, own));
        const QString ownPayload = dir->path() + QStringLiteral("/own.zip");
        QVERIFY(writeFile(ownPayload, zipWork()));
        QVERIFY(QDir(work).removeRecursively() && QDir().mkpath(work));
        QProcess chown;
        chown.start(QStringLiteral("chown"),
                    {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"), dir->path()});
        QVERIFY(chown.waitForFinished(TestLimits::kHungMs) && chown.exitCode() == 0);
        const QByteArray shared = QFile::encodeName(parent);
        QVERIFY(::chown(shared.constData(), 0, 0) == 0 && ::chmod(shared.constData(), 0777) == 0);

        QProcess other;
        if (killed == QLatin1String("download")) {
            QVERIFY(startHolder(other, signedPayload(keyA)));
            other.kill();
        } else {
            // Its new bundle's folders are open to every account, so the ordinary one may move it aside
            // later.
            const QString bundle = newBundle();
            QDirIterator folders(bundle, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            QVERIFY(::chmod(QFile::encodeName(bundle).constData(), 0777) == 0);
            while (folders.hasNext())
                QVERIFY(::chmod(QFile::encodeName(folders.next()).constData(), 0777) == 0);
            QVERIFY(sign(keyA, bundle));
            const QString payloadFile = dir->path() + QStringLiteral("/other.zip");
            QVERIFY(writeFile(payloadFile, zipWork()));
            startChild(other, "stop",
                       {running, payloadFile, QString::number(int(SelfUpdate::Step::StagingRemoved))});
        }
        QVERIFY(other.waitForFinished(TestLimits::kHungMs));
        QCOMPARE(other.exitStatus(), QProcess::CrashExit);

        // The ordinary account's start, then its update.
        QByteArray log;
        QVERIFY2(runAsOrdinaryUser("cleanup", {running}, &log), log.constData());
        QVERIFY2(runAsOrdinaryUser("install", {running, ownPayload}, &log), log.constData());
        if (killed == QLatin1String("download")) {
            const QByteArray named = '"' + QFile::encodeName(staging()) + '"';
            QVERIFY2(log.contains("could not remove " + named + " \"Permission denied\""), log.constData());
            QVERIFY2(log.contains("could not create update workdir " + named), log.constData());
            QVERIFY(QFileInfo::exists(staging() + QStringLiteral("/update.zip")));
            // The other account's next start.
            SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable, kLimits));
            QCOMPARE(parentEntries(),
                     (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
            QVERIFY2(runAsOrdinaryUser("install", {running, ownPayload}, &log), log.constData());
        }
        QVERIFY2(log.contains("relaunching updated bundle..."), log.constData());
        QCOMPARE(parentEntries(),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app"),
                              QStringLiteral("Brindlemoor.old.app")}));
        QCOMPARE(marker(running), QStringLiteral("own"));
    }

    // Folders without write rights (unzip restores those an archive names) keep root from nothing, but an
    // ordinary user could not empty them: the staging folder or the old bundle would stay and block every
    // later update. The steps run in a child under the account "nobody", which owns the fixture.
    void readOnlyFoldersDoNotBlockLaterUpdates_data()
    {
        QTest::addColumn<QString>("left");
        QTest::newRow("refused payload") << QStringLiteral("payload");
        QTest::newRow("old bundle at start") << QStringLiteral("old");
        QTest::newRow("staging folder at start") << QStringLiteral("staging");
    }

    void readOnlyFoldersDoNotBlockLaterUpdates()
    {
        QFETCH(QString, left);
        const QString payloadFile = dir->path() + QStringLiteral("/payload.zip");
        const QStringList runningBefore = tree(running);
        QString readOnly;
        if (left == QLatin1String("payload")) {
            ZipWriter zip;
            zip.addFolder("ro/", 0555);
            zip.addFile("ro/f", "inside");
            QVERIFY(writeFile(payloadFile, zip.archive()));
        } else if (left == QLatin1String("old")) {
            QVERIFY(makeBundle(oldBundle(), kExecutable, "old"));
            readOnly = oldBundle() + QStringLiteral("/Contents");
        } else {
            QVERIFY(writeFile(staging() + QStringLiteral("/x/ro/f"), "inside"));
            readOnly = staging() + QStringLiteral("/x/ro");
        }
        QProcess chown;
        chown.start(QStringLiteral("chown"),
                    {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"), dir->path()});
        QVERIFY(chown.waitForFinished(TestLimits::kHungMs) && chown.exitCode() == 0);
        if (!readOnly.isEmpty())
            QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                                        QFile::ExeOther));

        IsolatedProcess child(QCoreApplication::applicationFilePath());
        child.environment().insert(QStringLiteral("BRINDLEMOOR_SELFUPDATE_CHILD"),
                                   left == QLatin1String("payload") ? QStringLiteral("install")
                                                                    : QStringLiteral("cleanup"));
        QStringList arguments{running};
        if (left == QLatin1String("payload"))
            arguments.append(payloadFile);
        QVERIFY(child.startAsOrdinaryUser(arguments));
        QVERIFY(child.waitForFinished(TestLimits::kHungMs));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.standardError().constData());

        QCOMPARE(
            QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
        QCOMPARE(tree(running), runningBefore);
    }

    // Closing the launcher while the new bundle is checked ends the checking tool and the update at once;
    // closing it in the pause after the swap leaves the new bundle in place and starts nothing.
    void closingEndsTheUpdate_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::newRow("while the bundle is verified") << "verify";
        QTest::newRow("in the pause before the relaunch") << "pause";
    }

    void closingEndsTheUpdate()
    {
        QFETCH(QString, moment);
        const QString pidFile = dir->path() + QStringLiteral("/tool.pid");
        if (moment == QLatin1String("verify")) {
            // Half a minute over the new bundle, in short sleeps that end soon after the tool itself.
            QVERIFY(
                wrapSigningTool(running, "  echo $$ > '" + QFile::encodeName(pidFile) +
                                             "'\n"
                                             "  i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done"));
        }
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());
        const QStringList before = tree(dir->path());

        LogCapture log;
        bool installed = moment != QLatin1String("pause");
        QList<SelfUpdate::Step> steps;
        const bool inPause = moment == QLatin1String("pause");
        SelfUpdate::setStepHook([&steps, inPause](SelfUpdate::Step step) {
            steps.append(step);
            // Swapped, the staging folder gone, the pause next.
            if (inPause && step == SelfUpdate::Step::StagingRemoved)
                SelfUpdate::cancel();
        });
        QScopedPointer<QThread> installer(QThread::create([&] { installed = install(payload); }));
        const auto finish = qScopeGuard([&] { installer->wait(TestLimits::kHungMs); });
        installer->start();
        if (!inPause) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pidFile) && !readFile(pidFile).trimmed().isEmpty(),
                                     TestLimits::kHungMs);
            SelfUpdate::cancel();
        }
        // Far below the tool's half minute.
        QVERIFY(installer->wait(TestLimits::kHungMs));
        QVERIFY(!log.lines().contains(QStringLiteral("relaunching updated bundle...")));
        QVERIFY(!steps.contains(SelfUpdate::Step::Released) && !steps.contains(SelfUpdate::Step::Relaunched));
        QCOMPARE(steps.contains(SelfUpdate::Step::Swapped), inPause);

        if (moment == QLatin1String("verify")) {
            QVERIFY(!installed);
            QVERIFY2(log.lines().contains(QStringLiteral("launcher closing; update abandoned")),
                     qPrintable(log.text()));
            QVERIFY(!log.lines().contains(kVerifyFailed));
            const QByteArray pid = readFile(pidFile).trimmed();
            QCOMPARE(::kill(static_cast<pid_t>(pid.toLong()), 0), -1);
            QCOMPARE(errno, ESRCH);
            QVERIFY(QFile::remove(pidFile));
            QCOMPARE(tree(dir->path()), before);
        } else {
            QVERIFY(installed);
            QVERIFY2(log.lines().contains(QStringLiteral("launcher closing; updated bundle not relaunched")),
                     qPrintable(log.text()));
            expectSwapped();
        }
        QVERIFY(!QFileInfo::exists(record));
    }

    // A launcher started before another one's update (or before a person put a copy in place) runs from the
    // bundle that was then moved aside: its update replaces no bundle it does not run from, and its start-up
    // does not remove the one it runs from.
    void bundleOfAnotherLauncherIsLeftAlone_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("update after another launcher's") << "update";
        QTest::newRow("start-up after another launcher's update") << "cleanup";
        QTest::newRow("update, a copy put in place meanwhile") << "copy";
    }

    void bundleOfAnotherLauncherIsLeftAlone()
    {
        QFETCH(QString, step);
        // What this launcher runs from, taken when it started.
        const SelfUpdate::RunningBundle self = SelfUpdate::bundleAt(running, kExecutable, kLimits);
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());
        if (step == QLatin1String("copy")) {
            const QString payloadFile = SelfUpdate::beginStagedPayload(self);
            QVERIFY(!payloadFile.isEmpty() && writeFile(payloadFile, payload));
            QVERIFY(QFile::rename(running, dir->path() + QStringLiteral("/Moved.app")));
            QVERIFY(makeBundle(running, kExecutable, "copy"));
            QVERIFY(sign(keyA, running));
        } else {
            // Another launcher of the same bundle updates it first.
            QVERIFY(install(payload));
            QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
            expectSwapped();
        }
        const QStringList runningBefore = tree(running);
        const QStringList oldBefore = tree(oldBundle());

        LogCapture log;
        if (step == QLatin1String("cleanup")) {
            SelfUpdate::cleanupStaleUpdate(self);
            QVERIFY2(log.lines().contains(
                         QStringLiteral("running bundle is the moved-aside bundle; leaving it in place: ") +
                         quoted(oldBundle())),
                     qPrintable(log.text()));
            QCOMPARE(tree(oldBundle()), oldBefore);
            return;
        }
        const bool installed = step == QLatin1String("update") ? SelfUpdate::relaunchBundle(payload, self)
                                                               : SelfUpdate::relaunchStaged(self);
        QVERIFY(!installed);
        QVERIFY2(
            log.lines().contains(QStringLiteral("bundle at ") + quoted(running) +
                                 QStringLiteral(" is not the one this launcher runs from - aborting update")),
            qPrintable(log.text()));
        QCOMPARE(tree(running), runningBefore);
        QCOMPARE(tree(oldBundle()), oldBefore);
        QVERIFY(!QFileInfo::exists(staging()));
        // The update lock's file stays.
        QVERIFY(QFileInfo(staging() + QStringLiteral(".lock")).isFile());
    }

    // A launcher that ends at any step of its swap (killed, a crash, a power cut) leaves a whole, signed
    // bundle at the bundle's path; the next start from there clears what the update left.
    // On a file system that cannot exchange two folders, the update moves the bundles one after the other,
    // and a launcher that ends between the two renames leaves nothing at the bundle's path: the moved-aside
    // one, the only launcher left to start, then puts a whole bundle there first.
    void killedAtEachStepOfTheSwap_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("atPath"); // the marker of the bundle at the path after the next start
        QTest::addColumn<bool>("exchange");
        QTest::newRow("old bundle path cleared") << int(SelfUpdate::Step::OldBundleCleared) << "old" << true;
        QTest::newRow("swapped") << int(SelfUpdate::Step::Swapped) << "new" << true;
        QTest::newRow("old bundle moved aside") << int(SelfUpdate::Step::MovedAside) << "new" << true;
        QTest::newRow("staging folder removed") << int(SelfUpdate::Step::StagingRemoved) << "new" << true;
        QTest::newRow("lock released") << int(SelfUpdate::Step::Released) << "new" << true;
        QTest::newRow("new bundle started") << int(SelfUpdate::Step::Relaunched) << "new" << true;
        QTest::newRow("no exchange, old bundle path cleared")
            << int(SelfUpdate::Step::OldBundleCleared) << "old" << false;
        QTest::newRow("no exchange, between the two renames")
            << int(SelfUpdate::Step::BundlePathEmpty) << "new" << false;
        QTest::newRow("no exchange, swapped") << int(SelfUpdate::Step::Swapped) << "new" << false;
        QTest::newRow("no exchange, staging folder removed")
            << int(SelfUpdate::Step::StagingRemoved) << "new" << false;
    }

    void killedAtEachStepOfTheSwap()
    {
        QFETCH(int, step);
        QFETCH(QString, atPath);
        QFETCH(bool, exchange);
        const QString required = requirement(running);
        QVERIFY(!required.isEmpty());
        QVERIFY(writeFile(oldBundle() + QStringLiteral("/junk"), "left by an earlier update"));
        const QString payloadFile = dir->path() + QStringLiteral("/payload.zip");
        QVERIFY(writeFile(payloadFile, signedPayload(keyA)));

        QProcess child;
        QStringList arguments{running, payloadFile, QString::number(step)};
        if (!exchange)
            arguments.append(QStringLiteral("no-exchange"));
        startChild(child, "stop", arguments);
        QVERIFY(child.waitForFinished(TestLimits::kHungMs));
        QVERIFY2(child.exitStatus() == QProcess::CrashExit, child.readAllStandardError().constData());

        // Only a kill between the two renames leaves nothing at the bundle's path.
        QCOMPARE(QFileInfo::exists(running), step != int(SelfUpdate::Step::BundlePathEmpty));
        LogCapture log;
        Platform::emulateNoRenameFlags(!exchange);
        if (!QFileInfo::exists(running))
            SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(oldBundle(), kExecutable, kLimits));
        // The next start, from whatever is at the bundle's path.
        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable, kLimits));
        QVERIFY2(verifies(running, required), qPrintable(log.text() + tree(parent).join(QLatin1Char('\n'))));
        QCOMPARE(marker(running), atPath);
        QCOMPARE(parentEntries(),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
    }

    // What an earlier version left when it ended between its two renames: nothing at the bundle's path, its
    // bundle moved aside, the new one staged. The moved-aside launcher, started by hand, puts a whole bundle
    // back at the path: the staged one when it passes the checks, else itself.
    void interruptedTwoRenameSwapIsRepaired_data()
    {
        QTest::addColumn<QString>("staged");
        QTest::addColumn<QString>("atPath");
        QTest::addColumn<QString>("line");
        const QString placed = QStringLiteral("after an interrupted update; staged bundle put in place");
        const QString back = QStringLiteral("after an interrupted update; moved-aside bundle put back");
        QTest::newRow("checked bundle staged") << "signed"
                                               << "new" << placed;
        QTest::newRow("bundle of another signer staged") << "other key"
                                                         << "old" << back;
        QTest::newRow("nothing staged") << "none"
                                        << "old" << back;
    }

    void interruptedTwoRenameSwapIsRepaired()
    {
        QFETCH(QString, staged);
        QFETCH(QString, atPath);
        QFETCH(QString, line);
        const QString required = requirement(running);
        if (staged != QLatin1String("none")) {
            const QString bundle = staging() + QStringLiteral("/x/Update.app");
            QVERIFY(makeBundle(bundle, kExecutable, "new"));
            QVERIFY(sign(staged == QLatin1String("signed") ? keyA : keyB, bundle));
            QVERIFY(writeFile(staging() + QStringLiteral("/update.zip"), "PK\x03\x04"));
            QVERIFY(writeFile(staging() + QStringLiteral(".lock"), "4242\nbrindlemoor-launcher\nhost\n"));
        }
        QVERIFY(QFile::rename(running, oldBundle()));

        LogCapture log;
        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(oldBundle(), kExecutable, kLimits));
        QVERIFY2(
            log.lines().contains(QStringLiteral("nothing at ") + quoted(running) + QLatin1Char(' ') + line),
            qPrintable(log.text()));
        QVERIFY(verifies(running, required));
        QCOMPARE(marker(running), atPath);
        QVERIFY(!QFileInfo::exists(staging()));
        // The update lock's file stays.
        QVERIFY(QFileInfo(staging() + QStringLiteral(".lock")).isFile());

        // The next start, from the bundle's path, completes the update.
        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable, kLimits));
        QCOMPARE(parentEntries(),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
        QCOMPARE(marker(running), atPath);
    }

    // An update of a bundle installed under a name of its own, cut short between its two renames: the
    // moved-aside launcher, the only one left to start, puts the bundle back under that name, and then
    // updates as one started from there. Another installation that shares the folder leaves what the cut
    // update left to it.
    void interruptedUpdateKeepsTheBundlesName_data()
    {
        QTest::addColumn<bool>("beside");
        QTest::addColumn<bool>("staged");      // the checked new bundle is still in the staging folder
        QTest::addColumn<QString>("restored"); // the marker of the bundle put back at the path
        QTest::newRow("alone") << false << true << "new";
        QTest::newRow("alone, the staged bundle gone") << false << false << "old";
        QTest::newRow("beside a Brindlemoor.app installation") << true << true << "new";
    }

    void interruptedUpdateKeepsTheBundlesName()
    {
        QFETCH(bool, beside);
        QFETCH(bool, staged);
        QFETCH(QString, restored);
        const QString other = running;
        if (!beside)
            QVERIFY(Platform::removeTree(other).isEmpty());
        running = parent + QStringLiteral("/Launcher.app");
        QVERIFY(makeBundle(running, kExecutable, "old"));
        QVERIFY(sign(keyA, running));
        const QString required = requirement(running);
        const QString payloadFile = dir->path() + QStringLiteral("/payload.zip");
        QVERIFY(writeFile(payloadFile, signedPayload(keyA)));
        QProcess child;
        startChild(child, "stop",
                   {running, payloadFile, QString::number(int(SelfUpdate::Step::BundlePathEmpty)),
                    QStringLiteral("no-exchange")});
        QVERIFY(child.waitForFinished(TestLimits::kHungMs));
        QVERIFY2(child.exitStatus() == QProcess::CrashExit, child.readAllStandardError().constData());
        QVERIFY(!QFileInfo::exists(running));
        if (!staged)
            QVERIFY(Platform::removeTree(staging() + QStringLiteral("/x")).isEmpty());
        QStringList left{QStringLiteral(".bml-update.lock")};
        if (beside)
            left.append(QStringLiteral("Brindlemoor.app"));

        LogCapture log;
        if (beside) {
            SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(other, kExecutable, kLimits));
            QCOMPARE(parentEntries(),
                     (QStringList{QStringLiteral(".bml-update"), QStringLiteral(".bml-update.lock"),
                                  QStringLiteral("Brindlemoor.app"), QStringLiteral("Brindlemoor.old.app")}));
        }
        const SelfUpdate::RunningBundle after =
            SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(oldBundle(), kExecutable, kLimits));
        QVERIFY2(QFileInfo::exists(running), qPrintable(log.text()));
        QVERIFY(verifies(running, required));
        QCOMPARE(marker(running), restored);
        QCOMPARE(after.path, running);

        // The next update, offered to the launcher that made the repair.
        QVERIFY(QDir(work).removeRecursively() && QDir().mkpath(work));
        const QString newer = newBundle();
        QVERIFY(!newer.isEmpty() &&
                writeFile(newer + QStringLiteral("/Contents/Resources/marker.txt"), "newer"));
        QVERIFY(sign(keyA, newer));
        QVERIFY2(SelfUpdate::relaunchBundle(zipWork(), after), qPrintable(log.text()));
        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
        QCOMPARE(marker(running), QStringLiteral("newer"));
        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable, kLimits));
        left << QStringLiteral("Launcher.app");
        left.sort();
        QCOMPARE(parentEntries(), left);
    }

    // Two accounts share an applications folder (group-writable and sticky) on a file system that cannot
    // exchange two folders (a FUSE mount). The update of the account whose bundle it is never leaves the
    // bundle's path empty for the other account to fill, and says why it does not update.
    void sharedFolderWithoutExchange()
    {
        const QString source = dir->path() + QStringLiteral("/source");
        const QString mount = dir->path() + QStringLiteral("/mount");
        QVERIFY(QDir().mkpath(source) && QDir().mkpath(mount));
        QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0);
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
            QSKIP("no FUSE device on this machine");
        QProcess bindfs;
        bindfs.start(QStringLiteral("bindfs"), {source, mount});
        QVERIFY2(bindfs.waitForFinished(TestLimits::kHungMs) && bindfs.exitStatus() == QProcess::NormalExit &&
                     bindfs.exitCode() == 0,
                 bindfs.readAllStandardError().constData());
        const auto unmount = qScopeGuard([&] {
            QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-u"), mount});
        });
        parent = mount + QStringLiteral("/Applications");
        running = parent + QStringLiteral("/Brindlemoor.app");
        QVERIFY(makeBundle(running, kExecutable, "old"));
        QVERIFY(sign(keyA, running));
        QVERIFY(giveTo(parent, kAccountA, kSharedGroup, 03775));
        const QString payloadFile = dir->path() + QStringLiteral("/payload.zip");
        QVERIFY(writeFile(payloadFile, signedPayload(keyA)));
        const Platform::FileId executable =
            Platform::fileId(running + QStringLiteral("/Contents/MacOS/") + kExecutable);

        IsolatedProcess a(QCoreApplication::applicationFilePath());
        a.environment().insert(QStringLiteral("BRINDLEMOOR_SELFUPDATE_CHILD"), QStringLiteral("hold empty"));
        QVERIFY(a.startAsAccount(kAccountA, kAccountA, {kSharedGroup}, {running, payloadFile}));
        QTRY_VERIFY_WITH_TIMEOUT(a.standardOutput().contains("empty") || !a.isRunning(), TestLimits::kHungMs);
        if (a.standardOutput().contains("empty")) {
            // The other account makes a folder at the empty path.
            QCOMPARE(QProcess::execute(QStringLiteral("setpriv"),
                                       {QStringLiteral("--reuid=%1").arg(kAccountB),
                                        QStringLiteral("--regid=%1").arg(kAccountB),
                                        QStringLiteral("--groups=%1").arg(kSharedGroup), QStringLiteral("--"),
                                        QStringLiteral("mkdir"), running}),
                     0);
            a.write("go\n");
        }
        QVERIFY(a.waitForFinished(TestLimits::kHungMs));
        const QString said = QString::fromUtf8(a.standardError());
        QVERIFY2(a.exitStatus() == QProcess::NormalExit && a.exitCode() == 0, qPrintable(said));
        // The bundle at the path is still the account's own, and nothing of the update is left.
        QCOMPARE(Platform::fileId(running + QStringLiteral("/Contents/MacOS/") + kExecutable), executable);
        QCOMPARE(marker(running), QStringLiteral("old"));
        QVERIFY(!QFileInfo::exists(staging()));
        QVERIFY(!QFileInfo::exists(oldBundle()));
        QCOMPARE(a.standardOutput(), QByteArray("refused\n"));
        const QStringList lines = said.split(QLatin1Char('\n'));
        const int at = lines.indexOf(
            QStringLiteral("could not move current bundle aside (read-only location?) - aborting"));
        QVERIFY2(at >= 0, qPrintable(said));
        QCOMPARE(lines.value(at + 1),
                 QStringLiteral("reason: the file system cannot exchange two folders, and other accounts may "
                                "write in ") +
                     quoted(parent));
    }

    // At its start a launcher never removes its own moved-aside bundle in favour of one at the bundle's path
    // that another account put there.
    void ownMovedAsideBundleIsKept_data()
    {
        QTest::addColumn<bool>("othersAtThePath");
        QTest::newRow("another account's bundle at the path") << true;
        QTest::newRow("this account's bundle at the path") << false;
    }

    void ownMovedAsideBundleIsKept()
    {
        QFETCH(bool, othersAtThePath);
        QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0);
        QVERIFY(makeBundle(oldBundle(), kExecutable, "old"));
        QVERIFY(giveTo(parent, kAccountA, kSharedGroup, 03775));
        QVERIFY(giveTo(running, othersAtThePath ? kAccountB : kAccountA, kSharedGroup, 0755));

        IsolatedProcess a(QCoreApplication::applicationFilePath());
        a.environment().insert(QStringLiteral("BRINDLEMOOR_SELFUPDATE_CHILD"), QStringLiteral("cleanup"));
        QVERIFY(a.startAsAccount(kAccountA, kAccountA, {kSharedGroup}, {running}));
        QVERIFY(a.waitForFinished(TestLimits::kHungMs));
        const QString said = QString::fromUtf8(a.standardError());
        QVERIFY2(a.exitStatus() == QProcess::NormalExit && a.exitCode() == 0, qPrintable(said));
        QCOMPARE(QFileInfo::exists(oldBundle()), othersAtThePath);
        if (othersAtThePath) {
            QCOMPARE(marker(oldBundle()), QStringLiteral("old"));
            QVERIFY2(said.contains(QStringLiteral("moved-aside bundle kept: ") + quoted(oldBundle())),
                     qPrintable(said));
        }
        QVERIFY(QFileInfo::exists(running));
    }

    // The launcher an update starts clears the moved-aside bundle at its start, even while the launcher that
    // started it has not yet quit: nothing of the update is left once the new one is up.
    void handoverLeavesNothing()
    {
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());
        HeldInstallation held(SelfUpdate::Step::Relaunched, [&] { return install(payload); });
        QVERIFY(held.waitUntilReached());

        // The new launcher's start-up.
        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable, kLimits));
        QCOMPARE(parentEntries(),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
        QCOMPARE(marker(running), QStringLiteral("new"));

        QVERIFY(held.finish());
        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
    }

    // From the swap until the new bundle has been started, the update is still under way for every other
    // launcher: a start-up keeps the moved-aside bundle, and no update begins anew.
    void stagingIsHeldUntilTheRelaunch()
    {
        const QByteArray payload = signedPayload(keyA);
        QVERIFY(!payload.isEmpty());
        // Held in the pause, swapped and the staging folder cleared.
        HeldInstallation held(SelfUpdate::Step::StagingRemoved, [&] { return install(payload); });
        QVERIFY(held.waitUntilReached());
        QCOMPARE(marker(running), QStringLiteral("new"));
        QVERIFY(!QFileInfo::exists(staging()));

        // Another launcher, here one started from the new bundle during the pause.
        const SelfUpdate::RunningBundle other = SelfUpdate::bundleAt(running, kExecutable, kLimits);
        LogCapture log;
        SelfUpdate::cleanupStaleUpdate(other);
        QVERIFY(QFileInfo::exists(oldBundle()));
        QCOMPARE(SelfUpdate::beginStagedPayload(other), QString());
        QVERIFY(log.lines().contains(QStringLiteral("update workdir in use by another launcher ") +
                                     quoted(staging()) + QStringLiteral(" - aborting update")));

        QVERIFY(held.finish());
        QVERIFY(log.lines().contains(QStringLiteral("relaunching updated bundle...")));
        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        expectSwapped();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
    }

    // Removing the staging folder, however large, holds up no other caller: it is told at once that the
    // folder is in use.
    void stagingRemovalHoldsUpNobody()
    {
        const SelfUpdate::RunningBundle self = SelfUpdate::bundleAt(running, kExecutable, kLimits);
        QVERIFY(!SelfUpdate::beginStagedPayload(self).isEmpty());
        // Far more files than a call that finds the folder in use needs time; removed in this order.
        const int files = 20000;
        const auto file = [&](int i) {
            return staging() + QStringLiteral("/x/f%1").arg(i, 5, 10, QLatin1Char('0'));
        };
        QVERIFY(QDir().mkpath(staging() + QStringLiteral("/x")));
        for (int i = 0; i < files; ++i)
            QVERIFY(writeFile(file(i), QByteArray()));

        QScopedPointer<QThread> remover(QThread::create([&] { SelfUpdate::abandonStagedPayload(running); }));
        remover->start();
        const auto finish = qScopeGuard([&] { remover->wait(TestLimits::kHungMs); });
        QElapsedTimer clock;
        clock.start();
        while (QFileInfo::exists(file(0)) && clock.elapsed() < TestLimits::kHungMs) {
        }
        LogCapture log;
        const QString other = SelfUpdate::beginStagedPayload(self);
        const bool removing = QFileInfo::exists(file(files - 1));
        QCOMPARE(other, QString());
        QVERIFY(removing);
        QVERIFY(log.lines().contains(QStringLiteral("update workdir in use by another launcher ") +
                                     quoted(staging()) + QStringLiteral(" - aborting update")));
        QVERIFY(remover->wait(TestLimits::kHungMs));
        QVERIFY(!QFileInfo::exists(staging()));
        QVERIFY(!SelfUpdate::beginStagedPayload(self).isEmpty());
    }

    // A staging folder that another running launcher holds is neither removed at a start nor taken by this
    // launcher's own update; that launcher's update then goes through.
    void stagingOfARunningLauncherIsKept()
    {
        QProcess holder;
        QVERIFY(startHolder(holder, signedPayload(keyA)));
        const auto endHolder = qScopeGuard([&] {
            holder.kill();
            holder.waitForFinished(TestLimits::kHungMs);
        });
        const QStringList held = tree(parent);

        SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable));
        QCOMPARE(tree(parent), held);

        QVERIFY(QDir(work).removeRecursively() && QDir().mkpath(work));
        const QByteArray own = signedPayload(keyA);
        LogCapture log;
        QVERIFY(!install(own));
        QVERIFY2(log.lines().contains(QStringLiteral("update workdir in use by another launcher ") +
                                      quoted(staging()) + QStringLiteral(" - aborting update")),
                 qPrintable(log.text()));
        QCOMPARE(tree(parent), held);

        holder.write("install\n");
        QVERIFY(holder.waitForFinished(TestLimits::kHungMs));
        QCOMPARE(holder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(holder.exitCode(), 0);
        expectSwapped();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
    }

    // The staging folder of a launcher that ended without finishing (killed mid-download) is stale: for the
    // next start, and for the next update, which takes its place. Only whether a launcher holds the lock
    // counts: not a process id, which names a live process when every launcher is process 1 of a namespace of
    // its own (a container), nor a file's age. A lock file that an earlier version wrote a process id into
    // holds nothing off: the lock is the kernel's, on that very file, which stays.
    void staleStagingIsCleared_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<bool>("atStart");
        QTest::newRow("launcher killed, next start") << "killed" << true;
        QTest::newRow("launcher killed, next update") << "killed" << false;
        QTest::newRow("lock file naming a running launcher, next start") << "live pid" << true;
        QTest::newRow("lock file naming a running launcher, next update") << "live pid" << false;
    }

    void staleStagingIsCleared()
    {
        QFETCH(QString, left);
        QFETCH(bool, atStart);
        const QString lock = staging() + QStringLiteral(".lock");
        QProcess holder;
        if (left == QLatin1String("killed")) {
            QVERIFY(startHolder(holder, signedPayload(keyA)));
            holder.kill();
            QVERIFY(holder.waitForFinished(TestLimits::kHungMs));
            // The lock went with its holder; its file stays, for the next one.
            QVERIFY(QFileInfo(lock).isFile());
        } else {
            // As a lock file of process id, program and host names reads when its writer was process 1 in
            // a namespace of its own: here this very process.
            QVERIFY(writeFile(staging() + QStringLiteral("/update.zip"), "PK\x03\x04"));
            QVERIFY(
                writeFile(lock, QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                                    QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() +
                                    '\n' + QSysInfo::machineHostName().toUtf8() + '\n'));
        }

        if (atStart) {
            SelfUpdate::cleanupStaleUpdate(SelfUpdate::bundleAt(running, kExecutable));
            QCOMPARE(parentEntries(),
                     (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
            return;
        }
        QVERIFY(QDir(work).removeRecursively() && QDir().mkpath(work));
        LogCapture log;
        QVERIFY2(install(signedPayload(keyA)), qPrintable(log.text()));
        QCOMPARE(runUntilQuit(TestLimits::kHungMs), 0);
        expectSwapped();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), TestLimits::kHungMs);
    }

    void executableSignatures_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("universal") << QByteArray("\xCA\xFE\xBA\xBE") << true;
        QTest::newRow("universal, swapped") << QByteArray("\xBE\xBA\xFE\xCA") << true;
        QTest::newRow("Mach-O 32") << QByteArray("\xFE\xED\xFA\xCE") << true;
        QTest::newRow("Mach-O 32, swapped") << QByteArray("\xCE\xFA\xED\xFE") << true;
        QTest::newRow("Mach-O 64") << QByteArray("\xFE\xED\xFA\xCF") << true;
        QTest::newRow("Mach-O 64, swapped") << QByteArray("\xCF\xFA\xED\xFE") << true;
        QTest::newRow("ELF") << QByteArray("\x7F"
                                           "ELF")
                             << true;
        QTest::newRow("script") << QByteArray("#!/b") << false;
        QTest::newRow("zip") << QByteArray("PK\x03\x04") << false;
        QTest::newRow("ELF, lower case") << QByteArray("\x7F"
                                                       "elf")
                                         << false;
        QTest::newRow("three bytes") << QByteArray("\x7F"
                                                   "EL")
                                     << false;
    }

    void executableSignatures()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, accepted);
        QCOMPARE(Platform::isExecutableSignature(head), accepted);
    }
};

int main(int argc, char** argv)
{
    const QByteArray mode = qgetenv("BRINDLEMOOR_SELFUPDATE_CHILD");
    if (!mode.isEmpty()) {
        QCoreApplication app(argc, argv);
        return runChild(mode, QCoreApplication::arguments());
    }
    TestEnv::prepare();
    QCoreApplication app(argc, argv);
    SelfUpdateTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_selfupdate.moc"
