/*
 * Tests the paths StorageUtil builds under the root folder and how it finds a server's launch
 * target: the executable inside an .app bundle in the server folder, paired with a working folder.
 * Each test builds files in a freshly emptied root and then checks resolveLaunchTarget and
 * isGameserverInstalled together. Cases cover keys that cannot name a folder and the
 * CFBundleExecutable name read from an XML Info.plist. Others cover the fallback to a file of
 * Contents/MacOS when no usable name is found, damaged or hostile property lists, and bundles that
 * are hidden, linked or have an odd suffix case.
 */
#include "storageutil.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

// Creates the parent folders, then writes the whole file; a failing QVERIFY2 or QCOMPARE here
// marks the test failed but returns only from this helper.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), qint64(content.size()));
}

QByteArray xmlPlist(const QByteArray& body)
{
    // Wraps the given entries in an XML property list whose root is a dict.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" +
           body + "</dict></plist>\n";
}

} // namespace

class StorageTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QDir(TestEnv::rootFolder()).removeRecursively();
        QDir().mkpath(TestEnv::rootFolder());
    }

    void paths()
    {
        const QString root = StorageUtil::getRootFolder();
        QCOMPARE(root, TestEnv::rootFolder());
        QVERIFY(root.endsWith(QLatin1Char('/')));
        QCOMPARE(StorageUtil::getSettingsPath(), root + QStringLiteral("settings.json"));
        QCOMPARE(StorageUtil::getCredentialsPath(), root + QStringLiteral("cred.json"));
        // The root already ends in '/' and the server folder adds another, e.g. a root of "/r/"
        // gives "/r//plumtart/".
        QCOMPARE(StorageUtil::getServerFolder(QStringLiteral("plumtart")),
                 root + QStringLiteral("/plumtart/"));
    }

    void unusableKeys_data()
    {
        QTest::addColumn<QString>("key");
        // Every row is empty, is "." or "..", or holds a slash, a backslash or a NUL character.
        QTest::newRow("empty") << QString();
        QTest::newRow("dot") << QStringLiteral(".");
        QTest::newRow("dot dot") << QStringLiteral("..");
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("leading slash") << QStringLiteral("/etc");
        QTest::newRow("backslash") << QStringLiteral("a\\b");
        QTest::newRow("nul") << (QStringLiteral("a") + QChar(0) + QStringLiteral("b"));
        QTest::newRow("parent escape") << QStringLiteral("../plumtart");
    }

    void unusableKeys()
    {
        QFETCH(QString, key);
        // For each of these keys the folder is empty, the launch pair is two empty strings and the
        // server counts as not installed.
        QVERIFY(StorageUtil::getServerFolder(key).isEmpty());
        const auto target = StorageUtil::resolveLaunchTarget(key);
        QVERIFY(target.first.isEmpty());
        QVERIFY(target.second.isEmpty());
        QVERIFY(!StorageUtil::isGameserverInstalled(key));
    }

    void usableOddKeys_data()
    {
        QTest::addColumn<QString>("key");
        // Dots are refused only as the whole key; inside it or at its start they pass, as does a
        // space.
        QTest::newRow("dots inside") << QStringLiteral("a..b");
        QTest::newRow("hidden name") << QStringLiteral(".hidden");
        QTest::newRow("space") << QStringLiteral("plum tart");
    }

    void usableOddKeys()
    {
        QFETCH(QString, key);
        // The same root + "/" + key + "/" layout that paths() checks.
        QCOMPARE(StorageUtil::getServerFolder(key),
                 StorageUtil::getRootFolder() + QLatin1Char('/') + key + QLatin1Char('/'));
    }

    void launchTarget_data()
    {
        QTest::addColumn<QByteArray>("plist");   // empty: no Info.plist at all
        QTest::addColumn<QStringList>("files");  // files of Contents/MacOS
        QTest::addColumn<bool>("dataFolder");    // "data" is a folder (true) or a plain file (false)
        QTest::addColumn<QString>("executable"); // expected name, empty for the empty pair
        QTest::addColumn<bool>("installed");

        // Only the CFBundleExecutable entry names the file; the .dylib next to it is not taken.
        const QByteArray named = xmlPlist("<key>CFBundleName</key><string>Plum</string>"
                                          "<key>CFBundleExecutable</key><string>PlumTart</string>");
        QTest::newRow("xml plist") << named
                                   << QStringList{QStringLiteral("libfoo.dylib"), QStringLiteral("PlumTart")}
                                   << true << QStringLiteral("PlumTart") << true;
        // The first string after the key is taken, even when it is nested inside an array.
        QTest::newRow("xml plist, string nested after key")
            << xmlPlist("<key>CFBundleExecutable</key><array><string>Nested</string></array>")
            << QStringList{QStringLiteral("Nested")} << false << QStringLiteral("Nested") << true;
        // The path to the named file is still returned although no such file exists, but the
        // server does not count as installed.
        QTest::newRow("named executable missing")
            << named << QStringList{QStringLiteral("Other")} << false << QStringLiteral("PlumTart") << false;
        // A binary property list is not read for the name, so the lookup takes the one file of
        // Contents/MacOS that does not end in ".dylib".
        QTest::newRow("binary plist falls back")
            << QByteArray("bplist00\xd1\x01\x02_\x10\x12"
                          "CFBundleExecutable",
                          28)
            << QStringList{QStringLiteral("libz.dylib"), QStringLiteral("Game")} << false
            << QStringLiteral("Game") << true;
        QTest::newRow("no plist falls back")
            << QByteArray() << QStringList{QStringLiteral("Game")} << false << QStringLiteral("Game") << true;
        // With nothing but .dylib files there is no fallback, so the pair is empty.
        QTest::newRow("only dylibs") << QByteArray()
                                     << QStringList{QStringLiteral("a.dylib"), QStringLiteral("b.dylib")}
                                     << false << QString() << false;
        // The ".dylib" test is case-sensitive, so this file counts as the executable.
        QTest::newRow("upper-case DYLIB is taken") << QByteArray() << QStringList{QStringLiteral("a.DYLIB")}
                                                   << false << QStringLiteral("a.DYLIB") << true;
        // An empty name counts as no name.
        QTest::newRow("empty name falls back")
            << xmlPlist("<key>CFBundleExecutable</key><string></string>")
            << QStringList{QStringLiteral("Game")} << false << QStringLiteral("Game") << true;
    }

    void launchTarget()
    {
        QFETCH(QByteArray, plist);
        QFETCH(QStringList, files);
        QFETCH(bool, dataFolder);
        QFETCH(QString, executable);
        QFETCH(bool, installed);

        const QString key = QStringLiteral("plumtart");
        const QString server = StorageUtil::getServerFolder(key);
        const QString bundle = server + QStringLiteral("Plum.app");
        // An empty row value means no Info.plist is written at all.
        if (!plist.isEmpty())
            writeFile(bundle + QStringLiteral("/Contents/Info.plist"), plist);
        // Contents/MacOS is created even for rows that list no files.
        QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS"));
        for (const QString& file : files)
            writeFile(bundle + QStringLiteral("/Contents/MacOS/") + file, "\x7f"
                                                                          "ELF");
        // "data" becomes the working folder only when it is a folder; a plain file of that name
        // leaves the server folder as the working folder.
        if (dataFolder)
            QDir().mkpath(server + QStringLiteral("data"));
        else
            writeFile(server + QStringLiteral("data"), "not a folder");

        const auto target = StorageUtil::resolveLaunchTarget(key);
        if (executable.isEmpty()) {
            QVERIFY(target.first.isEmpty());
            QVERIFY(target.second.isEmpty());
        } else {
            QCOMPARE(target.first, bundle + QStringLiteral("/Contents/MacOS/") + executable);
            // With a "data" folder the working folder is server + "data"; otherwise it is the
            // server folder itself.
            QCOMPARE(target.second, dataFolder ? server + QStringLiteral("data") : server);
        }
        QCOMPARE(StorageUtil::isGameserverInstalled(key), installed);
    }

    // Property lists that are broken or name something that is not a file of Contents/MacOS give no name,
    // so the lookup falls back to the folder's own file; none of them may hang or crash the lookup.
    void damagedPlist_data()
    {
        QTest::addColumn<QByteArray>("plist");
        QTest::addColumn<QString>("executable");

        const QString fallback = QStringLiteral("Game");
        const QByteArray head = "<plist><dict><key>CFBundleExecutable</key>";
        // A name cut off by the end of the file is not taken.
        QTest::newRow("cut inside the name") << head + "<string>Plu" << fallback;
        QTest::newRow("element inside the name")
            << head + "<string>Pl<b>x</b>um</string></dict></plist>" << fallback;
        // A name whose string element is already closed still counts when the file breaks right
        // after it.
        QTest::newRow("cut after the name") << head + "<string>Plum</string><" << QStringLiteral("Plum");
        // Entities in the name are decoded: "Pl&amp;um" gives "Pl&um".
        QTest::newRow("entity in the name")
            << head + "<string>Pl&amp;um</string></dict></plist>" << QStringLiteral("Pl&um");
        // The key's text must be plain, with no element inside it.
        QTest::newRow("element inside the key")
            << QByteArray(
                   "<plist><dict><key><b>CFBundleExecutable</b></key><string>Plum</string></dict></plist>")
            << fallback;
        QTest::newRow("string without key")
            << QByteArray("<plist><dict><string>Plum</string></dict></plist>") << fallback;
        // The name must follow CFBundleExecutable directly; a string after another key does not
        // count.
        QTest::newRow("other key in between")
            << head + "<key>CFBundleName</key><string>Plum</string>" << fallback;
        // The key compares exactly, so a leading blank makes it another key.
        QTest::newRow("key with blank")
            << QByteArray("<plist><dict><key> CFBundleExecutable</key><string>Plum</string>") << fallback;
        QTest::newRow("empty file") << QByteArray(" ") << fallback;
        QTest::newRow("not XML") << QByteArray::fromHex("0001fffe") + " garbage <<<>>>" << fallback;
        QTest::newRow("name climbs out") << head + "<string>../../../../../../bin/sh</string>" << fallback;
        QTest::newRow("name is a path") << head + "<string>Contents/MacOS/Game</string>" << fallback;
        QTest::newRow("name is ..") << head + "<string>..</string>" << fallback;
        QTest::newRow("name with backslash") << head + "<string>a\\b</string>" << fallback;
        // A character reference that yields NUL makes the name unusable.
        QTest::newRow("NUL character reference") << head + "<string>Pl&#0;um</string>" << fallback;
        // head.mid(7) drops the leading "<plist>", so the dict and its key sit inside 20000 open
        // "<a>" elements; the name is still found.
        QTest::newRow("deep nesting") << QByteArray("<plist>") + QByteArray("<a>").repeated(20000) +
                                             head.mid(7) + "<string>Plum</string>"
                                      << QStringLiteral("Plum");
        // Entity l0 is "lol", and each of l1 to l9 refers to the one below ten times, so fully
        // expanding l9 would give 10^9 copies of l0, 3·10^9 characters.
        QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY l0 \"lol\">";
        for (int i = 1; i < 10; ++i)
            laughs += "<!ENTITY l" + QByteArray::number(i) + " \"" +
                      QByteArray("&l").append(QByteArray::number(i - 1)).append(';').repeated(10) + "\">";
        laughs += "]>" + head + "<string>&l9;</string></dict></plist>";
        QTest::newRow("entity expansion bomb") << laughs << fallback;
    }

    void damagedPlist()
    {
        QFETCH(QByteArray, plist);
        QFETCH(QString, executable);

        const QString key = QStringLiteral("wumbletransfer");
        const QString bundle = StorageUtil::getServerFolder(key) + QStringLiteral("Wumble.app");
        writeFile(bundle + QStringLiteral("/Contents/Info.plist"), plist);
        // The .dylib is never the fallback, so every unusable name resolves to "Game".
        writeFile(bundle + QStringLiteral("/Contents/MacOS/libwumble.dylib"), "x");
        writeFile(bundle + QStringLiteral("/Contents/MacOS/Game"), "x");

        QElapsedTimer timer;
        timer.start();
        const auto target = StorageUtil::resolveLaunchTarget(key);
        // The five-second bound catches a lookup stuck on deep nesting or entity expansion.
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(target.first, bundle + QStringLiteral("/Contents/MacOS/") + executable);
    }

    void noBundle()
    {
        const QString key = QStringLiteral("hailpuff");
        QVERIFY(StorageUtil::resolveLaunchTarget(key).first.isEmpty()); // no server folder at all
        const QString server = StorageUtil::getServerFolder(key);
        // A plain file with the .app suffix is not a bundle.
        writeFile(server + QStringLiteral("Game.app"), "a file, not a bundle");
        // Names that start with a dot are skipped, even when they hold a full bundle.
        QDir().mkpath(server + QStringLiteral(".Hidden.app/Contents/MacOS"));
        writeFile(server + QStringLiteral(".Hidden.app/Contents/MacOS/Game"), "x");
        QVERIFY(StorageUtil::resolveLaunchTarget(key).first.isEmpty());
        QVERIFY(!StorageUtil::isGameserverInstalled(key));
    }

    void upperCaseSuffixMatches()
    {
        const QString key = QStringLiteral("fizzwick");
        // The ".app" suffix matches in any case; with no Info.plist, the single file of
        // Contents/MacOS is taken.
        const QString bundle = StorageUtil::getServerFolder(key) + QStringLiteral("Fizz.APP");
        writeFile(bundle + QStringLiteral("/Contents/MacOS/Fizz"), "x");
        QCOMPARE(StorageUtil::resolveLaunchTarget(key).first,
                 bundle + QStringLiteral("/Contents/MacOS/Fizz"));
    }

    // A bundle reached through a link to a folder counts; hidden files of Contents/MacOS are never taken.
    void linkedBundleAndHiddenExecutable()
    {
        const QString key = QStringLiteral("plumtart");
        const QString server = StorageUtil::getServerFolder(key);
        const QString real = TestEnv::rootFolder() + QStringLiteral("elsewhere/Real.app");
        writeFile(real + QStringLiteral("/Contents/MacOS/.Hidden"), "x");
        QVERIFY(QDir().mkpath(server));
        // Links a bundle that lives outside the server folder into it.
        QVERIFY(QFile::link(real, server + QStringLiteral("Linked.app")));
        // The bundle holds only a hidden file, so nothing is taken.
        QVERIFY(StorageUtil::resolveLaunchTarget(key).first.isEmpty());

        writeFile(real + QStringLiteral("/Contents/MacOS/Plum"), "x");
        const auto target = StorageUtil::resolveLaunchTarget(key);
        // The path keeps the link's name rather than the folder it points to, and with no "data"
        // folder the working folder is the server folder.
        QCOMPARE(target.first, server + QStringLiteral("Linked.app/Contents/MacOS/Plum"));
        QCOMPARE(target.second, server);
        QVERIFY(StorageUtil::isGameserverInstalled(key));
    }
};

BRINDLEMOOR_TEST_MAIN(StorageTest)
#include "test_storage.moc"
