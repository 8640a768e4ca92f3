#include "patcher.h"
#include "patchtestutil.h"
#include "storageutil.h"
#include "testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>
#include <QtTest>

using namespace PatchTestUtil;

namespace {

const QString Key = QStringLiteral("plumtart");

QStringList queuedTargets(const Patcher& patcher)
{
    QStringList targets;
    for (const Patcher::PatchFile& file : patcher.queue)
        targets.append(file.target);
    return targets;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QStringList recorded(const Patcher& patcher)
{
    return sorted(patcher.manifestFiles.values());
}

} // namespace

class PatcherCheckTest : public QObject
{
    Q_OBJECT

private:
    QString server() const { return StorageUtil::getServerFolder(Key); }

private slots:
    void init()
    {
        resetRootFolder();
        QDir().mkpath(server());
    }

    void newPatcher()
    {
        Patcher patcher(Key, 3, nullptr);
        QCOMPARE(patcher.name, Key);
        QCOMPARE(patcher.index, 3);
        QCOMPARE(patcher.queuedFileCount(), 0);
        QVERIFY(!patcher.supported);
        QVERIFY(!patcher.blobMode);
        QVERIFY(patcher.manager.isNull());
        QVERIFY(patcher.reply.isNull());
    }

    void qualityFilter_data()
    {
        QTest::addColumn<QJsonValue>("schema");
        QTest::addColumn<QString>("textureQuality");
        QTest::addColumn<bool>("blobMode");
        QTest::addColumn<QStringList>("expected");

        const QStringList all{QStringLiteral("low.pak"), QStringLiteral("high.pak"),
                              QStringLiteral("any.pak")};
        QTest::newRow("schema 1 ignores quality") << QJsonValue(1) << QStringLiteral("low") << false << all;
        QTest::newRow("schema given as a string counts as 1")
            << QJsonValue(QStringLiteral("2")) << QStringLiteral("low") << false << all;
        QTest::newRow("schema 2, low") << QJsonValue(2) << QStringLiteral("low") << true
                                       << QStringList{QStringLiteral("low.pak"), QStringLiteral("any.pak")};
        QTest::newRow("schema 3, high") << QJsonValue(3) << QStringLiteral("high") << true
                                        << QStringList{QStringLiteral("high.pak"), QStringLiteral("any.pak")};
        QTest::newRow("schema 2, quality compared case-sensitively")
            << QJsonValue(2) << QStringLiteral("LOW") << true << QStringList{QStringLiteral("any.pak")};
    }

    void qualityFilter()
    {
        QFETCH(QJsonValue, schema);
        QFETCH(QString, textureQuality);
        QFETCH(bool, blobMode);
        QFETCH(QStringList, expected);

        QJsonObject manifest = PatchTestUtil::manifest(
            1, QJsonArray{entry(QStringLiteral("low.pak"), "l", 2, QStringLiteral("low")),
                          entry(QStringLiteral("high.pak"), "h", 2, QStringLiteral("high")),
                          entry(QStringLiteral("any.pak"), "a", 2)});
        manifest.insert(QStringLiteral("schemaVersion"), schema);

        Patcher patcher(Key, 0, nullptr);
        patcher.textureQuality = textureQuality;
        patcher.checkManifest(manifest);
        QCOMPARE(patcher.blobMode, blobMode);
        QCOMPARE(queuedTargets(patcher), expected);
        QCOMPARE(recorded(patcher), sorted(expected));
        QCOMPARE(patcher.queuedFileCount(), expected.size());
    }

    void entries_data()
    {
        QTest::addColumn<QJsonObject>("file");
        QTest::addColumn<QByteArray>("onDisk"); // "<missing>", "<folder>" or the content at the target
        QTest::addColumn<bool>("queued");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("supported");

        const QByteArray content = "game program bytes";
        const QByteArray missing = "<missing>";
        QJsonObject game = entry(QStringLiteral("Game.app/Contents/MacOS/Game"), content, 0);
        QJsonObject gameNoPlatform = game;
        gameNoPlatform.remove(QStringLiteral("platform"));
        QJsonObject gameUpperPlatform = game;
        gameUpperPlatform.insert(QStringLiteral("platform"), QStringLiteral("MAC_X86_64"));
        QJsonObject required = entry(QStringLiteral("data/base.pak"), content, 1);
        QJsonObject requiredNoPlatform = required;
        requiredNoPlatform.remove(QStringLiteral("platform"));
        QJsonObject requiredNoHash = required;
        requiredNoHash.remove(QStringLiteral("filehash"));
        QJsonObject requiredShortHash = required;
        requiredShortHash.insert(QStringLiteral("filehash"), sha256Hex(content).left(62));
        QJsonObject requiredUpperHash = required;
        requiredUpperHash.insert(QStringLiteral("filehash"), sha256Hex(content).toUpper());

        QTest::newRow("game program without platform is for windows")
            << gameNoPlatform << missing << false << false << false;
        QTest::newRow("game program, platform in upper case")
            << gameUpperPlatform << missing << false << false << false;
        QTest::newRow("game program missing") << game << missing << true << true << true;
        QTest::newRow("game program matching") << game << content << false << true << true;
        QTest::newRow("game program differing") << game << QByteArray("patched") << true << true << true;
        QTest::newRow("required file without platform")
            << requiredNoPlatform << missing << true << true << false;
        QTest::newRow("required matching") << required << content << false << true << false;
        QTest::newRow("required matching, hash in upper case")
            << requiredUpperHash << content << false << true << false;
        QTest::newRow("required differing by one byte")
            << required << QByteArray("game program byteS") << true << true << false;
        QTest::newRow("required empty file") << required << QByteArray() << true << true << false;
        QTest::newRow("required without hash") << requiredNoHash << content << true << true << false;
        QTest::newRow("required with a short hash") << requiredShortHash << content << true << true << false;
        QTest::newRow("required target is a folder")
            << required << QByteArray("<folder>") << true << true << false;
        QTest::newRow("optional differing") << entry(QStringLiteral("music.ogg"), content, 2)
                                            << QByteArray("other") << false << true << false;
        QTest::newRow("optional missing")
            << entry(QStringLiteral("music.ogg"), content, 2) << missing << true << true << false;
        QTest::newRow("optional folder") << entry(QStringLiteral("music.ogg"), content, 5)
                                         << QByteArray("<folder>") << false << true << false;
        QTest::newRow("negative filetype is not required") << entry(QStringLiteral("extra.bin"), content, -1)
                                                           << QByteArray("other") << false << true << false;
    }

    void entries()
    {
        QFETCH(QJsonObject, file);
        QFETCH(QByteArray, onDisk);
        QFETCH(bool, queued);
        QFETCH(bool, recorded);
        QFETCH(bool, supported);

        const QString target = file.value(QStringLiteral("target")).toString();
        if (onDisk == "<folder>")
            QVERIFY(QDir().mkpath(server() + target));
        else if (onDisk != "<missing>")
            QVERIFY(writeFile(server() + target, onDisk));

        Patcher patcher(Key, 0, nullptr);
        patcher.textureQuality = QStringLiteral("low");
        patcher.checkManifest(manifest(1, QJsonArray{file}));
        QCOMPARE(queuedTargets(patcher), queued ? QStringList{target} : QStringList());
        QCOMPARE(patcher.queuedFileCount(), queued ? 1 : 0);
        QCOMPARE(patcher.manifestFiles.contains(target), recorded);
        QCOMPARE(patcher.supported, supported);
        if (queued) {
            const Patcher::PatchFile& queuedFile = patcher.queue.first();
            QCOMPARE(queuedFile.filetype, file.value(QStringLiteral("filetype")).toInt());
            QCOMPARE(queuedFile.filesize, qint64(file.value(QStringLiteral("filesize")).toDouble()));
            QCOMPARE(queuedFile.hash,
                     QByteArray::fromHex(file.value(QStringLiteral("filehash")).toString().toUtf8()));
        }
    }

    // An entry whose target and file name are both empty names the server folder itself, which exists once
    // the folder does and never matches a hash.
    void entryNamingTheServerFolder_data()
    {
        QTest::addColumn<int>("filetype");
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<bool>("queued");

        QTest::newRow("game program") << 0 << true << true;
        QTest::newRow("required") << 1 << true << true;
        QTest::newRow("optional") << 2 << true << false;
        QTest::newRow("optional, no server folder yet") << 2 << false << true;
        QTest::newRow("required, no server folder yet") << 1 << false << true;
    }

    void entryNamingTheServerFolder()
    {
        QFETCH(int, filetype);
        QFETCH(bool, folderExists);
        QFETCH(bool, queued);
        if (!folderExists)
            QVERIFY(QDir(server()).removeRecursively());
        QJsonObject folder = entry(QString(), "anything", filetype);
        folder.insert(QStringLiteral("filename"), QString());
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(1, QJsonArray{folder}));
        QCOMPARE(queuedTargets(patcher), queued ? QStringList{QString()} : QStringList());
        QCOMPARE(patcher.queuedFileCount(), queued ? 1 : 0);
        QCOMPARE(patcher.manifestFiles, QSet<QString>{QString()});
        QCOMPARE(patcher.supported, filetype == 0);
        QCOMPARE(QFileInfo::exists(server()), folderExists);
    }

    // Targets that leave the server folder are as good as another platform's: never looked at, even when a
    // differing file stands where they point.
    void targetsOutside_data()
    {
        QTest::addColumn<QString>("target");
        const QString outside = TestEnv::rootFolder() + QStringLiteral("outside.bin");
        QTest::newRow("absolute") << outside;
        QTest::newRow("absolute, missing") << TestEnv::rootFolder() + QStringLiteral("nowhere.bin");
        QTest::newRow("parent at the start") << QStringLiteral("../outside.bin");
        QTest::newRow("parent in the middle") << QStringLiteral("data/../../outside.bin");
        QTest::newRow("parent at the end") << QStringLiteral("data/..");
        QTest::newRow("parent, missing") << QStringLiteral("../nowhere.bin");
    }

    void targetsOutside()
    {
        QFETCH(QString, target);
        QVERIFY(
            writeFile(TestEnv::rootFolder() + QStringLiteral("outside.bin"), "not what the manifest says"));
        QVERIFY(QDir().mkpath(server() + QStringLiteral("data")));

        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(2,
                                       QJsonArray{entry(target, "game", 0), entry(target, "data", 1),
                                                  entry(QStringLiteral("ok.bin"), "ok", 2)},
                                       QStringLiteral("https://blobs.example/")));
        QCOMPARE(queuedTargets(patcher), QStringList{QStringLiteral("ok.bin")});
        QCOMPARE(recorded(patcher), QStringList{QStringLiteral("ok.bin")});
        QVERIFY(!patcher.supported);
    }

    void unusableKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("empty") << QString();
        QTest::newRow("parent") << QStringLiteral("..");
        QTest::newRow("slash") << QStringLiteral("plumtart/../x");
    }

    void unusableKey()
    {
        QFETCH(QString, key);
        Patcher patcher(key, 4, nullptr);
        patcher.checkManifest(
            manifest(2,
                     QJsonArray{entry(QStringLiteral("Game.app/Contents/MacOS/Game"), "g", 0),
                                entry(QStringLiteral("data.pak"), "d", 1)},
                     QStringLiteral("https://blobs.example/"), QString(), QStringLiteral("7")));
        QCOMPARE(patcher.queuedFileCount(), 0);
        QVERIFY(patcher.manifestFiles.isEmpty());
        QVERIFY(!patcher.supported);
        QCOMPARE(patcher.version, QStringLiteral("7"));

        QSignalSpy done(&patcher, &Patcher::patchDone);
        QSignalSpy error(&patcher, &Patcher::patchError);
        patcher.patch();
        QCOMPARE(done.count(), 0);
        QCOMPARE(error.count(), 1);
        QCOMPARE(error.at(0), (QVariantList{4, 0}));
    }

    // Each check replaces the last one's results and follows what is on disk now.
    void checkFollowsDisk()
    {
        const QJsonArray files{entry(QStringLiteral("a.bin"), "alpha", 1),
                               entry(QStringLiteral("b/b.bin"), "beta", 0),
                               entry(QStringLiteral("c.bin"), "gamma", 2)};
        Patcher patcher(Key, 0, nullptr);
        QTest::ignoreMessage(QtDebugMsg, "Files to download: 3");
        patcher.checkManifest(
            manifest(1, files, QString(), QStringLiteral("moorcdn"), QStringLiteral("1.0")));
        QCOMPARE(queuedTargets(patcher),
                 (QStringList{QStringLiteral("a.bin"), QStringLiteral("b/b.bin"), QStringLiteral("c.bin")}));
        QCOMPARE(patcher.endpointType, QStringLiteral("moorcdn"));
        QCOMPARE(patcher.version, QStringLiteral("1.0"));

        QVERIFY(writeFile(server() + QStringLiteral("a.bin"), "alpha"));
        QVERIFY(writeFile(server() + QStringLiteral("b/b.bin"), "beta"));
        QVERIFY(writeFile(server() + QStringLiteral("c.bin"), "anything"));
        QTest::ignoreMessage(QtDebugMsg, "Files to download: 0");
        patcher.checkManifest(manifest(2, files, QStringLiteral("https://blobs.example/")));
        QCOMPARE(patcher.queuedFileCount(), 0);
        QVERIFY(patcher.queue.isEmpty());
        QCOMPARE(recorded(patcher),
                 (QStringList{QStringLiteral("a.bin"), QStringLiteral("b/b.bin"), QStringLiteral("c.bin")}));
        QVERIFY(patcher.supported);
        QCOMPARE(patcher.endpointType, QStringLiteral("github"));
        QCOMPARE(patcher.blobBaseUrl, QStringLiteral("https://blobs.example/"));
        QVERIFY(patcher.version.isEmpty());

        // One changed byte is enough.
        QVERIFY(writeFile(server() + QStringLiteral("a.bin"), "alphA"));
        patcher.checkManifest(manifest(1, files));
        QCOMPARE(queuedTargets(patcher), QStringList{QStringLiteral("a.bin")});

        // A document that was not an object reaches the check as an empty one.
        patcher.checkManifest(QJsonObject());
        QCOMPARE(patcher.queuedFileCount(), 0);
        QVERIFY(patcher.manifestFiles.isEmpty());
        QVERIFY(!patcher.supported);
        QVERIFY(!patcher.blobMode);
    }

    void duplicateTargets()
    {
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(1, QJsonArray{entry(QStringLiteral("same.bin"), "first", 1),
                                                     entry(QStringLiteral("same.bin"), "second", 1)}));
        QCOMPARE(patcher.queuedFileCount(), 2);
        QCOMPARE(patcher.queue.at(0).hash, sha256("first"));
        QCOMPARE(patcher.manifestFiles.size(), 1);
    }

    void hashCheck()
    {
        const QString path = server() + QStringLiteral("file.bin");
        QByteArray big(3 * 1024 * 1024 + 17, 'x'); // more than one read
        big[2 * 1024 * 1024] = 'y';
        QVERIFY(writeFile(path, big));
        QVERIFY(Patcher::hashCheck(path, sha256(big)));
        QVERIFY(!Patcher::hashCheck(path, sha256(big).left(31)));
        QVERIFY(!Patcher::hashCheck(path, sha256(big) + '\0'));
        QVERIFY(!Patcher::hashCheck(path, QByteArray()));
        QVERIFY(!Patcher::hashCheck(path + QStringLiteral(".missing"), sha256(big)));
        QVERIFY(!Patcher::hashCheck(server(), sha256(QByteArray())));
        QVERIFY(writeFile(path, QByteArray()));
        QVERIFY(Patcher::hashCheck(path, sha256(QByteArray())));
        QVERIFY(!Patcher::hashCheck(path, QByteArray()));
    }

    // The window reads the count on its own thread while the patcher lives on the network thread.
    void countReadFromAnotherThread()
    {
        QThread thread;
        auto* patcher = new Patcher(Key, 0, nullptr);
        patcher->moveToThread(&thread);
        connect(&thread, &QThread::finished, patcher, &QObject::deleteLater);
        thread.start();

        const QJsonObject object =
            manifest(1, QJsonArray{entry(QStringLiteral("a"), "a", 1), entry(QStringLiteral("b"), "b", 1),
                                   entry(QStringLiteral("c"), "c", 2)});
        QMetaObject::invokeMethod(
            patcher, [patcher, object] { patcher->checkManifest(object); }, Qt::BlockingQueuedConnection);
        QCOMPARE(patcher->queuedFileCount(), 3);
        QStringList targets;
        QMetaObject::invokeMethod(
            patcher, [patcher, &targets] { targets = queuedTargets(*patcher); },
            Qt::BlockingQueuedConnection);
        QCOMPARE(targets, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));

        QMetaObject::invokeMethod(
            patcher, [patcher] { patcher->checkManifest(QJsonObject()); }, Qt::BlockingQueuedConnection);
        QCOMPARE(patcher->queuedFileCount(), 0);
        thread.quit();
        QVERIFY(thread.wait(10000));
    }
};

BRINDLEMOOR_TEST_MAIN(PatcherCheckTest)
#include "test_patchercheck.moc"
