/*
 * Tests Patcher::checkManifest, which reads a manifest object, records the targets that apply to
 * this platform in manifestFiles, queues those that are missing or fail their hash check, and sets
 * supported, blobMode, endpointType and version. Tests build manifests with PatchTestUtil, place
 * files under a server folder that init resets, run the check directly and compare queue,
 * manifestFiles and queuedFileCount. Some run the check on another thread to show the count is
 * published whole and that a FIFO cannot block it. One starts this executable again as an
 * unprivileged child, selected through an environment variable in main, which reports the real
 * check next to a sequential reference as JSON on stdout.
 */
#include "isolatedprocess.h"
#include "manifest.h"
#include "patcher.h"
#include "patchtestutil.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QtTest>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace PatchTestUtil;

namespace {

const QString Key = QStringLiteral("plumtart");

// Targets in queue order, which follows the manifest's order.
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
    // manifestFiles is a set, so its values are sorted before comparing.
    return sorted(patcher.manifestFiles.values());
}

// What a check leaves, as one value that tests compare whole.
QJsonObject results(const QVector<Patcher::PatchFile>& queue, const QSet<QString>& installed, bool supported)
{
    // Each queued file becomes [target, filetype, filesize, hex hash] and installed targets are
    // sorted, so two checks can be compared as JSON text.
    QJsonArray files;
    for (const Patcher::PatchFile& file : queue)
        files.append(
            QJsonArray{file.target, file.filetype, file.filesize, QString::fromLatin1(file.hash.toHex())});
    QStringList targets = installed.values();
    targets.sort();
    return QJsonObject{{QStringLiteral("queue"), files},
                       {QStringLiteral("installed"), QJsonArray::fromStringList(targets)},
                       {QStringLiteral("supported"), supported}};
}

// When this variable is set, main runs equivalenceChild instead of the test cases.
const char kEquivalenceChild[] = "BRINDLEMOOR_CHECK_CHILD";

// A server folder with files of every kind a check meets, as the account running this sees them. Each
// target's name says what stands there.
QJsonArray equivalenceFixture(const QString& server)
{
    QJsonArray files;
    const auto add = [&](const QString& target, const QByteArray& content, int filetype) {
        files.append(entry(target, content, filetype));
    };
    // The index picks the kind with i % 4; sizes are empty when i % 6 == 0 and otherwise (i * 131
    // + 7) KiB, e.g. i = 1 gives 138 KiB and i = 23 gives 3020 KiB, each file filled with its own
    // letter.
    for (int i = 0; i < 24; ++i) {
        // Sizes from none to a few MiB, so that some files take far longer than others.
        QByteArray content(i % 6 == 0 ? 0 : (i * 131 + 7) * 1024, char('a' + i));
        const QString number = QString::number(i).rightJustified(2, QLatin1Char('0'));
        switch (i % 4) {
        case 0:
            writeFile(server + QStringLiteral("match-%1.bin").arg(number), content);
            add(QStringLiteral("match-%1.bin").arg(number), content, 1);
            break;
        case 1:
            // One extra byte on disk makes the hash differ.
            writeFile(server + QStringLiteral("differ-%1.bin").arg(number), content + 'x');
            add(QStringLiteral("differ-%1.bin").arg(number), content, 1);
            break;
        case 2:
            add(QStringLiteral("missing-%1.bin").arg(number), content, 1);
            break;
        case 3:
            writeFile(server + QStringLiteral("unreadable-%1.bin").arg(number), content);
            // Clearing every permission leaves the file unreadable to the ordinary account that
            // owns it.
            QFile::setPermissions(server + QStringLiteral("unreadable-%1.bin").arg(number), {});
            add(QStringLiteral("unreadable-%1.bin").arg(number), content, 1);
            break;
        }
    }
    writeFile(server + QStringLiteral("Game.app/Contents/MacOS/Game"), "game");
    // A filetype 0 entry present and matching makes the check report supported without queuing it.
    add(QStringLiteral("Game.app/Contents/MacOS/Game"), "game", 0);
    // A folder that cannot be searched hides whether its file is there.
    writeFile(server + QStringLiteral("locked/inside.bin"), "inside");
    QFile::setPermissions(server + QStringLiteral("locked"), {});
    add(QStringLiteral("locked/inside.bin"), "inside", 1);
    writeFile(server + QStringLiteral("match-twice.bin"), "twice");
    add(QStringLiteral("match-twice.bin"), "twice", 1);
    // Two entries share one target: the first matches what is on disk and the second does not, so
    // the target is queued once and recorded once.
    add(QStringLiteral("match-twice.bin"), "other", 1);
    // The three optional entries, differing, unreadable and missing, show that only the missing
    // one is queued.
    writeFile(server + QStringLiteral("optional-differ.bin"), "other");
    add(QStringLiteral("optional-differ.bin"), "optional", 2);
    writeFile(server + QStringLiteral("optional-unreadable.bin"), "optional");
    QFile::setPermissions(server + QStringLiteral("optional-unreadable.bin"), {});
    add(QStringLiteral("optional-unreadable.bin"), "optional", 2);
    add(QStringLiteral("optional-missing.bin"), "optional", 2);
    return files;
}

// The check as one hashing one file after another would do it, with the toolkit's own hash.
QJsonObject sequentialCheck(const QString& server, const QJsonArray& files)
{
    // The reference: every target is installed, supported is set by any filetype 0 entry, and a
    // file is queued when absent or, if required, when it cannot be opened, read or matched by
    // hash.
    QVector<Patcher::PatchFile> queue;
    QSet<QString> installed;
    bool supported = false;
    for (const QJsonValue& value : files) {
        const Manifest::ManifestFile file = Manifest::ManifestFile::fromJSONObject(value.toObject());
        installed.insert(file.target);
        supported = supported || file.filetype == 0;
        const QString path = server + file.target;
        // Inside the locked folder, exists already reports false, so locked/inside.bin is queued
        // as missing.
        bool queued = !QFileInfo::exists(path);
        if (!queued && file.required()) {
            QFile in(path);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            queued = !in.open(QIODevice::ReadOnly) || !hash.addData(&in) || hash.result() != file.filehash;
        }
        if (queued)
            queue.append({file.target, file.filetype, file.filesize, file.filehash});
    }
    return results(queue, installed, supported);
}

// Runs as an ordinary account: builds the fixture, checks it both ways and prints what each gave.
int equivalenceChild()
{
    const QString server = StorageUtil::getServerFolder(Key);
    // Exit code 3 lets the parent tell a setup failure apart from a failed comparison.
    if (!QDir().mkpath(server))
        return 3;
    const QJsonArray files = equivalenceFixture(server);
    // Opened in the report below to prove that this account really cannot read the file; under
    // root the unreadable rows would test nothing.
    QFile unreadable(server + QStringLiteral("unreadable-03.bin"));

    Patcher patcher(Key, 0, nullptr);
    patcher.checkManifest(manifest(1, files));
    const QJsonObject report{
        {QStringLiteral("euid"), int(::geteuid())},
        {QStringLiteral("unreadableOpens"), unreadable.open(QIODevice::ReadOnly)},
        {QStringLiteral("parallel"), results(patcher.queue, patcher.manifestFiles, patcher.supported)},
        {QStringLiteral("sequential"), sequentialCheck(server, files)}};
    // Compact JSON on stdout is the only channel back to the parent.
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    // The fixture's folders can be removed by whoever runs the tests.
    QFile::setPermissions(server + QStringLiteral("locked"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return 0;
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
        // Each test starts from an empty root folder that holds an empty server folder.
        resetRootFolder();
        QDir().mkpath(server());
    }

    void newPatcher()
    {
        Patcher patcher(Key, 3, nullptr);
        QCOMPARE(patcher.name, Key);
        QCOMPARE(patcher.index, 3);
        QCOMPARE(patcher.queuedFileCount(), 0);
        // Before any check, nothing is queued, nothing is supported, blob mode is off and no
        // network objects exist.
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
        // None of the files exist on disk, so every entry that passes the quality filter is queued
        // as missing.
        QTest::newRow("schema 1 ignores quality") << QJsonValue(1) << QStringLiteral("low") << false << all;
        // A schema version given as a string does not read as 2, so it behaves as schema 1: no
        // filter and no blob mode.
        QTest::newRow("schema given as a string counts as 1")
            << QJsonValue(QStringLiteral("2")) << QStringLiteral("low") << false << all;
        QTest::newRow("schema 2, low") << QJsonValue(2) << QStringLiteral("low") << true
                                       << QStringList{QStringLiteral("low.pak"), QStringLiteral("any.pak")};
        QTest::newRow("schema 3, high") << QJsonValue(3) << QStringLiteral("high") << true
                                        << QStringList{QStringLiteral("high.pak"), QStringLiteral("any.pak")};
        // From schema 2 on, an entry with a quality is kept only when it equals textureQuality
        // exactly, and an entry without one is always kept; "LOW" therefore keeps only any.pak.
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
        // Overwrites the schema with a JSON value of any type, which is what lets the string row
        // exist.
        manifest.insert(QStringLiteral("schemaVersion"), schema);

        Patcher patcher(Key, 0, nullptr);
        patcher.textureQuality = textureQuality;
        patcher.checkManifest(manifest);
        QCOMPARE(patcher.blobMode, blobMode);
        QCOMPARE(queuedTargets(patcher), expected);
        // Entries that the filter drops are also left out of manifestFiles.
        QCOMPARE(recorded(patcher), sorted(expected));
        QCOMPARE(patcher.queuedFileCount(), expected.size());
    }

    void entries_data()
    {
        QTest::addColumn<QJsonObject>("file");
        // "<missing>" leaves nothing at the target and "<folder>" makes a directory there; any
        // other value is written as the file.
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

        // A missing platform drops a game program but keeps a required file, and platform names
        // are compared case-sensitively.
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
        // The hash is decoded from hex, so upper-case hex matches too.
        QTest::newRow("required matching, hash in upper case")
            << requiredUpperHash << content << false << true << false;
        QTest::newRow("required differing by one byte")
            << required << QByteArray("game program byteS") << true << true << false;
        QTest::newRow("required empty file") << required << QByteArray() << true << true << false;
        QTest::newRow("required without hash") << requiredNoHash << content << true << true << false;
        // 62 hex characters decode to 31 bytes, which can never equal a 32-byte digest.
        QTest::newRow("required with a short hash") << requiredShortHash << content << true << true << false;
        QTest::newRow("required target is a folder")
            << required << QByteArray("<folder>") << true << true << false;
        // Optional files and other non-required filetypes are queued only when missing, never
        // hashed; a folder at their target counts as present.
        QTest::newRow("optional differing") << entry(QStringLiteral("music.ogg"), content, 2)
                                            << QByteArray("other") << false << true << false;
        QTest::newRow("optional missing")
            << entry(QStringLiteral("music.ogg"), content, 2) << missing << true << true << false;
        QTest::newRow("optional folder") << entry(QStringLiteral("music.ogg"), content, 5)
                                         << QByteArray("<folder>") << false << true << false;
        // Filetype -1 counts as not required, just like 2 and 5.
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
        // Schema 1 is used below, so this quality has no effect; it only keeps the rows
        // independent of the default.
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

        // A required entry or game program is queued whether or not the folder exists, since a
        // folder never hashes; an optional one is queued only while the folder is absent.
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
        // entry() writes no filename key, so an empty one is added explicitly.
        folder.insert(QStringLiteral("filename"), QString());
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(1, QJsonArray{folder}));
        QCOMPARE(queuedTargets(patcher), queued ? QStringList{QString()} : QStringList());
        QCOMPARE(patcher.queuedFileCount(), queued ? 1 : 0);
        // The empty target is still recorded.
        QCOMPARE(patcher.manifestFiles, QSet<QString>{QString()});
        QCOMPARE(patcher.supported, filetype == 0);
        // The check does not create the server folder.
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
        // Schema 2 with a blob base is used so that outside targets are dropped on that path as
        // well; both a game program and a required entry point outside.
        patcher.checkManifest(manifest(2,
                                       QJsonArray{entry(target, "game", 0), entry(target, "data", 1),
                                                  entry(QStringLiteral("ok.bin"), "ok", 2)},
                                       QStringLiteral("https://blobs.example/")));
        // Only ok.bin remains; it is missing, so it is queued even though it is optional.
        QCOMPARE(queuedTargets(patcher), QStringList{QStringLiteral("ok.bin")});
        QCOMPARE(recorded(patcher), QStringList{QStringLiteral("ok.bin")});
        // An outside game program does not count toward supported.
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
        // The index 4 comes back as the first argument of patchError below.
        Patcher patcher(key, 4, nullptr);
        patcher.checkManifest(
            manifest(2,
                     QJsonArray{entry(QStringLiteral("Game.app/Contents/MacOS/Game"), "g", 0),
                                entry(QStringLiteral("data.pak"), "d", 1)},
                     QStringLiteral("https://blobs.example/"), QString(), QStringLiteral("7")));
        // With an unusable key, no entry is checked or recorded, but the version is still read
        // from the manifest.
        QCOMPARE(patcher.queuedFileCount(), 0);
        QVERIFY(patcher.manifestFiles.isEmpty());
        QVERIFY(!patcher.supported);
        QCOMPARE(patcher.version, QStringLiteral("7"));

        QSignalSpy done(&patcher, &Patcher::patchDone);
        QSignalSpy error(&patcher, &Patcher::patchError);
        // Both spies are read right after the call, so the error is emitted before patch() returns
        // and no download begins.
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
        // ignoreMessage also makes the test fail if the line is not logged, so it checks the count
        // the check reports.
        QTest::ignoreMessage(QtDebugMsg, "Files to download: 3");
        patcher.checkManifest(
            manifest(1, files, QString(), QStringLiteral("moorcdn"), QStringLiteral("1.0")));
        QCOMPARE(queuedTargets(patcher),
                 (QStringList{QStringLiteral("a.bin"), QStringLiteral("b/b.bin"), QStringLiteral("c.bin")}));
        // The first check has every file missing, so all three are queued; endpointType and
        // version come straight from the manifest.
        QCOMPARE(patcher.endpointType, QStringLiteral("moorcdn"));
        QCOMPARE(patcher.version, QStringLiteral("1.0"));

        QVERIFY(writeFile(server() + QStringLiteral("a.bin"), "alpha"));
        QVERIFY(writeFile(server() + QStringLiteral("b/b.bin"), "beta"));
        // c.bin differs, but it is optional and present, so the second check queues nothing.
        QVERIFY(writeFile(server() + QStringLiteral("c.bin"), "anything"));
        QTest::ignoreMessage(QtDebugMsg, "Files to download: 0");
        patcher.checkManifest(manifest(2, files, QStringLiteral("https://blobs.example/")));
        QCOMPARE(patcher.queuedFileCount(), 0);
        QVERIFY(patcher.queue.isEmpty());
        QCOMPARE(recorded(patcher),
                 (QStringList{QStringLiteral("a.bin"), QStringLiteral("b/b.bin"), QStringLiteral("c.bin")}));
        QVERIFY(patcher.supported);
        // Without endpointType in the manifest it reads "github", and an absent version empties
        // the one from the earlier check.
        QCOMPARE(patcher.endpointType, QStringLiteral("github"));
        QCOMPARE(patcher.blobBaseUrl, QStringLiteral("https://blobs.example/"));
        QVERIFY(patcher.version.isEmpty());

        // One changed byte is enough.
        QVERIFY(writeFile(server() + QStringLiteral("a.bin"), "alphA"));
        patcher.checkManifest(manifest(1, files));
        // Only a.bin is queued: b matches and c, being optional, is never hashed.
        QCOMPARE(queuedTargets(patcher), QStringList{QStringLiteral("a.bin")});

        // A document that was not an object reaches the check as an empty one.
        patcher.checkManifest(QJsonObject());
        QCOMPARE(patcher.queuedFileCount(), 0);
        QVERIFY(patcher.manifestFiles.isEmpty());
        QVERIFY(!patcher.supported);
        QVERIFY(!patcher.blobMode);
    }

    // A tree much deeper than the longest path the system takes, under an open-file limit far below its
    // depth: the check clears the unfinished files at every level of it and leaves everything else.
    void deepTree()
    {
        // 4000 levels of "d/" add 8000 bytes below the server folder, beyond the longest path the
        // system accepts.
        constexpr int kDepth = 4000;
        constexpr int kMiddle = kDepth / 2;
        QString middle = server();
        // The tree can only be built one descriptor at a time, opening each new level relative to
        // the previous one and closing the old descriptor, since its full path cannot be used.
        int fd = ::open(QFile::encodeName(server()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const auto writeAt = [](int folder, const char* name) {
            // O_EXCL ensures the file is newly made here.
            const int file = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const bool ok = file >= 0 && ::write(file, "deep", 4) == 4;
            if (file >= 0)
                ::close(file);
            return ok;
        };
        for (int level = 1; level <= kDepth; ++level) {
            const int next =
                ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            ::close(fd);
            fd = next;
            QVERIFY(fd >= 0);
            // The path text of the first 2000 levels is collected for the expected log line, since
            // the test cannot open that path but needs to predict its spelling.
            if (level <= kMiddle)
                middle += QStringLiteral("d/");
            if (level == kMiddle)
                QVERIFY(writeAt(fd, ".bmpatch-m1ddl3.part"));
        }
        QVERIFY(writeAt(fd, ".bmpatch-b0tt0m.part"));
        QVERIFY(writeAt(fd, "keep.bin"));
        QString bottom = middle;
        for (int level = kMiddle; level < kDepth; ++level)
            bottom += QStringLiteral("d/");
        // Confirms the bottom really is longer than PATH_MAX, so a check that opens full paths
        // could not reach it.
        QVERIFY(QFile::encodeName(bottom).size() > PATH_MAX);

        const auto gone = [](int folder, const char* name) {
            struct stat info;
            return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        };
        // Both removals must be logged with their full paths, one at the middle and one at the
        // bottom.
        QTest::ignoreMessage(
            QtDebugMsg,
            qPrintable(
                QStringLiteral("removed unfinished download of an earlier run \"%1.bmpatch-m1ddl3.part\"")
                    .arg(middle)));
        QTest::ignoreMessage(
            QtDebugMsg,
            qPrintable(
                QStringLiteral("removed unfinished download of an earlier run \"%1.bmpatch-b0tt0m.part\"")
                    .arg(bottom)));
        struct rlimit before;
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
        struct rlimit low = before;
        // What is open now, and a little more.
        low.rlim_cur = rlim_t(QDir(QStringLiteral("/proc/self/fd")).count() + 32);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        Patcher patcher(Key, 0, nullptr);
        // An empty file list still triggers the clean-up of unfinished downloads.
        patcher.checkManifest(manifest(2, QJsonArray(), QStringLiteral("https://blobs.example/")));
        // The old limit is restored before anything can fail and leave the process starved of
        // descriptors.
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);

        // fd still refers to the bottom folder, so the results are checked relative to it: the
        // partial file is gone and keep.bin is not.
        QVERIFY(gone(fd, ".bmpatch-b0tt0m.part"));
        QVERIFY(!gone(fd, "keep.bin"));
        ::close(fd);
        // The test's own clean-up cannot name the tree by path either.
        QCOMPARE(
            QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), server() + QStringLiteral("d")}),
            0);
    }

    void duplicateTargets()
    {
        Patcher patcher(Key, 0, nullptr);
        patcher.checkManifest(manifest(1, QJsonArray{entry(QStringLiteral("same.bin"), "first", 1),
                                                     entry(QStringLiteral("same.bin"), "second", 1)}));
        // Both entries are queued in manifest order, the first one's hash first, while the set of
        // recorded targets holds the name once.
        QCOMPARE(patcher.queuedFileCount(), 2);
        QCOMPARE(patcher.queue.at(0).hash, sha256("first"));
        QCOMPARE(patcher.manifestFiles.size(), 1);
    }

    void hashCheck()
    {
        const QString path = server() + QStringLiteral("file.bin");
        // 'y' sits at 2 MiB, inside a later read, so a hash over only the first read would not
        // match.
        QByteArray big(3 * 1024 * 1024 + 17, 'x'); // more than one read
        big[2 * 1024 * 1024] = 'y';
        QVERIFY(writeFile(path, big));
        QVERIFY(Patcher::hashCheck(path, sha256(big)));
        // Only an exact 32-byte digest matches: 31 bytes, 33 bytes or an empty hash fail, even
        // against a file whose content is right.
        QVERIFY(!Patcher::hashCheck(path, sha256(big).left(31)));
        QVERIFY(!Patcher::hashCheck(path, sha256(big) + '\0'));
        QVERIFY(!Patcher::hashCheck(path, QByteArray()));
        QVERIFY(!Patcher::hashCheck(path + QStringLiteral(".missing"), sha256(big)));
        // A folder never matches, not even the hash of no bytes.
        QVERIFY(!Patcher::hashCheck(server(), sha256(QByteArray())));
        QVERIFY(writeFile(path, QByteArray()));
        QVERIFY(Patcher::hashCheck(path, sha256(QByteArray())));
        // An empty expected hash fails even for an empty file.
        QVERIFY(!Patcher::hashCheck(path, QByteArray()));
    }

    // Something that is not a regular file never matches and is never read: a FIFO would block the check,
    // and with it the network thread and shut-down; a device has no end or gives what any hash asks.
    void onlyRegularFilesHashed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << QStringLiteral("fifo");
        QTest::newRow("link to a FIFO") << QStringLiteral("link to fifo");
        // /dev/null reads as no bytes, which would match the entry's hash of empty content, so
        // being queued here shows it was not read.
        QTest::newRow("link to /dev/null, hash of no bytes") << QStringLiteral("null");
    }

    void onlyRegularFilesHashed()
    {
        QFETCH(QString, kind);
        const QString fifo = server() + QStringLiteral("pipe");
        const QString target = server() + QStringLiteral("data.bin");
        if (kind == QLatin1String("null")) {
            QVERIFY(QFile::link(QStringLiteral("/dev/null"), target));
        } else {
            QCOMPARE(
                ::mkfifo(QFile::encodeName(kind == QLatin1String("fifo") ? target : fifo).constData(), 0600),
                0);
            if (kind != QLatin1String("fifo"))
                QVERIFY(QFile::link(fifo, target));
        }

        Patcher patcher(Key, 0, nullptr);
        const QJsonObject object =
            manifest(1, QJsonArray{entry(QStringLiteral("data.bin"), QByteArray(), 1)});
        // The check runs on its own thread so the test can notice a block with a timeout instead
        // of hanging.
        QScopedPointer<QThread> check(QThread::create([&] { patcher.checkManifest(object); }));
        check->start();
        if (!check->wait(TestLimits::kHungMs)) {
            // Let the blocked reader go, so that the test ends.
            const int writer = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            QVERIFY(check->wait(TestLimits::kHungMs));
            QFAIL("the check blocked on a FIFO");
        }
        // The special file is queued as not matching.
        QCOMPARE(queuedTargets(patcher), QStringList{QStringLiteral("data.bin")});
    }

    // A press during a check reads the count of a whole queue, the last check's or this one's, never a
    // partial one.
    void countPublishedOnce()
    {
        Patcher patcher(Key, 0, nullptr);
        QJsonArray before;
        for (int i = 0; i < 10; ++i)
            before.append(entry(QStringLiteral("before-%1.bin").arg(i), "b"));
        patcher.checkManifest(manifest(1, before));
        QCOMPARE(patcher.queuedFileCount(), 10);

        // Missing files are queued at once; the differing ones take long enough to hash that a partial count
        // would be seen.
        QJsonArray files;
        for (int i = 0; i < 3; ++i) {
            // 24 << 20 is 24 MiB per file; the entry hashes content + 'x', so all three files
            // differ.
            const QByteArray content(24 << 20, char('a' + i));
            QVERIFY(writeFile(server() + QStringLiteral("big-%1.bin").arg(i), content));
            files.append(entry(QStringLiteral("missing-%1.bin").arg(i), "m"));
            files.append(entry(QStringLiteral("big-%1.bin").arg(i), content + 'x'));
        }
        const QJsonObject object = manifest(1, files);
        QScopedPointer<QThread> check(QThread::create([&] { patcher.checkManifest(object); }));
        QSet<int> seen;
        check->start();
        // Samples the count as fast as it can for as long as the check runs on the other thread.
        while (!check->isFinished())
            seen.insert(patcher.queuedFileCount());
        QVERIFY(check->wait(TestLimits::kHungMs));
        seen.insert(patcher.queuedFileCount());
        // 3 missing and 3 differing files give 6.
        QCOMPARE(patcher.queuedFileCount(), 6);
        for (const int count : qAsConst(seen))
            QVERIFY2(count == 10 || count == 6,
                     qPrintable(QStringLiteral("a count of %1 during the check").arg(count)));
    }

    // Hashing many files at once leaves exactly what hashing them one after another does, also for files
    // an ordinary account cannot read (root reads everything, so the check runs as such an account).
    void parallelCheckMatchesSequential()
    {
        const bool root = ::geteuid() == 0;
        // Runs this same executable as the child; as root, its home is handed to the ordinary
        // account first so that account can write there.
        IsolatedProcess run(QCoreApplication::applicationFilePath());
        if (root)
            QVERIFY(giveToOrdinaryUser(run.home()));
        run.environment().insert(QLatin1String(kEquivalenceChild), QStringLiteral("1"));
        QVERIFY(run.startAsOrdinaryUser());
        QVERIFY(run.waitForFinished(TestLimits::kHungMs));
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
                 run.standardError().constData());

        const QJsonObject report = QJsonDocument::fromJson(run.standardOutput()).object();
        // The child confirms it ran as non-root and could not open the unreadable file; the
        // defaults make a missing key fail too.
        QVERIFY(report.value(QStringLiteral("euid")).toInt(0) != 0);
        QVERIFY(!report.value(QStringLiteral("unreadableOpens")).toBool(true));
        const QJsonObject parallel = report.value(QStringLiteral("parallel")).toObject();
        const QJsonObject sequential = report.value(QStringLiteral("sequential")).toObject();
        for (const char* key : {"queue", "installed", "supported"}) {
            const QJsonValue a = parallel.value(QLatin1String(key)), b = sequential.value(QLatin1String(key));
            // Each value is wrapped in an array so that any JSON value, the supported bool
            // included, serialises to comparable text.
            QCOMPARE(QJsonDocument(QJsonArray{a}).toJson(QJsonDocument::Compact),
                     QJsonDocument(QJsonArray{b}).toJson(QJsonDocument::Compact));
        }

        // The fixture showed each kind: what differs, is missing or cannot be read is queued, nothing else.
        QStringList expected;
        // i % 4 == 0 files match and are left out; the others are expected in manifest order,
        // followed by the three named entries the fixture queues.
        for (int i = 0; i < 24; ++i) {
            const QString number = QString::number(i).rightJustified(2, QLatin1Char('0'));
            const char* kinds[] = {nullptr, "differ", "missing", "unreadable"};
            if (kinds[i % 4])
                expected.append(QStringLiteral("%1-%2.bin").arg(QLatin1String(kinds[i % 4]), number));
        }
        expected << QStringLiteral("locked/inside.bin") << QStringLiteral("match-twice.bin")
                 << QStringLiteral("optional-missing.bin");
        QStringList queued;
        for (const QJsonValue& file : sequential.value(QStringLiteral("queue")).toArray())
            queued.append(file.toArray().first().toString());
        QCOMPARE(queued, expected);
        // The matching game program makes the fixture supported.
        QVERIFY(sequential.value(QStringLiteral("supported")).toBool());
    }

    // The window reads the count on its own thread while the patcher lives on the network thread.
    void countReadFromAnotherThread()
    {
        QThread thread;
        auto* patcher = new Patcher(Key, 0, nullptr);
        patcher->moveToThread(&thread);
        // The patcher is deleted on its own thread once the thread finishes.
        connect(&thread, &QThread::finished, patcher, &QObject::deleteLater);
        thread.start();

        const QJsonObject object =
            manifest(1, QJsonArray{entry(QStringLiteral("a"), "a", 1), entry(QStringLiteral("b"), "b", 1),
                                   entry(QStringLiteral("c"), "c", 2)});
        // The check runs on the patcher's thread and returns only when it is done.
        QMetaObject::invokeMethod(
            patcher, [patcher, object] { patcher->checkManifest(object); }, Qt::BlockingQueuedConnection);
        // The count is read directly from the test thread while the patcher belongs to the other
        // thread.
        QCOMPARE(patcher->queuedFileCount(), 3);
        QStringList targets;
        // The queue itself is read on the patcher's thread.
        QMetaObject::invokeMethod(
            patcher, [patcher, &targets] { targets = queuedTargets(*patcher); },
            Qt::BlockingQueuedConnection);
        QCOMPARE(targets, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));

        QMetaObject::invokeMethod(
            patcher, [patcher] { patcher->checkManifest(QJsonObject()); }, Qt::BlockingQueuedConnection);
        QCOMPARE(patcher->queuedFileCount(), 0);
        thread.quit();
        QVERIFY(thread.wait(TestLimits::kHungMs));
    }
};

int main(int argc, char** argv)
{
    // In child mode only a QCoreApplication is made and the process exits with equivalenceChild's
    // code, without running any test.
    if (qEnvironmentVariableIsSet(kEquivalenceChild)) {
        QCoreApplication app(argc, argv);
        return equivalenceChild();
    }
    // Otherwise the environment is prepared before the QApplication is made and the test cases are
    // run.
    TestEnv::prepare();
    QApplication app(argc, argv);
    PatcherCheckTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_patchercheck.moc"
