#pragma once

#include <QPixmap>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QVector>

// The image button that stands for one game server in the server list. The main window sets its state
// fields; the item paints from them and runs its context menu.
class ServerWidget : public QPushButton
{
public:
    ServerWidget(QWidget* parent, QVector<QPixmap*>& icons, int index, QString name, bool installed,
                 bool updateAvailable);
    ~ServerWidget() override;

    QSize sizeHint() const override;

    static void initIcons();

    // Neutral, hover, clicked, disabled; owned by the item.
    QVector<QPixmap*> icons;
    bool supported;
    int index;
    bool installed;
    bool updateAvailable;
    bool checked;
    QString name;

    static QPixmap* UpdateAvailImage;
    static QPixmap* DownloadImage;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void makeContextMenu(QPoint pos);
    void editServerSettings();
    void openServerFolder();
};
