/*
 * Tests Manifest::parse and Manifest::ManifestFile against JSON manifests, mostly through
 * data-driven slots. Each _data function adds rows that the slot of the same name fetches and
 * checks. The helper object parses a fixture and stops the run if the fixture is malformed.
 * describe turns every field of a ManifestFile into a text line, so one comparison covers all
 * fields and shows which one differs. The expectations pin down the defaults: schemaVersion 1,
 * empty strings, endpointType "github", and for entries filetype 0 with platform "windows". The
 * last cases feed wrong JSON types and randomly corrupted bytes to the parser and check that it
 * falls back to defaults or keeps only the object elements of files.
 */
#include "fixtures.h"
#include "manifest.h"
#include "testenv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// Returns the fixture's top-level object. A parse error calls qFatal, so a broken fixture stops
// the run instead of quietly becoming an empty object. A valid top-level array would still give an
// empty object here.
QJsonObject object(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture %s: %s", json.constData(), qPrintable(error.errorString()));
    return doc.object();
}

// The fields come out in a fixed order. filehash is held as bytes and shown as lower-case hex, so
// upper-case hash input compares equal to hashHex.
QStringList describe(const Manifest::ManifestFile& f)
{
    return {"filename=" + f.filename,
            "target=" + f.target,
            "filetype=" + QString::number(f.filetype),
            "filesize=" + QString::number(f.filesize),
            "platform=" + f.platform,
            "quality=" + f.quality,
            QStringLiteral("compressed=") + (f.compressed ? "true" : "false"),
            "filehash=" + QString::fromLatin1(f.filehash.toHex())};
}

// 64 hex digits, which is 32 bytes once decoded. This is the same hash the first sample entry
// carries.
const QByteArray hashHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Three entries. The first has only filename, filetype 0 and a platform. The second has only
// target, plus quality and compressed. The third has a two-digit hash. entriesInOrder checks all
// three, and corruptedDocuments mutates this text.
const QByteArray sampleManifest =
    "{'schemaVersion': 2, 'version': '1.4.0', 'blobBaseUrl': 'https://blobs.example/b/',"
    " 'endpointType': 'moorcdn',"
    " 'files': ["
    "  {'filename': 'Plum.app/Contents/MacOS/Plum', 'filetype': 0, 'filesize': 1024,"
    "   'platform': 'mac_x86_64',"
    "   'filehash': '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08'},"
    "  {'target': 'data/textures_low.pak', 'filetype': 1, 'filesize': 4096, 'quality': 'low',"
    "   'filehash': '60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752', 'compressed': true},"
    "  {'target': 'data/readme.txt', 'filetype': 2, 'filesize': 12, 'filehash': '00'}"
    " ]}"_json;

} // namespace

class ManifestTest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("root");
        QTest::addColumn<int>("schemaVersion");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("blobBaseUrl");
        QTest::addColumn<QString>("endpointType");
        QTest::addColumn<int>("files");

        // Each row gives the input document, the expected root fields and the expected number of
        // entries.
        auto row = [](const char* name, const QByteArray& root, int schema, const QString& version,
                      const QString& blob, const QString& endpoint, int files) {
            QTest::newRow(name) << root << schema << version << blob << endpoint << files;
        };
        row("empty object", "{}", 1, "", "", "github", 0);
        row("sample", sampleManifest, 2, "1.4.0", "https://blobs.example/b/", "moorcdn", 3);
        row("schemaVersion string", "{'schemaVersion':'2'}"_json, 1, "", "", "github", 0);
        // schemaVersion is taken only as an integral number that fits an int. 2.0 reads as 2,
        // while 2.5, 4294967298, a string and null all fall back to 1. The negative -3 is kept.
        row("schemaVersion 2.0", "{'schemaVersion':2.0}"_json, 2, "", "", "github", 0);
        row("schemaVersion fraction", "{'schemaVersion':2.5}"_json, 1, "", "", "github", 0);
        row("schemaVersion beyond int", "{'schemaVersion':4294967298}"_json, 1, "", "", "github", 0);
        row("schemaVersion negative", "{'schemaVersion':-3}"_json, -3, "", "", "github", 0);
        row("schemaVersion null", "{'schemaVersion':null}"_json, 1, "", "", "github", 0);
        row("version number", "{'version':140}"_json, 1, "", "", "github", 0);
        // An empty string is still a string, so it is kept and not replaced by "github". Only
        // missing values and values of another type get the default.
        row("endpointType empty stays empty", "{'endpointType':''}"_json, 1, "", "", "", 0);
        row("endpointType number", "{'endpointType':1}"_json, 1, "", "", "github", 0);
        row("endpointType null", "{'endpointType':null}"_json, 1, "", "", "github", 0);
        row("endpointType other case kept", "{'endpointType':'MoorCDN'}"_json, 1, "", "", "MoorCDN", 0);
        // Only object elements become entries. Of these six elements only {'target':'x'} counts,
        // and the object inside the nested array is not searched.
        row("files of mixed types", "{'files':[1,'a',{'target':'x'},null,true,[{'target':'y'}]]}"_json, 1, "",
            "", "github", 1);
        row("files an object", "{'files':{'target':'x'}}"_json, 1, "", "", "github", 0);
        row("files a string", "{'files':'x'}"_json, 1, "", "", "github", 0);
        // Empty objects still count as entries, so entries are not filtered by content.
        row("empty entries count", "{'files':[{},{}]}"_json, 1, "", "", "github", 2);
    }

    void parse()
    {
        QFETCH(QByteArray, root);
        QFETCH(int, schemaVersion);
        QFETCH(QString, version);
        QFETCH(QString, blobBaseUrl);
        QFETCH(QString, endpointType);
        QFETCH(int, files);

        const Manifest::ParsedManifest manifest = Manifest::parse(object(root));
        QCOMPARE(manifest.schemaVersion, schemaVersion);
        QCOMPARE(manifest.version, version);
        QCOMPARE(manifest.blobBaseUrl, blobBaseUrl);
        QCOMPARE(manifest.endpointType, endpointType);
        QCOMPARE(manifest.files.size(), files);
    }

    void documentNotAnObject_data()
    {
        // None of these documents read as an object. QJsonDocument's object() then gives an empty
        // object, which parse must treat as a manifest with defaults.
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("array") << "[{'schemaVersion':2,'files':[{'target':'x'}]}]"_json;
        QTest::newRow("not JSON") << QByteArray("<html>Bad Gateway</html>");
        QTest::newRow("cut short") << sampleManifest.left(sampleManifest.size() / 2);
        QTest::newRow("empty") << QByteArray();
    }

    // What the asset worker hands over for such a document: an empty object.
    void documentNotAnObject()
    {
        QFETCH(QByteArray, document);
        // QJsonDocument is called directly here instead of the object helper, because these inputs
        // are meant to fail to parse and the helper would stop the run.
        const Manifest::ParsedManifest manifest = Manifest::parse(QJsonDocument::fromJson(document).object());
        QCOMPARE(manifest.schemaVersion, 1);
        QCOMPARE(manifest.endpointType, QStringLiteral("github"));
        QVERIFY(manifest.files.isEmpty());
    }

    void entriesInOrder()
    {
        const Manifest::ParsedManifest manifest = Manifest::parse(object(sampleManifest));
        QCOMPARE(manifest.files.size(), 3);
        // The first entry has only filename, and target copies it. No quality gives an empty
        // string, a missing compressed gives false, and the hash comes back as the same 64 hex
        // digits.
        QCOMPARE(describe(manifest.files.at(0)),
                 (QStringList{"filename=Plum.app/Contents/MacOS/Plum", "target=Plum.app/Contents/MacOS/Plum",
                              "filetype=0", "filesize=1024", "platform=mac_x86_64",
                              "quality=", "compressed=false", "filehash=" + QString::fromLatin1(hashHex)}));
        QCOMPARE(manifest.files.at(1).target, QStringLiteral("data/textures_low.pak"));
        // The reverse fallback: the second entry has only target, and filename copies it.
        QCOMPARE(manifest.files.at(1).filename, QStringLiteral("data/textures_low.pak"));
        QVERIFY(manifest.files.at(1).compressed);
        QCOMPARE(manifest.files.at(2).target, QStringLiteral("data/readme.txt"));
    }

    void entry_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QStringList>("expected");

        auto row = [](const char* name, const QByteArray& entry, const QString& filename,
                      const QString& target, int filetype, qint64 filesize, const QString& platform,
                      const QString& quality, bool compressed, const QByteArray& hash) {
            // Builds the same lines describe produces, so an expected row and a parsed entry
            // compare field by field.
            QTest::newRow(name) << entry
                                << QStringList{"filename=" + filename,
                                               "target=" + target,
                                               "filetype=" + QString::number(filetype),
                                               "filesize=" + QString::number(filesize),
                                               "platform=" + platform,
                                               "quality=" + quality,
                                               QStringLiteral("compressed=") +
                                                   (compressed ? "true" : "false"),
                                               "filehash=" + QString::fromLatin1(hash)};
        };
        // An empty object gives filetype 0, and with filetype 0 and no platform string, platform
        // defaults to "windows".
        row("empty: a game program for windows", "{}", "", "", 0, 0, "windows", "", false, "");
        row("only filename", "{'filename':'a/b.pak','filetype':1}"_json, "a/b.pak", "a/b.pak", 1, 0, "", "",
            false, "");
        row("only target", "{'target':'a/b.pak','filetype':1}"_json, "a/b.pak", "a/b.pak", 1, 0, "", "",
            false, "");
        row("both kept apart", "{'filename':'b.pak','target':'data/b.pak','filetype':2}"_json, "b.pak",
            "data/b.pak", 2, 0, "", "", false, "");
        // Paths are neither checked nor normalised: absolute targets and parent segments come
        // through exactly as written.
        row("absolute target unchanged", "{'target':'/etc/passwd','filetype':1}"_json, "/etc/passwd",
            "/etc/passwd", 1, 0, "", "", false, "");
        row("parent segments unchanged", "{'target':'../../x','filetype':1}"_json, "../../x", "../../x", 1, 0,
            "", "", false, "");
        row("filetype 0 without platform", "{'target':'G','filetype':0}"_json, "G", "G", 0, 0, "windows", "",
            false, "");
        row("filetype 0 platform not a string", "{'target':'G','filetype':0,'platform':7}"_json, "G", "G", 0,
            0, "windows", "", false, "");
        // An empty string is a string, so it is kept and does not trigger the "windows" default.
        row("filetype 0 empty platform", "{'target':'G','filetype':0,'platform':''}"_json, "G", "G", 0, 0, "",
            "", false, "");
        // A string or a fractional filetype reads as 0, which then brings the "windows" platform
        // default with it.
        row("filetype as string is 0", "{'target':'G','filetype':'1'}"_json, "G", "G", 0, 0, "windows", "",
            false, "");
        row("filetype fraction is 0", "{'target':'G','filetype':1.5}"_json, "G", "G", 0, 0, "windows", "",
            false, "");
        // A negative filetype is kept as -1. Because it is not 0, platform stays empty.
        row("filetype negative", "{'target':'G','filetype':-1}"_json, "G", "G", -1, 0, "", "", false, "");
        // filesize is 64-bit: 3221225472 is past the 32-bit range and is kept whole.
        row("filesize of 3 GiB", "{'target':'G','filetype':1,'filesize':3221225472}"_json, "G", "G", 1,
            Q_INT64_C(3221225472), "", "", false, "");
        row("filesize fraction", "{'target':'G','filetype':1,'filesize':1536.5}"_json, "G", "G", 1, 0, "", "",
            false, "");
        // A fraction and 1e19 both read as 0. 1e19 is above the qint64 maximum of about 9.22e18.
        row("filesize beyond 64 bits", "{'target':'G','filetype':1,'filesize':1e19}"_json, "G", "G", 1, 0, "",
            "", false, "");
        row("filesize string", "{'target':'G','filetype':1,'filesize':'12'}"_json, "G", "G", 1, 0, "", "",
            false, "");
        row("hash lower case", "{'target':'G','filetype':1,'filehash':'"_json + hashHex + "'}"_json, "G", "G",
            1, 0, "", "", false, hashHex);
        // Upper-case digits decode to the same bytes, so describe shows the lower-case hashHex.
        row("hash upper case", "{'target':'G','filetype':1,'filehash':'"_json + hashHex.toUpper() + "'}"_json,
            "G", "G", 1, 0, "", "", false, hashHex);
        row("hash not a string", "{'target':'G','filetype':1,'filehash':1234}"_json, "G", "G", 1, 0, "", "",
            false, "");
        // The expectation is computed with QByteArray::fromHex, so it matches whatever that call
        // makes of an odd digit count.
        row("hash with odd digit count", "{'target':'G','filetype':1,'filehash':'abc'}"_json, "G", "G", 1, 0,
            "", "", false, QByteArray::fromHex("abc").toHex());
        row("quality kept as written", "{'target':'G','filetype':1,'quality':'High'}"_json, "G", "G", 1, 0,
            "", "High", false, "");
        row("quality not a string", "{'target':'G','filetype':1,'quality':['low']}"_json, "G", "G", 1, 0, "",
            "", false, "");
        // compressed is read only from a JSON bool. The string 'true' here and the number 1 below
        // both give false.
        row("compressed string", "{'target':'G','filetype':1,'compressed':'true'}"_json, "G", "G", 1, 0, "",
            "", false, "");
        row("compressed 1", "{'target':'G','filetype':1,'compressed':1}"_json, "G", "G", 1, 0, "", "", false,
            "");
        // When both names have the wrong type, both are empty. An invalid value does not let one
        // fall back to the other.
        row("names not strings", "{'filename':5,'target':{'a':1},'filetype':1}"_json, "", "", 1, 0, "", "",
            false, "");
    }

    void entry()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QStringList, expected);
        QCOMPARE(describe(Manifest::ManifestFile::fromJSONObject(object(entry))), expected);
    }

    void required_data()
    {
        QTest::addColumn<int>("filetype");
        QTest::addColumn<bool>("required");
        // Only filetypes 0 and 1 count as required. -1 and INT_MIN do not, so the rule is not
        // simply "below 2".
        QTest::newRow("-1") << -1 << false;
        QTest::newRow("0") << 0 << true;
        QTest::newRow("1") << 1 << true;
        QTest::newRow("2") << 2 << false;
        QTest::newRow("int min") << int(INT_MIN) << false;
    }

    void required()
    {
        QFETCH(int, filetype);
        QFETCH(bool, required);
        Manifest::ManifestFile file;
        file.filetype = filetype;
        QCOMPARE(file.required(), required);
    }

    void platformMatches_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<bool>("matches");
        // In these rows, an entry with an empty platform matches, and mac_x86_64 is the only
        // platform string that matches. The comparison is exact, so upper case and a trailing
        // blank fail. filetype 0 without a platform gets "windows" and so does not match.
        QTest::newRow("filetype 0, no platform") << "{'filetype':0}"_json << false;
        QTest::newRow("filetype 1, no platform") << "{'filetype':1}"_json << true;
        QTest::newRow("mac_x86_64") << "{'filetype':0,'platform':'mac_x86_64'}"_json << true;
        QTest::newRow("upper case") << "{'filetype':0,'platform':'MAC_X86_64'}"_json << false;
        QTest::newRow("trailing blank") << "{'filetype':1,'platform':'mac_x86_64 '}"_json << false;
        QTest::newRow("windows") << "{'filetype':1,'platform':'windows'}"_json << false;
        QTest::newRow("mac_arm64") << "{'filetype':1,'platform':'mac_arm64'}"_json << false;
    }

    void platformMatches()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, matches);
        QCOMPARE(Manifest::ManifestFile::fromJSONObject(object(entry)).platformMatches(), matches);
    }

    void qualityMatches_data()
    {
        QTest::addColumn<QString>("quality");
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<bool>("matches");
        // An empty entry quality matches any wanted value. Otherwise the comparison is exact and
        // case-sensitive, so an empty wanted value does not match "low".
        QTest::newRow("no quality") << QString() << QStringLiteral("high") << true;
        QTest::newRow("other quality") << QStringLiteral("low") << QStringLiteral("high") << false;
        QTest::newRow("same quality") << QStringLiteral("high") << QStringLiteral("high") << true;
        QTest::newRow("other case") << QStringLiteral("High") << QStringLiteral("high") << false;
        QTest::newRow("wanted empty") << QStringLiteral("low") << QString() << false;
    }

    void qualityMatches()
    {
        QFETCH(QString, quality);
        QFETCH(QString, wanted);
        QFETCH(bool, matches);
        Manifest::ManifestFile file;
        file.quality = quality;
        QCOMPARE(file.qualityMatches(wanted), matches);
    }

    // Every member given every JSON type it should not have reads as its default, at the root and in an
    // entry of "files".
    void wrongTypes_data()
    {
        QTest::addColumn<QByteArray>("root");
        QTest::addColumn<bool>("inEntry");

        // Each label names a JSON type. A value is left out for a member when the label equals the
        // type that member accepts.
        const QList<QPair<const char*, QByteArray>> values{
            {"null", "null"},
            {"bool", "true"},
            {"number", "2"},
            {"fraction", "2.5"},
            {"string", "'2'"_json},
            {"array", "[2,'x',{}]"_json},
            {"object", "{'target':'x','schemaVersion':2}"_json}};
        const QList<QPair<const char*, const char*>> rootMembers{{"schemaVersion", "number"},
                                                                 {"version", "string"},
                                                                 {"blobBaseUrl", "string"},
                                                                 {"endpointType", "string"},
                                                                 {"files", "array"}};
        const QList<QPair<const char*, const char*>> entryMembers{
            {"filename", "string"}, {"target", "string"},   {"filetype", "number"}, {"filesize", "number"},
            {"filehash", "string"}, {"platform", "string"}, {"quality", "string"},  {"compressed", "bool"}};
        auto member = [](const char* name, const QByteArray& value) {
            // Builds a one-member object with the name quoted, for example {"version":2.5}.
            return "{\"" + QByteArray(name) + "\":" + value + "}";
        };
        // 7 values against 5 root members, minus 5 accepted pairs, gives 30 rows. 7 values against
        // 8 entry members, minus 8 accepted pairs, gives 48 rows. Pairs are skipped only on an
        // exact label match, so 'fraction' 2.5 still tests schemaVersion and filetype.
        for (const auto& value : values) {
            for (const auto& m : rootMembers) {
                if (qstrcmp(m.second, value.first) != 0)
                    QTest::addRow("root %s as %s", m.first, value.first)
                        << member(m.first, value.second) << false;
            }
            for (const auto& m : entryMembers) {
                if (qstrcmp(m.second, value.first) != 0)
                    QTest::addRow("entry %s as %s", m.first, value.first)
                        << "{'files':["_json + member(m.first, value.second) + "]}" << true;
            }
        }
    }

    void wrongTypes()
    {
        QFETCH(QByteArray, root);
        QFETCH(bool, inEntry);
        // The root must be left at its defaults in every row. For an entry row, the single entry
        // must equal the one made from an empty object, because a member of the wrong type reads
        // as absent.
        const Manifest::ParsedManifest manifest = Manifest::parse(object(root));
        QCOMPARE(manifest.schemaVersion, 1);
        QCOMPARE(manifest.version, QString());
        QCOMPARE(manifest.blobBaseUrl, QString());
        QCOMPARE(manifest.endpointType, QStringLiteral("github"));
        QCOMPARE(manifest.files.size(), inEntry ? 1 : 0);
        if (inEntry)
            QCOMPARE(describe(manifest.files.first()), describe(Manifest::ManifestFile::fromJSONObject({})));
    }

    // Garbage from a broken server: flipped bytes in a real manifest either fail to parse (an empty object)
    // or parse into entries that each came from an object element; the parser never fails.
    void corruptedDocuments()
    {
        // The fixed seed makes every run repeat the same 3000 corruptions, so a failure can be
        // reproduced.
        QRandomGenerator random(20240611);
        int parsed = 0;
        for (int round = 0; round < 3000; ++round) {
            QByteArray document = sampleManifest;
            // One to four bytes are replaced, since bounded(4) gives 0 to 3. Each goes to a random
            // position and takes any of the 256 byte values.
            const int flips = 1 + int(random.bounded(4));
            for (int i = 0; i < flips; ++i)
                document[int(random.bounded(document.size()))] = char(random.bounded(256));
            const QJsonDocument doc = QJsonDocument::fromJson(document);
            const Manifest::ParsedManifest manifest = Manifest::parse(doc.object());
            // The expected count comes from the same parsed document: the object elements of
            // files, or 0 when the document is not an object or files is not an array.
            const QJsonArray files = doc.object().value("files").toArray();
            int objects = 0;
            for (const QJsonValue& v : files)
                objects += v.isObject() ? 1 : 0;
            QCOMPARE(manifest.files.size(), objects);
            for (const Manifest::ManifestFile& f : manifest.files) {
                // The hash is never longer than 32 bytes. filename and target are empty together
                // or filled together, as their fallback to each other requires.
                QVERIFY(f.filehash.size() <= 32);
                QCOMPARE(f.filename.isEmpty(), f.target.isEmpty());
            }
            parsed += doc.isObject() ? 1 : 0;
        }
        QVERIFY(parsed > 0); // some rounds must reach the parser with content
    }
};

BRINDLEMOOR_TEST_MAIN(ManifestTest)
#include "test_manifest.moc"
