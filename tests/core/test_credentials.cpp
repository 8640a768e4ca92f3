/*
 * Tests the Credentials vault through the file it keeps on disk. Before every test the vault file
 * is removed; each test then opens one or more Credentials objects to store, fill and remove
 * users, and reads the JSON file directly to check its modes, its fields and the size and content
 * of its encrypted box. Helpers build boxes in the older shape, with gcm_encrypt, the machine key
 * and a fixed vector, and flip single bits to damage boxes. MessageCapture counts what the vault
 * logs. The log opened in initTestCase stays open for the whole suite, so the last test can search
 * it for every secret used before.
 */
#include "credentials.h"
#include "fixtures.h"
#include "logging.h"
#include "storageutil.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QtTest>

namespace {

QString vaultPath()
{
    return StorageUtil::getCredentialsPath();
}

QJsonObject vaultFile()
{
    // A missing, non-JSON or non-object file gives an empty object here, since a failed parse
    // yields a null document whose object() is empty; the tests then see every field as absent.
    return QJsonDocument::fromJson(Fixtures::readFile(vaultPath())).object();
}

void writeVaultFile(const QJsonObject& root)
{
    // QVERIFY in a void helper records the failure and returns from this helper only; the calling
    // test goes on to its next line.
    QVERIFY(Fixtures::writeFile(vaultPath(), QJsonDocument(root).toJson()));
}

// The vault's key on this machine and its associated data. These constants are part of the file format:
// boxes on users' disks depend on them.
QByteArray machineKey()
{
    // Takes up to 32 bytes of the machine id and leaves the rest of the 32-byte key as zero bytes;
    // a 40-byte id is cut to its first 32 by left(32), and qMin keeps replace() from reading past
    // a shorter id.
    QByteArray key(32, '\0');
    const QByteArray id = QSysInfo::machineUniqueId();
    key.replace(0, qMin(id.size(), 32), id.left(32));
    return key;
}
// Passed as associated data to every encryption and decryption in this file, so a box opens only
// when the same bytes are given again.
const QByteArray kAad("BrindlemoorVault");

// A box as saves before the per-save nonce made it: the machine's key, the vault's associated data and the
// fixed vector, no "iv".
QJsonObject legacyBox(const QByteArray& plaintext)
{
    QByteArray key = machineKey();
    QByteArray aad = kAad;
    // Eight bytes long, unlike the 12-byte nonce that newer saves write into "iv".
    QByteArray iv = QByteArray::fromHex("9c4e17b2d05a6f38");
    QByteArray data = plaintext;
    // The ciphertext gets exactly the plaintext's length and the tag a fixed 16 bytes, matching
    // what gcm_encrypt writes into them.
    QByteArray box(data.size(), '\0');
    QByteArray tag(16, '\0');
    // gcm_encrypt takes unsigned char pointers; data() on a non-const array gives a writable
    // pointer into that same array, so the results land in box and tag.
    auto u = [](QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); };
    // The return value is the number of bytes encrypted; any other count than the input's aborts
    // the run through qFatal, because a test built on an unusable box would prove nothing.
    const int length =
        gcm_encrypt(u(data), data.size(), u(aad), aad.size(), u(key), u(iv), iv.size(), u(box), u(tag));
    if (length != data.size())
        qFatal("gcm_encrypt failed");
    // The absence of an "iv" key is what marks this box as the older shape.
    return {{"credentials", QString::fromLatin1(box.toBase64())},
            {"tag", QString::fromLatin1(tag.toBase64())}};
}

QByteArray flipBit(const QString& base64, int byte)
{
    // Decodes, toggles the lowest bit of one byte and encodes again: a byte 0x41 becomes 0x40.
    // Callers pass indices inside the decoded data: byte 3 of a ciphertext, byte 15 of a 16-byte
    // tag, byte 0 of a 12-byte nonce, and byte 0 of a tag.
    QByteArray raw = QByteArray::fromBase64(base64.toLatin1());
    raw[byte] = char(raw.at(byte) ^ 0x01);
    return raw.toBase64();
}

// Collects what the vault logs while it is alive.
class MessageCapture
{
public:
    // The list is static and is cleared here, so it holds only what was logged after this capture
    // was made.
    MessageCapture()
    {
        s_messages.clear();
        s_previous = qInstallMessageHandler(handler);
    }
    // Puts back the handler that was active before, so captures must not overlap: the second would
    // overwrite s_previous and s_messages.
    ~MessageCapture() { qInstallMessageHandler(s_previous); }
    QStringList messages() const { return s_messages; }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        // Each message is kept and then passed on to the handler that was installed before, so it
        // still reaches that handler as if no capture were there.
        s_messages << message;
        s_previous(type, context, message);
    }
    // Static because a Qt message handler is a plain function pointer that carries no object.
    static QStringList s_messages;
    static QtMessageHandler s_previous;
};
QStringList MessageCapture::s_messages;
QtMessageHandler MessageCapture::s_previous = nullptr;

} // namespace

// QtTest runs these slots in the order they are declared, calling init() before each test and
// before each row of a data-driven one.
class CredentialsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The whole suite runs with the launcher's log, so the last test can look for secrets in it.
        Logging::init();
        QVERIFY(QFile::exists(StorageUtil::getRootFolder() + QStringLiteral("launcher.log")));
    }

    void cleanupTestCase() { Logging::shutdown(); }

    // Each test therefore starts with no vault file; removing a file that is not there just
    // returns false.
    void init() { QFile::remove(vaultPath()); }

    void firstRun()
    {
        Credentials vault(nullptr);
        // With no file, constructing the vault writes an empty JSON object in its indented form.
        QCOMPARE(Fixtures::readFile(vaultPath()), QByteArray("{\n}\n"));
        QVERIFY(vault.users().isEmpty());
        QVERIFY(!vault.contains(QStringLiteral("bob")));
        // An empty name is not a stored user either.
        QVERIFY(!vault.contains(QString()));
    }

    void ownerOnlyFile()
    {
        // Every group and other bit; a masked result equal to an empty set means that only the
        // owner has any rights.
        const auto foreign = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                             QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        {
            Credentials vault(nullptr);
            QCOMPARE(QFileInfo(vaultPath()).permissions() & foreign, QFileDevice::Permissions());
            vault.store(QStringLiteral("bob"), QStringLiteral("hunter2"));
            QCOMPARE(QFileInfo(vaultPath()).permissions() & foreign, QFileDevice::Permissions());
        }
        // A vault left readable by an earlier version is closed up when it is opened.
        QVERIFY(QFile::setPermissions(vaultPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ReadGroup | QFileDevice::ReadOther));
        Credentials vault(nullptr);
        QCOMPARE(QFileInfo(vaultPath()).permissions() & foreign, QFileDevice::Permissions());
        // Tightening the modes of an existing file must not lose its content.
        QVERIFY(vault.contains(QStringLiteral("bob")));
        // A vault file removed while the launcher runs is made anew owner-only.
        QVERIFY(QFile::remove(vaultPath()));
        vault.store(QStringLiteral("alice"), QStringLiteral("pw"));
        QCOMPARE(QFileInfo(vaultPath()).permissions() & foreign, QFileDevice::Permissions());
    }

    void storeOrderAndReplace()
    {
        Credentials vault(nullptr);
        vault.store(QStringLiteral("bob"), QStringLiteral("one"));
        vault.store(QStringLiteral("alice"), QStringLiteral("two"));
        // users() lists names in sorted order, not in the order they were stored.
        QCOMPARE(vault.users(), (QStringList{"alice", "bob"}));
        vault.store(QStringLiteral("bob"), QStringLiteral("three"));
        // Storing a known name replaces its password without adding a second entry.
        QCOMPARE(vault.users(), (QStringList{"alice", "bob"}));
        QString password = QStringLiteral("stale");
        vault.fill(QStringLiteral("bob"), password);
        QCOMPARE(password, QStringLiteral("three"));
        vault.fill(QStringLiteral("carol"), password);
        // fill() for an unknown name clears the output instead of leaving the caller's stale value
        // in it.
        QCOMPARE(password, QString());
        QVERIFY(!vault.contains(QStringLiteral("carol")));
        QVERIFY(!vault.contains(QStringLiteral("Bob"))); // names are kept as given
    }

    // Rows test names and passwords that need multi-byte UTF-8, UTF-16 surrogate pairs, JSON
    // escaping, an empty value and a length of 100000 characters.
    void survivesRestart_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << QStringLiteral("bob") << QStringLiteral("hunter2");
        QTest::newRow("accented") << QString::fromUtf8("jösé") << QString::fromUtf8("pässwörd-çà");
        QTest::newRow("non-Latin") << QString::fromUtf8("пользователь")
                                   << QString::fromUtf8("密码パスワード");
        QTest::newRow("outside the BMP") << QString::fromUtf8("\xf0\x9f\x8d\xb0user")
                                         << QString::fromUtf8("\xf0\x9f\x94\x91\xf0\x9f\x94\x92");
        QTest::newRow("JSON characters")
            << QStringLiteral("a\"b\\c") << QStringLiteral("{\"x\":[1]}\n\t\\u0000");
        QTest::newRow("empty password") << QStringLiteral("nobody") << QString();
        QTest::newRow("long password") << QStringLiteral("long") << QString(100000, QLatin1Char('k'));
    }

    void survivesRestart()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        {
            Credentials vault(nullptr);
            vault.store(QStringLiteral("other"), QStringLiteral("kept"));
            vault.store(user, password);
        }
        // The box holds exactly the map's compact JSON, encrypted to the same length.
        const QJsonObject expected{{"other", "kept"}, {user, password}};
        const QJsonObject file = vaultFile();
        // GCM adds no padding, so the ciphertext is exactly as long as the compact JSON; for the
        // plain row {"bob":"hunter2","other":"kept"} that is 32 bytes, with keys in sorted order.
        QCOMPARE(QByteArray::fromBase64(file.value("credentials").toString().toLatin1()).size(),
                 QJsonDocument(expected).toJson(QJsonDocument::Compact).size());

        Credentials reopened(nullptr);
        QVERIFY(reopened.contains(user));
        QString filled;
        reopened.fill(user, filled);
        QCOMPARE(filled, password);
        reopened.fill(QStringLiteral("other"), filled);
        QCOMPARE(filled, QStringLiteral("kept"));
        // Exactly two entries: the store of "other" and the row's user, with nothing added on
        // reopening.
        QCOMPARE(reopened.users().size(), 2);
    }

    void freshNonceEverySave()
    {
        Credentials vault(nullptr);
        vault.store(QStringLiteral("bob"), QStringLiteral("hunter2"));
        const QJsonObject first = vaultFile();
        // The same content stored twice must still give a different box each time.
        vault.store(QStringLiteral("bob"), QStringLiteral("hunter2"));
        const QJsonObject second = vaultFile();

        // Each field must be a string in the first save and must differ between the two saves.
        for (const char* key : {"credentials", "tag", "iv"}) {
            QVERIFY2(first.value(key).isString(), key);
            QVERIFY2(first.value(key) != second.value(key), key);
        }
        QCOMPARE(QByteArray::fromBase64(first.value("iv").toString().toLatin1()).size(), 12);
        QCOMPARE(QByteArray::fromBase64(first.value("tag").toString().toLatin1()).size(), 16);

        // Each saved box is written back on its own and must still open, so a box from an earlier
        // save stays readable.
        for (const QJsonObject& box : {first, second}) {
            writeVaultFile(box);
            Credentials reopened(nullptr);
            QString password;
            reopened.fill(QStringLiteral("bob"), password);
            QCOMPARE(password, QStringLiteral("hunter2"));
        }
    }

    void boxWithoutIvOpensAndIsResavedWithOne()
    {
        QJsonObject box = legacyBox("{'bob':'old secret'}"_json);
        // A key the vault does not use; the resave below must keep it.
        box.insert("keptByHand", 42);
        writeVaultFile(box);
        {
            Credentials vault(nullptr);
            QString password;
            vault.fill(QStringLiteral("bob"), password);
            QCOMPARE(password, QStringLiteral("old secret"));
            vault.store(QStringLiteral("alice"), QStringLiteral("new secret"));
        }
        const QJsonObject saved = vaultFile();
        // After one store the box has a 12-byte nonce of its own instead of the fixed vector.
        QVERIFY(saved.value("iv").isString());
        QCOMPARE(QByteArray::fromBase64(saved.value("iv").toString().toLatin1()).size(), 12);
        // The legacy box was re-encrypted, not kept.
        QVERIFY(saved.value("credentials") != box.value("credentials"));
        QCOMPARE(saved.value("keptByHand").toInt(), 42);

        Credentials reopened(nullptr);
        // The entry from the legacy box and the new one are both in the resaved box.
        QCOMPARE(reopened.users(), (QStringList{"alice", "bob"}));
    }

    // Every way a box can be damaged on disk ends in an empty vault, never in a crash; the damaged box
    // stays in the file until the next store.
    // Known answers from outside this code, so a box made by another build, or by an earlier version on a
    // user's disk, keeps opening: the published AES-256-GCM vector, and a box of the vault's own shape (its
    // associated data and 8-byte fixed vector) made with another AES-GCM implementation.
    void gcmKnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("aad");
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<QByteArray>("ciphertext");
        QTest::addColumn<QByteArray>("tag");
        const QByteArray key =
            QByteArray::fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
        QTest::newRow("published vector, 12-byte nonce")
            << key << QByteArray::fromHex("cafebabefacedbaddecaf888")
            << QByteArray::fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2")
            << QByteArray::fromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39")
            << QByteArray::fromHex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                                   "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662")
            << QByteArray::fromHex("76fc6ece0f4e1768cddf8853bb2d551b");
        QTest::newRow("vault shape, fixed 8-byte vector")
            << key << QByteArray::fromHex("9c4e17b2d05a6f38") << QByteArray("BrindlemoorVault")
            << QByteArray(R"({"alice":"pw"})") << QByteArray::fromHex("ecd852334394d3253cf6bb6dde3c")
            << QByteArray::fromHex("3a32d222ced841c786abb64348f2d12e");
    }

    void gcmKnownAnswers()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, aad);
        QFETCH(QByteArray, plaintext);
        QFETCH(QByteArray, ciphertext);
        QFETCH(QByteArray, tag);
        auto u = [](QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); };

        // GCM output has the plaintext's length; the tag is always 16 bytes here.
        QByteArray out(plaintext.size(), '\0');
        QByteArray outTag(16, '\0');
        QCOMPARE(gcm_encrypt(u(plaintext), plaintext.size(), u(aad), aad.size(), u(key), u(iv), iv.size(),
                             u(out), u(outTag)),
                 plaintext.size());
        QCOMPARE(out.toHex(), ciphertext.toHex());
        QCOMPARE(outTag.toHex(), tag.toHex());

        // One byte more room than the ciphertext needs; only the first plaintext.size() bytes are
        // compared.
        QByteArray opened(ciphertext.size() + 1, '\0');
        QCOMPARE(gcm_decrypt(u(ciphertext), ciphertext.size(), u(aad), aad.size(), u(tag), u(key), u(iv),
                             iv.size(), u(opened)),
                 plaintext.size());
        QCOMPARE(opened.left(plaintext.size()), plaintext);

        // Bound into the tag: other associated data does not open the box.
        QByteArray otherAad = aad;
        // Flips the lowest bit of the first associated-data byte; both rows have non-empty
        // associated data, so index 0 exists.
        otherAad[0] = char(otherAad.at(0) ^ 0x01);
        QCOMPARE(gcm_decrypt(u(ciphertext), ciphertext.size(), u(otherAad), otherAad.size(), u(tag), u(key),
                             u(iv), iv.size(), u(opened)),
                 -1);
    }

    void damagedBox_data()
    {
        QTest::addColumn<QString>("damage");
        // Rows where a field is missing or not a string expect no such line; a missing or
        // non-string nonce falls back to the fixed vector, so decryption is tried and fails.
        QTest::addColumn<bool>("reported"); // "decryption failed" logged
        QTest::newRow("ciphertext bit") << "ciphertext bit" << true;
        QTest::newRow("tag bit") << "tag bit" << true;
        QTest::newRow("nonce bit") << "nonce bit" << true;
        QTest::newRow("tag 15 bytes") << "tag 15" << true;
        QTest::newRow("tag 17 bytes") << "tag 17" << true;
        QTest::newRow("tag empty") << "tag empty" << true;
        QTest::newRow("ciphertext not base64") << "ciphertext garbage" << true;
        QTest::newRow("ciphertext empty") << "ciphertext empty" << true;
        QTest::newRow("ciphertext cut short") << "ciphertext short" << true;
        QTest::newRow("nonce empty") << "iv empty" << true;
        QTest::newRow("nonce very long") << "iv long" << true;
        QTest::newRow("nonce not a string: fixed vector") << "iv number" << true;
        QTest::newRow("nonce removed: fixed vector") << "iv removed" << true;
        QTest::newRow("ciphertext a number") << "ciphertext number" << false;
        QTest::newRow("ciphertext removed") << "ciphertext removed" << false;
        QTest::newRow("tag an object") << "tag object" << false;
        QTest::newRow("tag removed") << "tag removed" << false;
    }

    void damagedBox()
    {
        QFETCH(QString, damage);
        QFETCH(bool, reported);
        {
            Credentials vault(nullptr);
            vault.store(QStringLiteral("bob"), QStringLiteral("hunter2"));
        }
        QJsonObject box = vaultFile();
        const QString ciphertext = box.value("credentials").toString();
        const QString tag = box.value("tag").toString();
        const QString iv = box.value("iv").toString();
        // One damage per row, applied to a box just saved for bob; bit flips use flipBit, length
        // changes re-encode the decoded bytes.
        if (damage == "ciphertext bit")
            box["credentials"] = QString::fromLatin1(flipBit(ciphertext, 3));
        else if (damage == "tag bit")
            box["tag"] = QString::fromLatin1(flipBit(tag, 15));
        else if (damage == "nonce bit")
            box["iv"] = QString::fromLatin1(flipBit(iv, 0));
        else if (damage == "tag 15")
            box["tag"] = QString::fromLatin1(QByteArray::fromBase64(tag.toLatin1()).left(15).toBase64());
        else if (damage == "tag 17")
            box["tag"] = QString::fromLatin1((QByteArray::fromBase64(tag.toLatin1()) + '\0').toBase64());
        else if (damage == "tag empty")
            box["tag"] = QString();
        else if (damage == "ciphertext garbage")
            box["credentials"] = QStringLiteral("!!not*base64~~");
        else if (damage == "ciphertext empty")
            box["credentials"] = QString();
        else if (damage == "ciphertext short")
            box["credentials"] =
                QString::fromLatin1(QByteArray::fromBase64(ciphertext.toLatin1()).chopped(1).toBase64());
        else if (damage == "iv empty")
            box["iv"] = QString();
        else if (damage == "iv long")
            box["iv"] = QString::fromLatin1(QByteArray(100000, 'n').toBase64());
        else if (damage == "iv number")
            box["iv"] = 12;
        else if (damage == "iv removed")
            box.remove("iv");
        else if (damage == "ciphertext number")
            box["credentials"] = 7;
        else if (damage == "ciphertext removed")
            box.remove("credentials");
        else if (damage == "tag object")
            box["tag"] = QJsonObject{{"tag", tag}};
        else if (damage == "tag removed")
            box.remove("tag");
        else
            QFAIL("unknown damage");
        writeVaultFile(box);
        // Kept so the test can show that opening a damaged box leaves the file byte for byte as it
        // was.
        const QByteArray damaged = Fixtures::readFile(vaultPath());

        // Made after the write, so only messages from opening the damaged box are counted.
        MessageCapture capture;
        {
            Credentials vault(nullptr);
            QVERIFY(vault.users().isEmpty());
            QString password = QStringLiteral("stale");
            vault.fill(QStringLiteral("bob"), password);
            QCOMPARE(password, QString());
            // The vault's line ends in a newline; exactly one such line is expected, or none for
            // the rows marked false.
            QCOMPARE(capture.messages().count(QStringLiteral("decryption failed\n")), reported ? 1 : 0);
            // A nonce OpenSSL refuses is its own error, reported line by line from its queue.
            const bool openSslRefuses = damage == "iv empty" || damage == "iv long";
            // The pattern is anchored, so each matching message begins with the prefix and an
            // error code.
            const QStringList openSslLines = capture.messages().filter(
                QRegularExpression(QStringLiteral("^OpenSSL error: error:[0-9A-F]+:")));
            QCOMPARE(!openSslLines.isEmpty(), openSslRefuses);
            // Every message that mentions OpenSSL must have that anchored form, so each queued
            // error is logged as its own line.
            QCOMPARE(capture.messages().filter(QStringLiteral("OpenSSL error:")).size(), openSslLines.size());
        }
        // A failed open does not rewrite the file.
        QCOMPARE(Fixtures::readFile(vaultPath()), damaged);

        // The next store replaces the box with one that holds only the new entry.
        {
            Credentials vault(nullptr);
            vault.store(QStringLiteral("alice"), QStringLiteral("fresh"));
        }
        Credentials reopened(nullptr);
        // bob's entry, only in the damaged box, is lost once the box is replaced.
        QCOMPARE(reopened.users(), QStringList{"alice"});
    }

    // What an intact box may hold once opened: only an object of strings gives passwords.
    void openedPlaintext_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<QString>("bobPassword");
        // Values that are not strings still list the user, but fill() gives an empty password; a
        // plaintext that is not a JSON object gives no users at all.
        QTest::newRow("object") << "{'bob':'pw'}"_json << QStringList{"bob"} << QStringLiteral("pw");
        QTest::newRow("password a number") << "{'bob':5}"_json << QStringList{"bob"} << QString();
        QTest::newRow("password an object") << "{'bob':{'pw':'x'}}"_json << QStringList{"bob"} << QString();
        QTest::newRow("password null") << "{'bob':null}"_json << QStringList{"bob"} << QString();
        QTest::newRow("array") << "[{'bob':'pw'}]"_json << QStringList{} << QString();
        QTest::newRow("not JSON") << QByteArray("bob=pw") << QStringList{} << QString();
        QTest::newRow("cut short") << "{'bob':'p"_json << QStringList{} << QString();
        QTest::newRow("empty") << QByteArray() << QStringList{} << QString();
        // The explicit size of 13 keeps the NUL byte and the bytes after it, which a plain C
        // string would cut off.
        QTest::newRow("nul inside") << QByteArray("{\"bob\":\0\"pw\"}", 13) << QStringList{} << QString();
    }

    void openedPlaintext()
    {
        QFETCH(QByteArray, plaintext);
        QFETCH(QStringList, users);
        QFETCH(QString, bobPassword);
        // legacyBox produces an intact box around any bytes, so only the opened plaintext differs
        // from row to row.
        writeVaultFile(legacyBox(plaintext));
        Credentials vault(nullptr);
        QCOMPARE(vault.users(), users);
        QString password = QStringLiteral("stale");
        vault.fill(QStringLiteral("bob"), password);
        QCOMPARE(password, bobPassword);
    }

    void vaultFileNotUsable_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("credentials=abc");
        QTest::newRow("array") << "[{'credentials':'abc','tag':'def'}]"_json;
        QTest::newRow("cut short") << "{'credentials':'abc"_json;
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe\x01", 4);
    }

    void vaultFileNotUsable()
    {
        QFETCH(QByteArray, content);
        QVERIFY(Fixtures::writeFile(vaultPath(), content));
        Credentials vault(nullptr);
        // A file that is not a JSON object opens as an empty vault, and the next store replaces it
        // with a usable one.
        QVERIFY(vault.users().isEmpty());
        vault.store(QStringLiteral("bob"), QStringLiteral("pw"));
        Credentials reopened(nullptr);
        QCOMPARE(reopened.users(), QStringList{"bob"});
    }

    // A removed name is gone from the file at once: the next start neither offers it nor holds its password.
    void removedUsersStayRemoved()
    {
        {
            Credentials vault(nullptr);
            vault.store(QStringLiteral("alice"), QStringLiteral("a-secret"));
            vault.store(QStringLiteral("bob"), QStringLiteral("b-secret"));
            const QByteArray before = Fixtures::readFile(vaultPath());
            QStringList nobody{"nobody", "Alice"};
            vault.removeUsers(nobody);
            // Removing only names that are not stored, "Alice" included since names are
            // case-sensitive, leaves the file byte for byte unchanged.
            QCOMPARE(Fixtures::readFile(vaultPath()), before);
            QStringList gone{"alice", "nobody"};
            vault.removeUsers(gone);
            // "nobody" is skipped while "alice" is removed in the same call.
            QCOMPARE(vault.users(), QStringList{"bob"});
            QVERIFY(!vault.contains(QStringLiteral("alice")));
        }
        {
            Credentials vault(nullptr);
            QCOMPARE(vault.users(), QStringList{"bob"});
            QString password;
            vault.fill(QStringLiteral("alice"), password);
            // The removed user's password is gone after a restart too.
            QCOMPARE(password, QString());
            vault.store(QStringLiteral("carol"), QStringLiteral("c"));
        }
        Credentials vault(nullptr);
        QCOMPARE(vault.users(), (QStringList{"bob", "carol"}));
        // The box itself, opened with the vault's key, holds no trace of the removed entry.
        const QJsonObject box = vaultFile();
        QByteArray key = machineKey();
        QByteArray aad = kAad;
        QByteArray cipher = QByteArray::fromBase64(box.value("credentials").toString().toLatin1());
        QByteArray tag = QByteArray::fromBase64(box.value("tag").toString().toLatin1());
        QByteArray iv = QByteArray::fromBase64(box.value("iv").toString().toLatin1());
        // One byte more room than the ciphertext needs, as in gcmKnownAnswers.
        QByteArray plain(cipher.size() + 1, '\0');
        auto u = [](QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); };
        const int length = gcm_decrypt(u(cipher), cipher.size(), u(aad), aad.size(), u(tag), u(key), u(iv),
                                       iv.size(), u(plain));
        // Decryption succeeds with the machine key and the box's own nonce, and the plaintext has
        // the ciphertext's length.
        QCOMPARE(length, cipher.size());
        // The decrypted map holds exactly bob and carol, so alice's password left no entry behind.
        QCOMPARE(QJsonDocument::fromJson(plain.left(length)).object(),
                 QJsonObject({{"bob", "b-secret"}, {"carol", "c"}}));
    }

    // Runs last: by now the log holds every line this suite made the vault write.
    void noSecretInTheClear()
    {
        // Strings not used elsewhere, so any appearance in the log can only come from this test.
        const QString user = QStringLiteral("zebedee-user");
        const QString password = QString::fromUtf8("Pässwörd-Geheim-42");
        {
            Credentials vault(nullptr);
            vault.store(user, password);
            vault.store(QStringLiteral("second-user"), password);
            QStringList gone{QStringLiteral("second-user")};
            vault.removeUsers(gone);
            vault.store(user, password);
            QString filled;
            vault.fill(user, filled);
            QCOMPARE(filled, password);
        }
        QJsonObject box = vaultFile();
        // A flipped tag bit makes the next open fail, so the failure path also writes to the log
        // that is searched below.
        box["tag"] = QString::fromLatin1(flipBit(box.value("tag").toString(), 0));
        writeVaultFile(box);
        {
            Credentials failing(nullptr);
        }

        const QByteArray log =
            Fixtures::readFile(StorageUtil::getRootFolder() + QStringLiteral("launcher.log"));
        // These lines show that the log really holds output from this run, so the absence checks
        // below cannot pass on an empty log.
        QVERIFY(log.contains("Saving settings..."));
        QVERIFY(log.contains("decryption failed"));
        const QByteArray vaultBytes = Fixtures::readFile(vaultPath());
        // Names and passwords from this and earlier tests, whose saves and failures all wrote into
        // the same log.
        const QStringList secrets{user,
                                  QStringLiteral("second-user"),
                                  password,
                                  QStringLiteral("hunter2"),
                                  QString::fromUtf8("pässwörd-çà"),
                                  QString::fromUtf8("密码パスワード"),
                                  QStringLiteral("old secret"),
                                  QStringLiteral("new secret")};
        for (const QString& secret : secrets) {
            // Three forms are searched for: UTF-8, Latin-1 and the JSON-escaped body. For a"b the
            // compact document {"s":"a\"b"} loses six leading and two trailing bytes, leaving
            // a\"b.
            for (const QByteArray& form : {secret.toUtf8(), secret.toLatin1(),
                                           QJsonDocument(QJsonObject{{"s", secret}})
                                               .toJson(QJsonDocument::Compact)
                                               .mid(6)
                                               .chopped(2)}) {
                QVERIFY2(!log.contains(form), qPrintable(secret));
                // The vault file must hold none of them outside its encrypted box either.
                QVERIFY2(!vaultBytes.contains(form), qPrintable(secret));
            }
        }
    }
};

BRINDLEMOOR_TEST_MAIN(CredentialsTest)
#include "test_credentials.moc"
