// The start-up benchmark's yardstick: the least a Qt Widgets program does to show one 840 x 473 picture
// dialog, the size of the launcher's login dialog, with the same picture.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPixmap>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setFixedSize(840, 473);
    dialog.setWindowTitle(QStringLiteral("Minimal dialog"));
    auto* picture = new QLabel(&dialog);
    picture->setGeometry(0, 0, 840, 473);
    picture->setPixmap(QPixmap(QStringLiteral(":/minimal/sign_in.png")));
    dialog.show();
    return app.exec();
}
