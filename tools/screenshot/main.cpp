// Saves what the X display shows as a PNG: the whole screen, or the rectangle x y width height.
// Usage: brindlemoor-screenshot <file.png> [x y width height]
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QStringList>
#include <cstdio>

int main(int argc, char* argv[])
{
    // Only a real display has something to show.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 1 && args.size() != 5) {
        std::fputs("usage: brindlemoor-screenshot <file.png> [x y width height]\n", stderr);
        return 2;
    }
    int rect[4] = {0, 0, -1, -1};
    for (int i = 0; i < 4 && args.size() == 5; ++i) {
        bool ok = false;
        rect[i] = args.at(i + 1).toInt(&ok);
        if (!ok) {
            std::fputs("brindlemoor-screenshot: the rectangle takes four integers\n", stderr);
            return 2;
        }
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap picture = screen ? screen->grabWindow(0, rect[0], rect[1], rect[2], rect[3]) : QPixmap();
    if (picture.isNull() || !picture.save(args.at(0), "PNG")) {
        std::fprintf(stderr, "brindlemoor-screenshot: could not save %s\n", qPrintable(args.at(0)));
        return 1;
    }
    return 0;
}
