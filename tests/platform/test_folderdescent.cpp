// The way a walk by descriptor goes down and back up when folders move under it meanwhile: it never leaves
// the top, never follows a link, and goes on from what it can still find.
#include "fileid.h"
#include "folderdescent.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <fcntl.h>

class FolderDescentTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString at(const QString& relative) const { return dir->path() + QLatin1Char('/') + relative; }
    Platform::FolderDescent top() const
    {
        return Platform::FolderDescent(
            Platform::UniqueFd(::open(QFile::encodeName(dir->path()).constData(), O_RDONLY | O_DIRECTORY)));
    }

private slots:
    void init()
    {
        dir.reset(new QTemporaryDir());
        QVERIFY(dir->isValid());
        QVERIFY(QDir().mkpath(at(QStringLiteral("a/b"))) && QDir().mkpath(at(QStringLiteral("c"))));
    }

    // Down to a/b; then, while the walk is in b, the folders are moved; then back up one level.
    void backUpAfterAMove_data()
    {
        QTest::addColumn<QString>("move");
        QTest::addColumn<int>("depth"); // where the walk is after going back up
        QTest::addColumn<QString>("in");
        QTest::newRow("nothing moved") << "" << 1 << "a";
        QTest::newRow("b moved out of a: a is found again from the top") << "a/b c/b" << 1 << "a";
        QTest::newRow("a renamed: found through .. all the same") << "a z" << 1 << "z";
        // b's ".." is now c, and the a at the top another folder: that branch ends.
        QTest::newRow("b moved out, and another folder in a's place") << "a/b c/b, a y, c a" << 0 << "";
    }

    void backUpAfterAMove()
    {
        QFETCH(QString, move);
        QFETCH(int, depth);
        QFETCH(QString, in);
        Platform::FolderDescent descent = top();
        QVERIFY(descent.isValid());
        QVERIFY(descent.enter("a") && descent.enter("b"));
        QCOMPARE(descent.depth(), size_t(2));
        for (const QString& step : move.split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
            const QStringList names = step.split(QLatin1Char(' '));
            QVERIFY(QFile::rename(at(names[0]), at(names[1])));
        }

        descent.leave();
        QVERIFY(descent.isValid());
        QCOMPARE(descent.depth(), size_t(depth));
        QCOMPARE(descent.currentId(), Platform::fileId(in.isEmpty() ? dir->path() : at(in)));
        QCOMPARE(Platform::fileIdOf(descent.current()), descent.currentId());
    }

    void linksAndFilesAreNotEntered_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("error");
        QTest::newRow("a link to a folder") << "link" << ENOTDIR;
        QTest::newRow("a file") << "file" << ENOTDIR;
        QTest::newRow("nothing") << "none" << ENOENT;
    }

    void linksAndFilesAreNotEntered()
    {
        QFETCH(QString, kind);
        QFETCH(int, error);
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(at(QStringLiteral("a")), at(QStringLiteral("x"))));
        if (kind == QLatin1String("file"))
            QVERIFY(QFile(at(QStringLiteral("x"))).open(QIODevice::WriteOnly));
        Platform::FolderDescent descent = top();
        QVERIFY(!descent.enter("x"));
        QCOMPARE(errno, error);
        QCOMPARE(descent.depth(), size_t(0));
        QCOMPARE(descent.currentId(), Platform::fileId(dir->path()));
    }
};

QTEST_GUILESS_MAIN(FolderDescentTest)
#include "test_folderdescent.moc"
