/*
 * Checks two fault helpers that other suites use, both on a SmallFilesystem object: fill() makes a
 * size-limited mount full, and makeReadOnly() stops new files in its folder. The first test skips
 * when the mount cannot be made. It then shows that a write fails with a resource error, that a
 * child process sees a tmpfs at the folder, and that the folder outlives the object without its
 * filler. The second test skips only when makeReadOnly() fails, so it also runs on a plain folder
 * without the mount.
 */
#include "fsfault.h"
#include "testenv.h"
#include "testlimits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QtTest>

// The fault helpers other suites rely on: a full or read-only folder must really refuse writes.
class FsFaultTest : public QObject
{
    Q_OBJECT

private slots:
    void fullFilesystemRefusesWrites()
    {
        const QString dir = TestEnv::home() + QStringLiteral("/full");
        {
            // The object lives only in this block, so the checks after the block see what its
            // destructor leaves behind.
            SmallFilesystem fs(dir, 64 * 1024);
            if (!fs.ok())
                QSKIP(qPrintable(fs.reason()));
            QVERIFY(fs.freeBytes() > 0);
            // A fresh mount of 64 KiB (65536 bytes) must report some room, but no more than that,
            // before fill() runs.
            QVERIFY(fs.freeBytes() <= 64 * 1024);
            QVERIFY2(fs.fill(), qPrintable(fs.reason()));
            QCOMPARE(fs.freeBytes(), qint64(0));

            QFile file(dir + QStringLiteral("/data.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(8192, 'x'));
            // QFile buffers the 8192 bytes, so the refusal shows at flush() rather than at
            // write(), and the file stays empty on disk.
            QVERIFY(!file.flush());
            QCOMPARE(file.error(), QFileDevice::ResourceError);
            file.close();
            QCOMPARE(QFileInfo(file).size(), qint64(0));

            // A process the test starts sees the same mount.
            QProcess statfs;
            statfs.start(QStringLiteral("stat"),
                         {QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("%T"), dir});
            QVERIFY(statfs.waitForFinished(TestLimits::kHungMs));
            // stat -f with %T prints the file system type name of the folder, and trimmed() drops
            // the newline after it.
            QCOMPARE(statfs.readAllStandardOutput().trimmed(), QByteArray("tmpfs"));
        }
        // Gone with the object: the folder is back on the ordinary file system, the filler with it.
        QVERIFY(QDir(dir).exists());
        QVERIFY(!QFile::exists(dir + QStringLiteral("/.filler")));
    }

    void readOnlyFolderRefusesNewFiles()
    {
        const QString dir = TestEnv::home() + QStringLiteral("/readonly");
        SmallFilesystem fs(dir, 64 * 1024);
        // Without a mount the read-only check still runs on the plain folder; the kept file is
        // written and later read back only when the mount exists.
        if (fs.ok()) {
            QFile file(dir + QStringLiteral("/kept.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("kept");
        }
        if (!fs.makeReadOnly())
            QSKIP(qPrintable(fs.reason()));
        QSaveFile file(dir + QStringLiteral("/new.txt"));
        // QSaveFile opens a temporary file in the same folder, so the open itself fails once the
        // folder refuses new entries.
        QVERIFY(!file.open(QIODevice::WriteOnly));
        if (fs.ok()) {
            QFile kept(dir + QStringLiteral("/kept.txt"));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("kept"));
        }
    }
};

BRINDLEMOOR_TEST_MAIN(FsFaultTest)
#include "test_fsfault.moc"
