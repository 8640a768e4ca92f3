#include "serverwidget.h"

#include "settings.h"
#include "settingsdialog.h"
#include "storageutil.h"

#include <QDesktopServices>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTextDocument>
#include <QUrl>
#include <cmath>

QPixmap* ServerWidget::UpdateAvailImage = nullptr;
QPixmap* ServerWidget::DownloadImage = nullptr;

namespace {

constexpr int kWidth = 104;
constexpr int kHeight = 96;
constexpr int kNeutral = 0;
constexpr int kHover = 1;
constexpr int kClicked = 2;
constexpr int kDisabled = 3;
const QLatin1String kObjectName("ServerWidget");

} // namespace

ServerWidget::ServerWidget(QWidget* parent, QVector<QPixmap*>& icons, int index, QString name, bool installed,
                           bool updateAvailable)
    : QPushButton(parent)
    , icons(icons)
    , supported(false)
    , index(index)
    , installed(installed)
    , updateAvailable(updateAvailable)
    , checked(false)
    , name(name)
{
    initIcons();
    setFixedSize(kWidth, kHeight);
    // Only the item itself is frameless: a rule without a selector would reach every widget below it too,
    // the settings dialog its menu opens included.
    setObjectName(kObjectName);
    setStyleSheet(QStringLiteral("#%1 { border: none; }").arg(kObjectName));
    // Stays disabled until the server's first check result arrives.
    setEnabled(false);
    connect(this, &QWidget::customContextMenuRequested, this, &ServerWidget::makeContextMenu);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // A tooltip that looks like markup is read as rich text: such a key goes as rich text that shows its own
    // characters, on one line with its blanks, as a plain tooltip shows.
    setToolTip(Qt::mightBeRichText(name)
                   ? QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(name.toHtmlEscaped())
                   : name);
    // Repaint on enter and leave, so the hover icon follows the mouse at once.
    setAttribute(Qt::WA_Hover);
}

ServerWidget::~ServerWidget()
{
    qDeleteAll(icons);
}

QSize ServerWidget::sizeHint() const
{
    return QSize(width(), height());
}

void ServerWidget::initIcons()
{
    static bool initialized = false;
    if (initialized)
        return;
    QPixmap* exclaim = new QPixmap(QStringLiteral(":/images/exclaim.png"));
    const QSize half(int(std::lround(exclaim->width() * 0.5)), int(std::lround(exclaim->height() * 0.5)));
    UpdateAvailImage = new QPixmap(exclaim->scaled(half, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    DownloadImage = new QPixmap(QStringLiteral(":/images/download.png"));
    delete exclaim;
    initialized = true;
}

void ServerWidget::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    QPainter painter(this);
    int state = kNeutral;
    if (!isEnabled())
        state = kDisabled;
    else if (isDown())
        state = kClicked;
    else if (underMouse())
        state = kHover;
    if (state < icons.size() && icons.at(state))
        painter.drawPixmap(0, 0, *icons.at(state));

    const QPixmap* badge = nullptr;
    if (checked && !installed)
        badge = DownloadImage;
    else if (checked && installed && updateAvailable)
        badge = UpdateAvailImage;
    if (badge)
        painter.drawPixmap(width() - badge->width(), 0, *badge);
}

void ServerWidget::makeContextMenu(QPoint pos)
{
    QMenu* menu = new QMenu(this);
    // The menu goes with its actions when it closes, so right-clicks do not pile menus up in the item.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* edit = menu->addAction(QStringLiteral("Edit Server Settings"));
    QAction* open = menu->addAction(QStringLiteral("Open Gameserver Folder"));
    // Queued: the dialog's modal loop must not run inside the menu's own handling of the choice, which
    // still uses the menu after the entry returns while the closed menu may be deleted in that loop.
    connect(edit, &QAction::triggered, this, &ServerWidget::editServerSettings, Qt::QueuedConnection);
    connect(open, &QAction::triggered, this, &ServerWidget::openServerFolder);
    menu->popup(mapToGlobal(pos));
}

void ServerWidget::editServerSettings()
{
    Settings* store = new Settings(nullptr, StorageUtil::getSettingsPath());
    QPointer<SettingsDialog> dialog = new SettingsDialog(this, QPointer<Settings>(store), name);
    dialog->exec();
    // The dialog is the item's child: it is already gone if the item went during exec().
    delete dialog;
    delete store;
}

void ServerWidget::openServerFolder()
{
    const QString folder = StorageUtil::getServerFolder(name);
    if (folder.isEmpty())
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
