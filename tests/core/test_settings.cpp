/*
 * Exercises Settings, a QObject holding a JSON root object that it loads from one file. Each test
 * starts from an empty root folder. Construction reads the file, or writes an empty object when
 * there is none, and read(), save() and the per-server accessors work over the "servers" object.
 * Tests cover parse failures keeping the in-memory root, the exact indented layout that save()
 * writes, changes staying in memory until save(), threads sharing the file under
 * Settings::fileMutex(), and failed saves on a full or read-only filesystem leaving the old file
 * intact.
 */
#include "fixtures.h"
#include "fsfault.h"
#include "settings.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QThread>
#include <QtTest>
#include <memory>

namespace {

// Text that is not a JSON object gives an empty object, since QJsonDocument::object() returns one
// for any other document.
QJsonObject object(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

// Saves log the whole root object at debug level; thousands of them would only flood the test output.
class QuietDebug
{
public:
    // Keeps the previous handler so the destructor can put it back; the one static slot holds a
    // single previous handler, so two instances must not be alive at once.
    QuietDebug() { s_previous = qInstallMessageHandler(handler); }
    ~QuietDebug() { qInstallMessageHandler(s_previous); }

private:
    // Drops only debug messages and passes warnings and worse on to the previous handler.
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type != QtDebugMsg)
            s_previous(type, context, message);
    }
    // Static, because a message handler is a plain function pointer with no object to reach.
    static QtMessageHandler s_previous;
};
QtMessageHandler QuietDebug::s_previous = nullptr;

} // namespace

class SettingsTest : public QObject
{
    Q_OBJECT

    QString path() const { return StorageUtil::getSettingsPath(); }

private slots:
    void init()
    {
        // Clearing the root folder before every test makes each one start with no settings file.
        QDir(TestEnv::rootFolder()).removeRecursively();
        QDir().mkpath(TestEnv::rootFolder());
    }

    void firstRunWritesEmptyObject()
    {
        QVERIFY(!QFile::exists(path()));
        // The expected debug lines must be registered before the constructor, which saves on first
        // run and logs the root it writes.
        QTest::ignoreMessage(QtDebugMsg, "Saving settings...");
        QTest::ignoreMessage(QtDebugMsg, "QJsonObject()");
        Settings settings(nullptr, path());
        // Even the empty object is written in indented form, with a trailing newline.
        QCOMPARE(Fixtures::readFile(path()), QByteArray("{\n}\n"));
        QVERIFY(settings.root.isEmpty());
        QVERIFY(settings.serverSettings(QStringLiteral("plumtart")).isEmpty());
        // Q_OBJECT gives the class its own meta-object name.
        QCOMPARE(settings.metaObject()->className(), "Settings");
    }

    // After a read, a save keeps keys that Settings does not know, here "zzCustom" with its nested
    // array. It writes four-space indentation, with keys in sorted order as QJsonObject holds
    // them.
    void savesIndentedAndKeepsUnknownKeys()
    {
        QVERIFY(Fixtures::writeFile(path(),
                                    "{'zzCustom':{'nested':[1,'two',null]},'servers':{'hailpuff':{"_json
                                    "'language':'french'}}}"_json));
        Settings settings(nullptr, path());
        settings.setServerSettings(
            QStringLiteral("plumtart"),
            object("{'textureQuality':'low','language':'german','graphicsBackend':'opengl'}"_json));
        settings.save();

        QCOMPARE(Fixtures::readFile(path()), QByteArray("{\n"
                                                        "    'servers': {\n"_json
                                                        "        'hailpuff': {\n"_json
                                                        "            'language': 'french'\n"_json
                                                        "        },\n"
                                                        "        'plumtart': {\n"_json
                                                        "            'graphicsBackend': 'opengl',\n"_json
                                                        "            'language': 'german',\n"_json
                                                        "            'textureQuality': 'low'\n"_json
                                                        "        }\n"
                                                        "    },\n"
                                                        "    'zzCustom': {\n"_json
                                                        "        'nested': [\n"_json
                                                        "            1,\n"
                                                        "            'two',\n"_json
                                                        "            null\n"
                                                        "        ]\n"
                                                        "    }\n"
                                                        "}\n"));
    }

    void read_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QJsonObject>("expected"); // root after read(); memory held {"old":true} before

        // Every row is read over a store that already holds this object, so a failed parse shows
        // up as the root left unchanged.
        const QJsonObject old = object("{'old':true}"_json);
        QTest::newRow("object") << "{'a':1}"_json << object("{'a':1}"_json);
        // A NUL after a complete object ends the text, so the object is taken; a NUL anywhere
        // earlier makes the parse fail.
        QTest::newRow("nul after a whole object") << "{'a':1}\0{'b':2}"_json << object("{'a':1}"_json);
        QTest::newRow("nul inside the text") << "{'a':\0 1}"_json << old;
        QTest::newRow("nul first") << "\0{'a':1}"_json << old;
        QTest::newRow("not JSON") << QByteArray("servers = plumtart") << old;
        QTest::newRow("truncated") << "{'servers':{'plumtart':{'lang"_json << old;
        QTest::newRow("empty file") << QByteArray() << old;
        // An array parses, so the root is replaced, but with an empty object, since there is no
        // top-level object to take.
        QTest::newRow("array") << "[{'a':1}]"_json << QJsonObject();
        // The toolkit's parser takes only an object or an array at the top.
        QTest::newRow("bare string") << "'text'"_json << old;
        QTest::newRow("number") << QByteArray("42") << old;
        // Invalid bytes inside a string do not fail the parse; the value keeps the text around
        // them.
        QTest::newRow("invalid UTF-8 in a value")
            << "{'a':'x\xff\xfey'}"_json
            << QJsonObject{{"a", QString::fromUtf8("x\xef\xbf\xbd\xef\xbf\xbdy")}};
        // CR and LF count as whitespace between tokens, so Windows line ends read the same.
        QTest::newRow("CRLF line ends") << "{\r\n'a': 1\r\n}\r\n"_json << object("{'a':1}"_json);
        QTest::newRow("deep nesting")
            << (QByteArray(5000, '[') + QByteArray(5000, ']')) << old; // beyond the parser's depth limit
    }

    void read()
    {
        QFETCH(QByteArray, content);
        QFETCH(QJsonObject, expected);

        // The store is built over a known file, and the check that follows shows construction read
        // it, before the row's content replaces the file.
        QVERIFY(Fixtures::writeFile(path(), "{'old':true}"_json));
        Settings settings(nullptr, path());
        QCOMPARE(settings.root, object("{'old':true}"_json));
        QVERIFY(Fixtures::writeFile(path(), content));
        settings.read();
        QCOMPARE(settings.root, expected);
        QCOMPARE(Fixtures::readFile(path()), content); // reading never rewrites an existing file
    }

    void unreadableFileKeepsMemory()
    {
        QVERIFY(Fixtures::writeFile(path(), "{'old':true}"_json));
        Settings settings(nullptr, path());
        QVERIFY(QFile::remove(path()));
        QVERIFY(QDir().mkdir(path())); // a folder in its place cannot be opened as a file
        // read() logs this line and leaves the root as it was.
        QTest::ignoreMessage(QtDebugMsg, "Failed to open settings for reading");
        settings.read();
        QCOMPARE(settings.root, object("{'old':true}"_json));

        // save() fails as well and leaves the folder in place rather than replacing it with a
        // file.
        QTest::ignoreMessage(QtDebugMsg, "Saving settings...");
        QTest::ignoreMessage(QtDebugMsg, "Failed to save settings to file");
        settings.save();
        QVERIFY(QFileInfo(path()).isDir());
    }

    void serverSettings_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QJsonObject>("expected"); // for the key "plumtart"

        QTest::newRow("present") << "{'servers':{'plumtart':{'language':'german'}}}"_json
                                 << object("{'language':'german'}"_json);
        QTest::newRow("key absent") << "{'servers':{'hailpuff':{'language':'french'}}}"_json << QJsonObject();
        // Keys match case-sensitively, so "Plumtart" is not "plumtart".
        QTest::newRow("other case") << "{'servers':{'Plumtart':{'language':'german'}}}"_json << QJsonObject();
        // Any value under the key that is not an object reads as an empty object, as does a
        // "servers" entry that is not an object.
        QTest::newRow("value a string") << "{'servers':{'plumtart':'high'}}"_json << QJsonObject();
        QTest::newRow("value an array") << "{'servers':{'plumtart':[{'a':1}]}}"_json << QJsonObject();
        QTest::newRow("value null") << "{'servers':{'plumtart':null}}"_json << QJsonObject();
        QTest::newRow("servers missing") << "{'plumtart':{'language':'german'}}"_json << QJsonObject();
        QTest::newRow("servers an array") << "{'servers':[{'plumtart':{'a':1}}]}"_json << QJsonObject();
        QTest::newRow("servers a number") << "{'servers':3}"_json << QJsonObject();
    }

    void serverSettings()
    {
        QFETCH(QByteArray, content);
        QFETCH(QJsonObject, expected);
        QVERIFY(Fixtures::writeFile(path(), content));
        const Settings settings(nullptr, path());
        QCOMPARE(settings.serverSettings(QStringLiteral("plumtart")), expected);
    }

    void setServerSettings_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QJsonObject>("expectedServers");

        const QJsonObject values = object("{'textureQuality':'high'}"_json);
        // When "servers" is missing or not an object, setServerSettings replaces it with a new
        // object holding only the one server.
        QTest::newRow("no servers") << QByteArray("{}") << QJsonObject{{"fizzwick", values}};
        QTest::newRow("servers a string") << "{'servers':'oops'}"_json << QJsonObject{{"fizzwick", values}};
        QTest::newRow("servers an array") << "{'servers':[1]}"_json << QJsonObject{{"fizzwick", values}};
        QTest::newRow("other servers kept")
            << "{'servers':{'plumtart':{'language':'german'}}}"_json
            << QJsonObject{{"fizzwick", values}, {"plumtart", object("{'language':'german'}"_json)}};
        // The new object replaces the server's whole entry: keys it lacks, such as "language", are
        // dropped, not merged.
        QTest::newRow("whole server object replaced")
            << QByteArray("{'servers':{'fizzwick':{'language':'japanese','textureQuality':'low'}}}"_json)
            << QJsonObject{{"fizzwick", values}};
    }

    void setServerSettings()
    {
        QFETCH(QByteArray, content);
        QFETCH(QJsonObject, expectedServers);
        QVERIFY(Fixtures::writeFile(path(), content));
        {
            Settings settings(nullptr, path());
            settings.setServerSettings(QStringLiteral("fizzwick"), object("{'textureQuality':'high'}"_json));
            QCOMPARE(settings.root.value("servers").toObject(), expectedServers);
            // In memory only until save().
            QCOMPARE(Fixtures::readFile(path()), content);
            settings.save();
        }
        // A fresh store over the saved file shows that the change reached the disk.
        const Settings reread(nullptr, path());
        QCOMPARE(reread.root.value("servers").toObject(), expectedServers);
    }

    // The destructor does not save: neither the setter's change nor a direct edit of root reaches
    // the file.
    void destroyedWithoutSaveLeavesFile()
    {
        QVERIFY(Fixtures::writeFile(path(), "{'servers':{}}"_json));
        {
            Settings settings(nullptr, path());
            settings.setServerSettings(QStringLiteral("plumtart"), object("{'language':'german'}"_json));
            settings.root.insert("installedVersions", QJsonObject{{"plumtart", "1.0"}});
        }
        QCOMPARE(Fixtures::readFile(path()), "{'servers':{}}"_json);
    }

    // Stores in two threads count up their own server's counter in transactions; a change lost to the
    // other thread's save would leave a counter short. A third thread reads the file without the lock and
    // must never meet a partly written one.
    void concurrentTransactionsLoseNothing()
    {
        // With 300 rounds in each of two threads, 600 saves would each log their root.
        QuietDebug quiet;
        const int rounds = 300;
        // The file exists before any thread starts, so no store built in a thread makes its
        // first-run save outside the lock.
        Settings(nullptr, path()).save();

        // Each worker builds its own store, so the two share nothing but the file and the mutex.
        auto worker = [this, rounds](QString key) {
            Settings store(nullptr, path());
            for (int i = 0; i < rounds; ++i) {
                // The lock covers read, change and save together; releasing it between read() and
                // save() would let one thread overwrite the other's count with a stale copy.
                QMutexLocker lock(Settings::fileMutex());
                // Reloads from disk to pick up the other thread's latest save before counting.
                store.read();
                QJsonObject values = store.serverSettings(key);
                // A missing "count" reads as 0, so the first round stores 1 and the last stores
                // 300.
                values.insert("count", values.value("count").toInt() + 1);
                store.setServerSettings(key, values);
                store.save();
            }
        };
        QAtomicInt done(0);
        QAtomicInt badReads(0);
        QAtomicInt reads(0);
        std::unique_ptr<QThread> a(QThread::create(worker, QStringLiteral("plumtart")));
        std::unique_ptr<QThread> b(QThread::create(worker, QStringLiteral("hailpuff")));
        // Reads without the lock, so any moment at which a save leaves the file half written would
        // show up as a parse failure or a non-object.
        std::unique_ptr<QThread> reader(QThread::create([&] {
            // The acquire load pairs with the release store made after both workers finish, which
            // ends the loop.
            while (!done.loadAcquire()) {
                QJsonParseError error;
                const QJsonDocument doc = QJsonDocument::fromJson(Fixtures::readFile(path()), &error);
                if (error.error != QJsonParseError::NoError || !doc.isObject())
                    badReads.ref();
                reads.ref();
            }
        }));
        reader->start();
        a->start();
        b->start();
        QVERIFY(a->wait(TestLimits::kHungMs));
        QVERIFY(b->wait(TestLimits::kHungMs));
        done.storeRelease(1);
        QVERIFY(reader->wait(TestLimits::kHungMs));

        const Settings result(nullptr, path());
        QCOMPARE(result.serverSettings("plumtart").value("count").toInt(), rounds);
        QCOMPARE(result.serverSettings("hailpuff").value("count").toInt(), rounds);
        // Guards against a pass in which the reader never looked at the file.
        QVERIFY(reads.loadRelaxed() > 0);
        QCOMPARE(badReads.loadRelaxed(), 0);
    }

    void failedSaveKeepsOldFile_data()
    {
        // readOnly chooses how the second save fails: on a full filesystem or on one that cannot
        // be written.
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("disk full") << false;
        QTest::newRow("read-only folder") << true;
    }

    void failedSaveKeepsOldFile()
    {
        QFETCH(bool, readOnly);
        const QString dir = TestEnv::home() + QStringLiteral("/small");
        // SmallFilesystem is given the folder and a size of 64 * 1024 bytes; when fill() or
        // makeReadOnly() fails, its reason() turns into a skip rather than a failure.
        SmallFilesystem fs(dir, 64 * 1024);
        const QString file = dir + QStringLiteral("/settings.json");

        Settings settings(nullptr, file);
        settings.setServerSettings(QStringLiteral("plumtart"), object("{'language':'german'}"_json));
        // This first save succeeds, and its content is what the failed save must leave untouched.
        settings.save();
        const QByteArray before = Fixtures::readFile(file);
        QVERIFY(before.contains("german"));

        if (readOnly) {
            if (!fs.makeReadOnly())
                QSKIP(qPrintable(fs.reason()));
        } else if (!fs.fill()) {
            QSKIP(qPrintable(fs.reason()));
        }

        settings.setServerSettings(QStringLiteral("plumtart"), object("{'language':'english'}"_json));
        // Adds 2000 characters, so the new content is much larger than the saved file.
        settings.root.insert("padding", QString(2000, QLatin1Char('p')));
        QTest::ignoreMessage(QtDebugMsg, "Failed to save settings to file");
        settings.save();

        // The file on disk and a fresh store both still show the first save.
        QCOMPARE(Fixtures::readFile(file), before);
        QCOMPARE(Settings(nullptr, file).serverSettings("plumtart"), object("{'language':'german'}"_json));
        // The store keeps its change in memory, and no temporary file is left behind.
        QCOMPARE(settings.serverSettings("plumtart"), object("{'language':'english'}"_json));
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"settings.json"});
    }
};

BRINDLEMOOR_TEST_MAIN(SettingsTest)
#include "test_settings.moc"
