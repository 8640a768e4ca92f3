/*
 * Runs the project's signing tool end to end on real bundles. Keys are made once in
 * `initTestCase`, which also records key A's requirement. Each case then builds a fresh bundle in
 * its own temporary folder, signs it, changes it, and checks the tool's exit code. The expected
 * codes are 0 when everything holds, 1 when the seal is broken or absent, 3 when the signature is
 * intact but the requirement names another key, and 2 for bad arguments.
 */
#include "bundlefixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace BundleFixture;

namespace {

// Written into Info.plist as the bundle executable and used as the recorder's file name.
const QString kExecutable = QStringLiteral("brindlemoor-launcher");

// The target is passed as given. A relative target resolves against the link's own folder, as the
// link-escape rows rely on.
bool makeLink(const QString& target, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return QFile::link(target, path);
}

// Deep and strict checking against an explicit requirement. The result is the tool's exit code, or
// -1 when it did not run.
int verify(const QString& bundle, const QString& requirement)
{
    return runSigningTool({QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict"),
                           QStringLiteral("-R"), requirement, bundle});
}

} // namespace

class CodesignTest : public QObject
{
    Q_OBJECT

    QTemporaryDir keys;
    // Key paths inside `keys`, which lives for the whole run, so every case can sign with either
    // key.
    QString keyA;
    QString keyB;
    QString requirementA;

    // A fresh signed bundle (signed by key A) in its own folder, with a link inside it.
    QString signedBundle(QTemporaryDir& dir)
    {
        // Returns empty on any failed step, which callers check. The "current" link to marker.txt
        // puts a link under every seal these tests make.
        const QString bundle = dir.path() + QStringLiteral("/Brindlemoor.app");
        if (!makeBundle(bundle, kExecutable, "marker") ||
            !makeLink(QStringLiteral("marker.txt"), bundle + QStringLiteral("/Contents/Resources/current")) ||
            !sign(keyA, bundle))
            return QString();
        return bundle;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(keys.isValid());
        QVERIFY(makeKeys(keys.path(), keyA, keyB));
        // Every case compares with key A's requirement, whichever of them runs first or alone.
        QTemporaryDir dir;
        const QString bundle = signedBundle(dir);
        QVERIFY(!bundle.isEmpty());
        requirementA = requirement(bundle);
        // The requirement must be "sha256:" followed by 64 lowercase hex digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^sha256:[0-9a-f]{64}$")).match(requirementA).hasMatch(),
                 qPrintable(requirementA));
    }

    void keysAreOwnerOnlyAndNeverOverwritten()
    {
        // Masking leaves no bit set: the key is readable by neither group nor others, and others
        // cannot write it.
        QCOMPARE(QFileInfo(keyA).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
                 QFileDevice::Permissions());
        const QByteArray before = readFile(keyA);
        // `genkey` on an existing path exits 1 and leaves the bytes unchanged.
        QCOMPARE(runSigningTool({QStringLiteral("genkey"), keyA}), 1);
        QCOMPARE(readFile(keyA), before);
    }

    void signedBundleSatisfiesItsSignersRequirement()
    {
        QTemporaryDir dir;
        const QString bundle = signedBundle(dir);
        QVERIFY(!bundle.isEmpty());

        // The requirement names the signer's key, not the bundle.
        QCOMPARE(requirement(bundle), requirementA);
        QCOMPARE(verify(bundle, requirementA), 0);
        // The upper-case spelling names the same key.
        QCOMPARE(verify(bundle, requirementA.left(7) + requirementA.mid(7).toUpper()), 0);
        // Without a requirement only the seal is checked.
        QCOMPARE(runSigningTool({QStringLiteral("--verify"), bundle}), 0);

        // Another key gives another requirement, which this bundle does not satisfy.
        QTemporaryDir other;
        const QString bundleB = other.path() + QStringLiteral("/Brindlemoor.app");
        QVERIFY(makeBundle(bundleB, kExecutable, "marker"));
        QVERIFY(sign(keyB, bundleB));
        const QString requirementB = requirement(bundleB);
        QVERIFY(!requirementB.isEmpty());
        QVERIFY(requirementB != requirementA);
        // Exit 3 means the seal holds but the requirement names a different key, checked in both
        // directions.
        QCOMPARE(verify(bundle, requirementB), 3);
        QCOMPARE(verify(bundleB, requirementA), 3);
        QCOMPARE(verify(bundleB, requirementB), 0);
    }

    void resigningReplacesTheSeal()
    {
        QTemporaryDir dir;
        const QString bundle = signedBundle(dir);
        QVERIFY(!bundle.isEmpty());
        QVERIFY(writeFile(bundle + QStringLiteral("/Contents/Resources/marker.txt"), "changed"));
        // The changed marker breaks the seal (1). Re-signing with key B repairs it, but only B's
        // requirement now passes, and A's gives 3.
        QCOMPARE(verify(bundle, requirement(bundle)), 1);
        QVERIFY(sign(keyB, bundle));
        QCOMPARE(verify(bundle, requirement(bundle)), 0);
        QCOMPARE(verify(bundle, requirementA), 3);
    }

    // Every change breaks the seal (1) except re-signing with key B, which leaves a valid seal
    // under the wrong key (3).
    void tamperedBundleFails_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("file content changed") << "content" << 1;
        QTest::newRow("file mode changed") << "mode" << 1;
        QTest::newRow("file added") << "add file" << 1;
        QTest::newRow("hidden file added") << "add hidden" << 1;
        QTest::newRow("empty folder added") << "add folder" << 1;
        QTest::newRow("file removed") << "remove" << 1;
        QTest::newRow("file replaced by a link") << "file to link" << 1;
        QTest::newRow("link retargeted inside") << "retarget" << 1;
        QTest::newRow("executable changed") << "executable" << 1;
        QTest::newRow("file added to the signature folder") << "signature folder" << 1;
        QTest::newRow("signature corrupted") << "signature" << 1;
        QTest::newRow("listing edited") << "listing" << 1;
        QTest::newRow("signature removed") << "unsigned" << 1;
        QTest::newRow("signed again by another key") << "other key" << 3;
    }

    void tamperedBundleFails()
    {
        QFETCH(QString, change);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        const QString bundle = signedBundle(dir);
        QVERIFY(!bundle.isEmpty());
        const QString resources = bundle + QStringLiteral("/Contents/Resources/");
        const QString seal = bundle + QStringLiteral("/Contents/_CodeSignature/");
        // A passing baseline ties the later failure to the change alone.
        QCOMPARE(verify(bundle, requirementA), 0);

        if (change == QLatin1String("content")) {
            // "markes" has the same length as "marker", so only the content differs.
            QVERIFY(writeFile(resources + QStringLiteral("marker.txt"), "markes"));
        } else if (change == QLatin1String("mode")) {
            // Adds just the owner-execute bit; the content is untouched.
            QVERIFY(QFile::setPermissions(resources + QStringLiteral("marker.txt"),
                                          QFileInfo(resources + QStringLiteral("marker.txt")).permissions() |
                                              QFile::ExeOwner));
        } else if (change == QLatin1String("add file")) {
            QVERIFY(writeFile(resources + QStringLiteral("extra.txt"), "extra"));
        } else if (change == QLatin1String("add hidden")) {
            // A dot file in the executable folder must be sealed like any other file.
            QVERIFY(writeFile(bundle + QStringLiteral("/Contents/MacOS/.hidden"), "x", 0755));
        } else if (change == QLatin1String("add folder")) {
            // An empty folder, which holds no file bytes at all.
            QVERIFY(QDir().mkpath(bundle + QStringLiteral("/Contents/PlugIns")));
        } else if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(resources + QStringLiteral("marker.txt")));
        } else if (change == QLatin1String("file to link")) {
            QVERIFY(QFile::remove(resources + QStringLiteral("marker.txt")));
            // The file name stays the same but now holds a link to Info.plist.
            QVERIFY(makeLink(QStringLiteral("../Info.plist"), resources + QStringLiteral("marker.txt")));
        } else if (change == QLatin1String("retarget")) {
            QVERIFY(QFile::remove(resources + QStringLiteral("current")));
            // Both the old and the new target lie inside the bundle; only the target changes.
            QVERIFY(makeLink(QStringLiteral("../Info.plist"), resources + QStringLiteral("current")));
        } else if (change == QLatin1String("executable")) {
            QVERIFY(writeFile(bundle + QStringLiteral("/Contents/MacOS/") + kExecutable,
                              "#!/bin/sh\necho hi\n", 0755));
        } else if (change == QLatin1String("signature folder")) {
            // The signature folder itself must hold nothing beyond what signing wrote.
            QVERIFY(writeFile(seal + QStringLiteral("extra"), "x"));
        } else if (change == QLatin1String("signature")) {
            QByteArray signature = readFile(seal + QStringLiteral("CodeSignature"));
            QVERIFY(signature.size() > 10);
            // Toggles the byte at index 4 between '0' and '1'; any other value becomes '0'.
            signature[4] = signature[4] == '0' ? '1' : '0';
            QVERIFY(writeFile(seal + QStringLiteral("CodeSignature"), signature));
        } else if (change == QLatin1String("listing")) {
            // Sealing the changed file's new hash without a new signature.
            QByteArray listing = readFile(seal + QStringLiteral("CodeResources"));
            // Renames the marker's entry in the listing, so it names a file that does not exist,
            // while the signature stays as it was.
            QVERIFY(listing.contains(" Contents/Resources/marker.txt\n"));
            listing.replace(" Contents/Resources/marker.txt\n", " Contents/Resources/marker2.txt\n");
            QVERIFY(writeFile(seal + QStringLiteral("CodeResources"), listing));
        } else if (change == QLatin1String("unsigned")) {
            QVERIFY(QDir(seal).removeRecursively());
        } else if (change == QLatin1String("other key")) {
            QVERIFY(sign(keyB, bundle));
        } else {
            QFAIL("unknown change");
        }
        QCOMPARE(verify(bundle, requirementA), exitCode);
    }

    void unsignedBundleHasNoRequirement()
    {
        QTemporaryDir dir;
        const QString bundle = dir.path() + QStringLiteral("/Brindlemoor.app");
        QVERIFY(makeBundle(bundle, kExecutable, "marker"));
        QByteArray output;
        // Asking an unsigned bundle for its requirement exits 1 and prints no "designated" line.
        QCOMPARE(runSigningTool({QStringLiteral("-d"), QStringLiteral("-r-"), bundle}, &output), 1);
        QVERIFY2(!output.contains("designated"), output.constData());
        QCOMPARE(verify(bundle, requirementA), 1);
    }

    void linksMustStayInsideTheBundle_data()
    {
        QTest::addColumn<QString>("link");   // relative to the bundle
        QTest::addColumn<QString>("target"); // as written into the link
        QTest::addColumn<bool>("allowed");
        QTest::newRow("sibling file") << "Contents/Resources/current"
                                      << "marker.txt" << true;
        // This row uses the link made in setup, which resolves to the bundle folder itself, so no
        // second link is made.
        QTest::newRow("up to the bundle folder") << "Contents/Root"
                                                 << ".." << true;
        QTest::newRow("through a folder and back") << "Contents/Plist"
                                                   << "MacOS/../Info.plist" << true;
        QTest::newRow("absolute path") << "Contents/Resources/etc"
                                       << "/etc" << false;
        // After substitution the target is an absolute path into the bundle, and it is refused
        // like any absolute path.
        QTest::newRow("absolute path into the bundle") << "Contents/Self"
                                                       << "@BUNDLE@/Contents" << false;
        QTest::newRow("parent of the bundle") << "Contents/Resources/out"
                                              << "../../../outside" << false;
        // Read as text, Contents/Resources/../Root/../outside stays inside as Contents/outside.
        // Followed through the Root link, it reaches the bundle's parent folder, where "outside"
        // exists.
        QTest::newRow("out through another link") << "Contents/Resources/esc"
                                                  << "../Root/../outside" << false;
        QTest::newRow("nowhere") << "Contents/Resources/dangling"
                                 << "missing.txt" << false;
    }

    void linksMustStayInsideTheBundle()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        QFETCH(bool, allowed);
        QTemporaryDir dir;
        const QString bundle = dir.path() + QStringLiteral("/Brindlemoor.app");
        QVERIFY(makeBundle(bundle, kExecutable, "marker"));
        // Gives escaping links a real file beside the bundle to point at.
        QVERIFY(writeFile(dir.path() + QStringLiteral("/outside"), "outside"));
        // A link to the bundle folder, which "out through another link" passes through.
        QVERIFY(makeLink(QStringLiteral(".."), bundle + QStringLiteral("/Contents/Root")));
        target.replace(QStringLiteral("@BUNDLE@"), bundle);
        // Skipped for the Root row, whose link already exists.
        if (link != QLatin1String("Contents/Root"))
            QVERIFY(makeLink(target, bundle + QLatin1Char('/') + link));

        // Signing must succeed exactly when the link is allowed.
        QCOMPARE(runSigningTool({QStringLiteral("sign"), keyA, bundle}) == 0, allowed);
        if (allowed) {
            QCOMPARE(verify(bundle, requirementA), 0);
        } else {
            // Signed without the link, the bundle fails once the link is back.
            const QString path = bundle + QLatin1Char('/') + link;
            // Remove the link, sign, check, then restore the link. Verification must reject a link
            // the seal never covered.
            QVERIFY(QFile::remove(path));
            QVERIFY(sign(keyA, bundle));
            QCOMPARE(verify(bundle, requirementA), 0);
            QVERIFY(makeLink(target, path));
            QCOMPARE(verify(bundle, requirementA), 1);
        }
    }

    void bundleFolderMustNotBeALink()
    {
        QTemporaryDir dir;
        const QString bundle = signedBundle(dir);
        QVERIFY(!bundle.isEmpty());
        const QString link = dir.path() + QStringLiteral("/Alias.app");
        // A link standing in for the bundle folder fails both verification and signing.
        QVERIFY(QFile::link(bundle, link));
        QCOMPARE(verify(link, requirementA), 1);
        QCOMPARE(runSigningTool({QStringLiteral("sign"), keyA, link}), 1);
        // The original still verifies, so the refused signing left the bundle unchanged.
        QCOMPARE(verify(bundle, requirementA), 0);
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Each row must exit 2. "@BUNDLE@" becomes a valid signed bundle, so only the argument
        // shape is wrong, for example "sha256:abc" having 3 hex digits instead of 64.
        QTest::newRow("nothing") << QStringList();
        QTest::newRow("unknown option") << QStringList{"--verify", "--frobnicate", "@BUNDLE@"};
        QTest::newRow("no bundle") << QStringList{"--verify", "--deep", "--strict"};
        QTest::newRow("requirement without value") << QStringList{"--verify", "@BUNDLE@", "-R"};
        QTest::newRow("empty requirement") << QStringList{"--verify", "-R", "", "@BUNDLE@"};
        QTest::newRow("malformed requirement") << QStringList{"--verify", "-R", "sha256:abc", "@BUNDLE@"};
        QTest::newRow("two bundles") << QStringList{"--verify", "@BUNDLE@", "@BUNDLE@"};
        QTest::newRow("sign without bundle") << QStringList{"sign", "key.pem"};
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir dir;
        const QString bundle = signedBundle(dir);
        QVERIFY(!bundle.isEmpty());
        arguments.replaceInStrings(QStringLiteral("@BUNDLE@"), bundle);
        QCOMPARE(runSigningTool(arguments), 2);
    }
};

// Runs under a non-GUI application object, which is enough for child processes and files.
QTEST_GUILESS_MAIN(CodesignTest)
#include "test_codesign.moc"
