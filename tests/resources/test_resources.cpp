/*
 * Checks the resources compiled into the program. Each listed picture must decode as PNG with its
 * exact pixel size and the expected alpha channel. The resource tree, apart from Qt's own folders,
 * must hold exactly those pictures plus the font. The font must be TrueType, register under its
 * family name and have a glyph for every character the windows show. The `pictures` table drives
 * both the per-picture rows and the expected tree listing.
 */
#include "testenv.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QImageReader>
#include <QRawFont>
#include <QtEndian>
#include <QtTest>

namespace {

// One embedded picture, named relative to ":/images/", with the pixel size its decoded image must
// have.
struct Picture
{
    const char* name;
    int width;
    int height;
};

// The embedded pictures and their pixel sizes, as the windows and the server list items expect them.
const Picture pictures[] = {
    {"bg.png", 1432, 786},
    {"bgv3.png", 1270, 635},
    {"bgv4.png", 2648, 1309},
    {"sky.png", 2646, 1310},
    {"sky_clouds.png", 2646, 1310},
    {"logo.png", 1254, 378},
    {"splash_sky.png", 858, 594},
    {"news.png", 850, 700},
    {"init.png", 840, 473},
    {"sign_in.png", 840, 473},
    {"panel.png", 512, 512},
    {"sign2.png", 280, 421},
    {"mail_closed.png", 236, 276},
    {"mail_hover.png", 236, 276},
    {"mail_opened.png", 236, 276},
    {"download_now.png", 218, 83},
    {"download_now_clicked.png", 218, 83},
    {"download_now_disabled.png", 218, 83},
    {"download_now_hover.png", 218, 83},
    {"not_supported.png", 218, 83},
    {"play.png", 218, 83},
    {"play_clicked.png", 218, 83},
    {"play_disabled.png", 218, 83},
    {"play_hover.png", 218, 83},
    {"update.png", 218, 83},
    {"update_clicked.png", 218, 83},
    {"update_disabled.png", 218, 83},
    {"update_hover.png", 218, 83},
    {"signin_clicked.png", 213, 56},
    {"signin_disabled.png", 213, 56},
    {"signin_hover.png", 213, 56},
    {"signin_neutral.png", 213, 56},
    {"cupcake.png", 128, 128},
    {"muffin.png", 96, 96},
    {"muffin_disabled.png", 96, 96},
    {"muffin_hover.png", 96, 96},
    {"muffin_neutral.png", 96, 96},
    {"muffin_pressed.png", 94, 94},
    {"exit.png", 70, 70},
    {"exit_clicked.png", 70, 70},
    {"exit_disabled.png", 70, 70},
    {"exit_hover.png", 70, 70},
    {"settings.png", 69, 63},
    {"settings_clicked.png", 69, 63},
    {"settings_disabled.png", 69, 63},
    {"settings_hover.png", 69, 63},
    {"close_down.png", 64, 64},
    {"close_up.png", 64, 64},
    {"download.png", 36, 43},
    {"exclaim.png", 33, 77},
    {"server_offline.png", 32, 32},
    {"server_online.png", 32, 32},
    {"server_unknown.png", 32, 32},
};

// The single font path, shared by the tree listing and the three font tests, so they always
// examine the same file.
QString fontPath()
{
    return QStringLiteral(":/fonts/ImpressBT.ttf");
}

// The two skies are the only opaque pictures; every other one keeps its alpha channel.
bool hasAlpha(const QString& name)
{
    // The match is on the exact file name, so only the two sky images are expected to decode
    // without alpha.
    return name != QLatin1String("sky.png") && name != QLatin1String("sky_clouds.png");
}

// Qt Gui registers resources of its own (style images, gradients, PDF colour data) under these folders.
bool isToolkitResource(const QString& path)
{
    // A path matches a root only when it equals the root or continues with '/'. For example
    // ":/qgradient/x" is skipped, but ":/qgradientX" is kept and would show up as unlisted.
    for (const char* root : {":/qt-project.org", ":/qgradient", ":/qpdf"}) {
        if (path == QLatin1String(root) || path.startsWith(QLatin1String(root) + QLatin1Char('/')))
            return true;
    }
    return false;
}

// The table tags of an sfnt file, or an empty list when it is not one.
QStringList sfntTables(const QByteArray& data)
{
    // sfnt layout: a big-endian table count sits at offset 4, and 16-byte table records start at
    // offset 12, each beginning with its 4-byte tag.
    QStringList tags;
    // Anything shorter than the 12-byte header yields no tags, which the callers then report as
    // missing glyf/loca.
    if (data.size() < 12)
        return tags;
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    const int count = qFromBigEndian<quint16>(bytes + 4);
    // The bound stops at records that would run past the data. For example, 3 tables need 12 + 48
    // = 60 bytes, so a 50-byte file yields only the first two tags.
    for (int i = 0; i < count && 12 + 16 * (i + 1) <= data.size(); ++i)
        tags << QString::fromLatin1(data.mid(12 + 16 * i, 4));
    return tags;
}

} // namespace

// QtTest runs the private slots in declaration order. The _data slot supplies rows for the slot of
// the same name without the suffix.
class ResourcesTest : public QObject
{
    Q_OBJECT

private slots:
    void pictureDecodesWithItsSizeAndAlpha_data();
    void pictureDecodesWithItsSizeAndAlpha();
    void treeHoldsExactlyTheListedFiles();
    void fontIsTrueTypeImpressBT();
    void fontRegistersAsImpressBT();
    void fontCoversTheWindowTexts();
};

// One row per table entry, named by its file name. Each row carries the resource path, the size
// and the alpha flag derived from `hasAlpha`.
void ResourcesTest::pictureDecodesWithItsSizeAndAlpha_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("alpha");
    for (const Picture& p : pictures) {
        const QString name = QLatin1String(p.name);
        QTest::newRow(p.name) << QStringLiteral(":/images/") + name << QSize(p.width, p.height)
                              << hasAlpha(name);
    }
}

void ResourcesTest::pictureDecodesWithItsSizeAndAlpha()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(bool, alpha);
    QImageReader reader(path);
    // The reader must recognise the file as PNG before decoding is attempted.
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    // A failed read leaves a null image, and the reader's error text becomes the failure message.
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.hasAlphaChannel(), alpha);
}

// Builds the expected listing from the font and the table, then walks the whole ":/" tree and
// collects only files, not folders.
void ResourcesTest::treeHoldsExactlyTheListedFiles()
{
    QStringList expected{fontPath()};
    for (const Picture& p : pictures)
        expected << QStringLiteral(":/images/") + QLatin1String(p.name);
    expected.sort();

    QStringList found;
    QDirIterator it(QStringLiteral(":/"), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Skipping here only drops the entry. The iterator still descends into toolkit folders,
        // and their files are then skipped by the prefix test.
        if (isToolkitResource(path))
            continue;
        if (it.fileInfo().isFile())
            found << path;
    }
    found.sort();
    // Extra and missing paths are computed separately so a failure names the offending files.
    QStringList extra = found, missing = expected;
    for (const QString& path : expected)
        extra.removeAll(path);
    for (const QString& path : found)
        missing.removeAll(path);
    QVERIFY2(extra.isEmpty(), qPrintable(QStringLiteral("not listed: ") + extra.join(QStringLiteral(", "))));
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing: ") + missing.join(QStringLiteral(", "))));
    // This still catches a name listed twice in the table. Both lists above would be empty,
    // because `removeAll` drops every copy, yet `expected` would hold one more entry than `found`.
    QCOMPARE(found, expected);
}

void ResourcesTest::fontIsTrueTypeImpressBT()
{
    QFile file(fontPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    // sfnt version 1.0 marks TrueType outlines; "OTTO" would mean CFF.
    QCOMPARE(data.left(4), QByteArray("\x00\x01\x00\x00", 4));
    // The tag list is also the failure message, so a missing glyf or loca table shows what the
    // file does contain.
    const QStringList tables = sfntTables(data);
    QVERIFY2(tables.contains(QStringLiteral("glyf")), qPrintable(tables.join(' ')));
    QVERIFY2(tables.contains(QStringLiteral("loca")), qPrintable(tables.join(' ')));
    QVERIFY(!tables.contains(QStringLiteral("CFF ")));

    // Parses the bytes directly at pixel size 12 without registering the font, so the family and
    // style come from the file itself.
    const QRawFont raw(data, 12);
    QVERIFY(raw.isValid());
    QCOMPARE(raw.familyName(), QStringLiteral("ImpressBT"));
    QCOMPARE(raw.styleName(), QStringLiteral("Regular"));
}

void ResourcesTest::fontRegistersAsImpressBT()
{
    // A negative id means the database rejected the file.
    const int id = QFontDatabase::addApplicationFont(fontPath());
    QVERIFY(id >= 0);
    QCOMPARE(QFontDatabase::applicationFontFamilies(id), QStringList{QStringLiteral("ImpressBT")});
    QVERIFY(QFontDatabase().styles(QStringLiteral("ImpressBT")).contains(QStringLiteral("Regular")));
    // Resolving a QFont by family must land on ImpressBT itself rather than a fallback family.
    QCOMPARE(QFontInfo(QFont(QStringLiteral("ImpressBT"), 13)).family(), QStringLiteral("ImpressBT"));
}

void ResourcesTest::fontCoversTheWindowTexts()
{
    QFile file(fontPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Reads the font again rather than relying on the earlier registration, so this slot can run
    // on its own.
    const QRawFont raw(file.readAll(), 12);
    QVERIFY(raw.isValid());
    // Texts the windows show in this font, with digits and the characters of file names and user names.
    const QString texts =
        QStringLiteral("Welcome, Name: Date: Online Offline Wumbles Online: Remember me "
                       "Launcher v2.4.2 File out of (KB) Launching game... Game Settings "
                       "Texture Quality Language Graphics Backend Remove Selected OK Cancel "
                       "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ "
                       "_-./@ äöüßéèàçñ");
    // Each QChar is checked, spaces included, and the message names the first character without a
    // glyph.
    for (const QChar c : texts)
        QVERIFY2(raw.supportsCharacter(c), qPrintable(QStringLiteral("no glyph for '%1'").arg(c)));
}

BRINDLEMOOR_TEST_MAIN(ResourcesTest)
#include "test_resources.moc"
