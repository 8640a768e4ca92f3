/*
 * Checks that the image plug-ins for GIF, ICO and JPEG are present and work. The list of readable
 * formats must name each of them, the "jpg" alias included. A built-in one-pixel GIF must decode
 * to red, and an ICO and a JPEG written to memory must read back at the same size with a blue
 * centre.
 */
#include "testenv.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QtTest>

// The launcher reads GIF, ICO and JPEG images through the toolkit's image-format plug-ins, which this
// platform loads at run time instead of importing them statically.
class ImageFormatsTest : public QObject
{
    Q_OBJECT

private slots:
    void formatsAvailable_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("gif") << QByteArray("gif");
        QTest::newRow("ico") << QByteArray("ico");
        QTest::newRow("jpeg") << QByteArray("jpeg");
        QTest::newRow("jpg") << QByteArray("jpg");
    }

    void formatsAvailable()
    {
        QFETCH(QByteArray, format);
        // The format name is the failure message, so the output names the missing plug-in.
        QVERIFY2(QImageReader::supportedImageFormats().contains(format), format.constData());
    }

    void gifIsRead()
    {
        // One red pixel: a two-colour table and the LZW codes clear, 0, end.
        QByteArray gif = QByteArray::fromHex("474946383961010001008000"
                                             "00ff0000000000"
                                             "2c00000000010001000002024401003b");
        QBuffer buffer(&gif);
        QImageReader reader(&buffer, "gif");
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), QSize(1, 1));
        QCOMPARE(QColor(image.pixel(0, 0)), QColor(Qt::red));
    }

    void writtenImageIsReadBack_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("ico") << QByteArray("ico");
        QTest::newRow("jpeg") << QByteArray("jpeg");
    }

    void writtenImageIsReadBack()
    {
        QFETCH(QByteArray, format);
        QImage source(32, 32, QImage::Format_RGB32);
        source.fill(QColor(0, 0, 255));
        QByteArray bytes;
        {
            QBuffer out(&bytes);
            QImageWriter writer(&out, format);
            QVERIFY2(writer.write(source), qPrintable(writer.errorString()));
        }
        QBuffer in(&bytes);
        QImageReader reader(&in, format);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), source.size());
        const QColor centre(image.pixel(16, 16));
        // JPEG is lossy, so the centre pixel is checked within a margin (blue above 240, red and
        // green below 16) and not for exact equality.
        QVERIFY(centre.blue() > 240 && centre.red() < 16 && centre.green() < 16);
    }
};

BRINDLEMOOR_TEST_MAIN(ImageFormatsTest)
#include "test_imageformats.moc"
