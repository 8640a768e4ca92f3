// Draws every picture of the launcher into a folder: brindlemoor-artgen [--font FILE] OUTDIR [NAME...]
#include "artwork.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>
#include <QTextStream>

int main(int argc, char** argv)
{
    // Pictures need fonts but no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The environment variable has to be set before QGuiApplication is built, because the platform
    // plugin is chosen when the application starts.
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);

    QCommandLineParser parser;
    parser.addHelpOption();
    // The default font path is fixed at build time through the BRINDLEMOOR_ARTGEN_FONT definition.
    parser.addOption({"font", "The lettering font.", "file", QStringLiteral(BRINDLEMOOR_ARTGEN_FONT)});
    parser.addPositionalArgument("outdir", "Folder the PNG files go to.");
    parser.addPositionalArgument("names", "Only these pictures (file names).", "[name...]");
    parser.process(app);
    QStringList args = parser.positionalArguments();
    // With no output folder given, showHelp prints the usage and exits the process with status 2.
    if (args.isEmpty())
        parser.showHelp(2);
    // takeFirst removes the folder, so args then holds only the picture names that were asked for.
    const QDir out(args.takeFirst());

    // Lettering in the images uses the launcher's own font, and nothing else will do.
    const int id = QFontDatabase::addApplicationFont(parser.value("font"));
    // There are three checks: the file loaded, it supplies the required family, and font matching
    // really resolves that family name to it rather than to a substitute.
    if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("ImpressBT")) ||
        QFontInfo(QFont(QStringLiteral("ImpressBT"))).family() != QStringLiteral("ImpressBT")) {
        err << "cannot load the ImpressBT font from " << parser.value("font") << "\n";
        return 1;
    }
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(out.path())) {
        err << "cannot create " << out.path() << "\n";
        return 1;
    }

    int written = 0;
    for (const Art::Artwork& art : Art::allArtwork()) {
        // An empty name list selects every picture. Otherwise a name must equal art.name exactly,
        // which is also the output file name.
        if (!args.isEmpty() && !args.contains(art.name))
            continue;
        QImage image(art.size, art.alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        // Pictures with alpha start transparent, and opaque ones start black.
        image.fill(art.alpha ? Qt::transparent : Qt::black);
        {
            // The painter lives in its own block so that it has finished with the image before the
            // image is converted and written.
            QPainter painter(&image);
            art.draw(painter);
        }
        if (art.alpha)
            image = image.convertToFormat(QImage::Format_ARGB32);
        QImageWriter writer(out.filePath(art.name), "png");
        writer.setQuality(0); // for PNG: the strongest zlib level
        if (!writer.write(image)) {
            err << "cannot write " << writer.fileName() << ": " << writer.errorString() << "\n";
            return 1;
        }
        ++written;
    }
    // Asking only for names that match nothing counts as a failure, so a misspelt name does not
    // pass unnoticed.
    if (written == 0) {
        err << "no picture matched\n";
        return 1;
    }
    QTextStream(stdout) << "wrote " << written << " pictures to " << out.path() << "\n";
    return 0;
}
