/*
 * Tests the server tile button: how it paints its state icons and badges, when it can be clicked,
 * its tooltip, the badge pixmaps its instances share, its context menu, and the two menu entries
 * that open the server folder and edit the settings. The helpers build tiles whose four icons are
 * solid colours, so each state can be known by colour. They also apply a check result the way the
 * main window does, and open or choose menu entries. initTestCase installs a handler for file URLs
 * for the whole test case. It records each URL in openedUrls instead of opening anything, and
 * openGameserverFolder reads them back.
 */
#include "fixtures.h"
#include "serverwidget.h"
#include "storageutil.h"
#include "testenv.h"
#include "windowtest.h"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

class TestServerWidget : public QObject
{
    Q_OBJECT

public slots:
    // QDesktopServices calls this by name for every file URL once initTestCase has installed it.
    void recordOpenedUrl(const QUrl& url) { openedUrls << url; }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void paints_data();
    void paints();
    void sizeAndClicks();
    void framelessWithoutIcons();
    void tooltipShowsTheKey_data();
    void tooltipShowsTheKey();
    void badgeImagesMadeOnce();
    void rightClicksLeaveNoMenus();
    void openGameserverFolder_data();
    void openGameserverFolder();
    void editServerSettings();

private:
    // The handler stays installed across tests, so each test that reads this list clears it first.
    QList<QUrl> openedUrls;
};

namespace {

// The tile's size hint; every icon and expected image is made at this size.
const QSize kItemSize(104, 96);
// The order matches the icon column in paints_data: 0 neutral, 1 hover, 2 clicked, 3 disabled.
const QList<QColor> kIconColours{Qt::red, Qt::green, Qt::blue, Qt::gray};

// Neutral, hover, clicked, disabled: opaque and of the item's size, so each state shows in every pixel.
QVector<QPixmap*> makeIcons()
{
    QVector<QPixmap*> icons;
    for (const QColor& colour : kIconColours)
        icons << new QPixmap(WindowTest::solidPixmap(kItemSize, colour));
    return icons;
}

ServerWidget* makeItem(const QString& name, bool installed = false, bool updateAvailable = false)
{
    QVector<QPixmap*> icons = makeIcons();
    // A new tile has no check result: sizeAndClicks finds checked and supported false.
    return new ServerWidget(nullptr, icons, 0, name, installed, updateAvailable);
}

// What the main window does with a check result.
void deliverCheck(ServerWidget* item, bool supported, bool update)
{
    // A tile is enabled only here. Until a result arrives, paints expects the disabled icon and
    // clicks emit nothing.
    item->supported = supported;
    item->checked = true;
    // An update counts only on a supported server, so unsupported with update requested ends with
    // updateAvailable false.
    item->updateAvailable = supported && update;
    item->setEnabled(true);
}

QMenu* openMenu(ServerWidget* item)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), item->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(item, &event);
    // Each menu is looked for as a child of the tile, and the newest one is taken, so a menu left
    // from an earlier open cannot stand in for the new one.
    const QList<QMenu*> menus = item->findChildren<QMenu*>();
    return menus.isEmpty() ? nullptr : menus.last();
}

// Chooses the entry the way the keyboard does, so the menu closes before the entry runs.
bool chooseEntry(ServerWidget* item, const QString& text)
{
    QMenu* menu = openMenu(item);
    if (!menu)
        return false;
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            // Making the entry active and pressing Return triggers it through the menu's own key
            // handling, after the menu has closed.
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
    }
    return false;
}

void flushDeletes()
{
    // Runs pending deleteLater calls now, so menus scheduled for deletion are gone before the
    // tile's children are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

void TestServerWidget::initTestCase()
{
    // Creates the storage root, so the server folder and settings paths used later lie in a folder
    // that exists.
    QVERIFY(QDir().mkpath(StorageUtil::getRootFolder()));
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "recordOpenedUrl");
}

void TestServerWidget::cleanupTestCase()
{
    // Removes the handler, so it does not outlive this test object, which receives the calls.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// The badge, if any, that paints expects drawn over the icon.
enum class Badge
{
    None,
    Download,
    Update
};
// Registered so Badge can be a QtTest data column.
Q_DECLARE_METATYPE(Badge)

void TestServerWidget::paints_data()
{
    // Columns: installed at creation, whether a check result is delivered, and its supported and
    // update values. Then the mouse action, the expected icon index, and the expected badge.
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("check");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<bool>("update");
    QTest::addColumn<QString>("mouse");
    QTest::addColumn<int>("icon");
    QTest::addColumn<Badge>("badge");
    // Before a check result the tile is disabled: the disabled icon with no badge, installed or
    // not.
    QTest::newRow("new") << false << false << false << false << "" << 3 << Badge::None;
    QTest::newRow("new, installed") << true << false << false << false << "" << 3 << Badge::None;
    // A checked tile that is not installed gets the download badge, whatever the support or update
    // values.
    QTest::newRow("checked, not installed") << false << true << true << false << "" << 0 << Badge::Download;
    QTest::newRow("checked, not installed, update")
        << false << true << true << true << "" << 0 << Badge::Download;
    QTest::newRow("checked, unsupported") << false << true << false << false << "" << 0 << Badge::Download;
    // Installed, supported and with an update: the update badge.
    QTest::newRow("installed, update") << true << true << true << true << "" << 0 << Badge::Update;
    QTest::newRow("installed, no update") << true << true << true << false << "" << 0 << Badge::None;
    // deliverCheck clears the update on an unsupported server, so no badge is drawn.
    QTest::newRow("installed, unsupported") << true << true << false << true << "" << 0 << Badge::None;
    QTest::newRow("pressed") << true << true << true << true << "press" << 2 << Badge::Update;
    QTest::newRow("hover") << false << true << true << false << "hover" << 1 << Badge::Download;
    // Disabling the parent list gives the disabled icon, but the update badge is still drawn.
    QTest::newRow("list disabled") << true << true << true << true << "disabled list" << 3 << Badge::Update;
}

void TestServerWidget::paints()
{
    QFETCH(bool, installed);
    QFETCH(bool, check);
    QFETCH(bool, supported);
    QFETCH(bool, update);
    QFETCH(QString, mouse);
    QFETCH(int, icon);
    QFETCH(Badge, badge);

    QWidget list;
    list.resize(300, 200);
    ServerWidget* item = makeItem(QStringLiteral("plumtart"), installed);
    // The tile lives in a parent widget, so disabling the parent disables the tile too.
    item->setParent(&list);
    item->move(20, 30);
    if (check)
        deliverCheck(item, supported, update);
    QVERIFY(WindowTest::showExposed(&list));
    if (mouse == QLatin1String("press"))
        QTest::mousePress(item, Qt::LeftButton, {}, QPoint(50, 50));
    else if (mouse == QLatin1String("hover"))
        QTest::mouseMove(item, QPoint(50, 50));
    else if (mouse == QLatin1String("disabled list"))
        list.setEnabled(false);
    // Hover is only drawn once Qt marks the tile as under the mouse, which can come after the move
    // event.
    if (mouse == QLatin1String("hover"))
        QTRY_VERIFY(item->underMouse());

    QImage expected = WindowTest::solidPixmap(kItemSize, kIconColours.at(icon)).toImage();
    if (badge == Badge::Download)
        expected = WindowTest::drawnOver(expected, QPixmap(":/images/download.png"), QPoint(68, 0));
    if (badge == Badge::Update) {
        // Half of 33x77 is 16.5x38.5, taken up to 17x39; the aspect ratio then gives 16x39.
        const QPixmap half = QPixmap(":/images/exclaim.png")
                                 .scaled(QSize(17, 39), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QCOMPARE(half.size(), QSize(16, 39));
        // Right-aligned as well: 104 - 16 = 88.
        expected = WindowTest::drawnOver(expected, half, QPoint(88, 0));
    }
    QCOMPARE(WindowTest::imageDifference(WindowTest::grabImage(item), expected), QString());
    // The press is released only after the grab, so the image compared is the pressed one.
    if (mouse == QLatin1String("press"))
        QTest::mouseRelease(item, Qt::LeftButton, {}, QPoint(50, 50));
}

void TestServerWidget::sizeAndClicks()
{
    std::unique_ptr<ServerWidget> item(makeItem(QStringLiteral("plumtart")));
    QCOMPARE(item->sizeHint(), kItemSize);
    QCOMPARE(item->toolTip(), "plumtart");
    QVERIFY(!item->checked);
    QVERIFY(!item->supported);
    QVERIFY(WindowTest::showExposed(item.get()));
    QSignalSpy clicked(item.get(), &QAbstractButton::clicked);
    QTest::mouseClick(item.get(), Qt::LeftButton, {}, QPoint(50, 50));
    // The disabled tile ignores the click; the same click after a check result emits clicked once.
    QCOMPARE(clicked.count(), 0);
    deliverCheck(item.get(), true, false);
    QTest::mouseClick(item.get(), Qt::LeftButton, {}, QPoint(50, 50));
    QCOMPARE(clicked.count(), 1);
}

// Frameless: with no icon to draw (all four downloads failed), only what lies behind the item shows.
void TestServerWidget::framelessWithoutIcons()
{
    QWidget list;
    list.resize(300, 200);
    // Four empty pixmaps stand for the four failed icon downloads.
    QVector<QPixmap*> icons{new QPixmap, new QPixmap, new QPixmap, new QPixmap};
    auto* item = new ServerWidget(&list, icons, 0, QStringLiteral("plumtart"), true, false);
    item->move(20, 30);
    QWidget behind(&list);
    // A plain widget of the tile's size elsewhere in the same parent, so its grab shows the bare
    // background.
    behind.setGeometry(160, 30, 104, 96);
    QVERIFY(WindowTest::showExposed(&list));
    // Both the disabled and the enabled icon are empty, so each state must show only the
    // background.
    for (bool enabled : {false, true}) {
        item->setEnabled(enabled);
        QCOMPARE(WindowTest::imageDifference(WindowTest::grabImage(item), WindowTest::grabImage(&behind)),
                 QString());
    }
}

void TestServerWidget::tooltipShowsTheKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("plain") << "plumtart";
    // Each key looks like some kind of markup. The tooltip must still show its characters as they
    // are.
    QTest::newRow("bold tag") << "<b>moor</b>";
    QTest::newRow("image tag") << "<img src=\"x.png\">";
    QTest::newRow("entity") << "a &lt; b";
    QTest::newRow("doctype") << "<!DOCTYPE html>moor";
    QTest::newRow("blanks and a tag") << "  two  blanks <i>x</i>";
    QTest::newRow("angle without a tag") << "a<b";
}

// What the tooltip shows is the key's own characters, whatever markup they resemble.
void TestServerWidget::tooltipShowsTheKey()
{
    QFETCH(QString, key);
    std::unique_ptr<ServerWidget> item(makeItem(key));
    deliverCheck(item.get(), true, false);
    QVERIFY(WindowTest::showExposed(item.get()));
    // A tooltip help event at the tile's centre, as Qt sends after the pointer rests there.
    QHelpEvent help(QEvent::ToolTip, QPoint(50, 50), item->mapToGlobal(QPoint(50, 50)));
    QApplication::sendEvent(item.get(), &help);

    QLabel* tip = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Qt names its tooltip label qtooltip_label, and the visible one is the tooltip just
        // shown.
        if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
            tip = qobject_cast<QLabel*>(widget);
    }
    QVERIFY(tip);
    const QString shown = WindowTest::labelShows(tip);
    // The tooltip is hidden before the comparison, so a failing compare does not leave it open for
    // later tests.
    QToolTip::hideText();
    QCOMPARE(shown, key);
    // A key that does not look like markup is the tooltip itself.
    if (!Qt::mightBeRichText(key))
        QCOMPARE(item->toolTip(), key);
}

void TestServerWidget::badgeImagesMadeOnce()
{
    std::unique_ptr<ServerWidget> first(makeItem(QStringLiteral("a")));
    // The first tile's construction leaves both shared badge pixmaps set.
    QPixmap* update = ServerWidget::UpdateAvailImage;
    QPixmap* download = ServerWidget::DownloadImage;
    QVERIFY(update && download);
    // 16x39 is the half-size update badge that paints computes.
    QCOMPARE(update->size(), QSize(16, 39));
    QCOMPARE(download->size(), QSize(36, 43));
    std::unique_ptr<ServerWidget> second(makeItem(QStringLiteral("b")));
    // Neither a second tile nor another initIcons call replaces them: both pointers stay the same.
    ServerWidget::initIcons();
    QCOMPARE(ServerWidget::UpdateAvailImage, update);
    QCOMPARE(ServerWidget::DownloadImage, download);
}

void TestServerWidget::rightClicksLeaveNoMenus()
{
    std::unique_ptr<ServerWidget> item(makeItem(QStringLiteral("plumtart")));
    deliverCheck(item.get(), true, false);
    QVERIFY(WindowTest::showExposed(item.get()));
    // Opened 25 times, so a menu or action left behind by each open would add up.
    for (int i = 0; i < 25; ++i) {
        QMenu* menu = openMenu(item.get());
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QStringList texts;
        for (QAction* action : menu->actions())
            texts << action->text();
        QCOMPARE(texts, QStringList({"Edit Server Settings", "Open Gameserver Folder"}));
        // No entry is active when the menu opens, so Return would not trigger one by accident.
        QCOMPARE(menu->activeAction(), nullptr);
        QTest::keyClick(menu, Qt::Key_Escape);
        // Deferred deletes are flushed each round, so the final counts see only what is truly
        // left.
        flushDeletes();
    }
    QCOMPARE(item->findChildren<QMenu*>().size(), 0);
    QCOMPARE(item->findChildren<QAction*>().size(), 0);
}

void TestServerWidget::openGameserverFolder_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("opens");
    QTest::newRow("plain key") << "plumtart" << true;
    // A key that would lead out of the server folder, or an empty key, opens nothing.
    QTest::newRow("parent folder") << ".." << false;
    QTest::newRow("path") << "a/b" << false;
    QTest::newRow("empty") << "" << false;
}

void TestServerWidget::openGameserverFolder()
{
    QFETCH(QString, key);
    QFETCH(bool, opens);
    openedUrls.clear();
    std::unique_ptr<ServerWidget> item(makeItem(key));
    deliverCheck(item.get(), true, false);
    QVERIFY(WindowTest::showExposed(item.get()));
    QVERIFY(chooseEntry(item.get(), QStringLiteral("Open Gameserver Folder")));
    // A plain key opens exactly one URL: its server folder as a local file URL.
    if (opens)
        QCOMPARE(openedUrls, QList<QUrl>{QUrl::fromLocalFile(StorageUtil::getServerFolder(key))});
    else
        QCOMPARE(openedUrls, QList<QUrl>());
}

void TestServerWidget::editServerSettings()
{
    const QString path = StorageUtil::getSettingsPath();
    // The stored server has a language and an unrelated field, and both must survive the save.
    QVERIFY(Fixtures::writeFile(path, "{'servers':{'plumtart':{'language':'german','extra':7}}}"_json));
    std::unique_ptr<ServerWidget> item(makeItem(QStringLiteral("plumtart"), true));
    deliverCheck(item.get(), true, true);
    QVERIFY(WindowTest::showExposed(item.get()));

    // The answer is armed before the entry is chosen, because the dialog runs modally inside the
    // entry's handler.
    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"));
    QVERIFY(chooseEntry(item.get(), QStringLiteral("Edit Server Settings")));
    QTRY_VERIFY(answer->seen);
    QVERIFY(answer->pressed);
    QCOMPARE(answer->className, "SettingsDialog");
    QCOMPARE(answer->title, "Plum Tart Settings");
    // Once OK is pressed the dialog no longer exists, and none is left as a child of the tile.
    QCOMPARE(answer->widget.data(), nullptr);
    QCOMPARE(item->findChildren<QDialog*>().size(), 0);

    const QJsonObject server = QJsonDocument::fromJson(Fixtures::readFile(path))
                                   .object()
                                   .value("servers")
                                   .toObject()
                                   .value("plumtart")
                                   .toObject();
    QCOMPARE(server.value("language").toString(), "german");
    // Fields that were not stored are written with the dialog's defaults, low and metal, next to
    // the stored ones.
    QCOMPARE(server.value("textureQuality").toString(), "low");
    QCOMPARE(server.value("graphicsBackend").toString(), "metal");
    QCOMPARE(server.value("extra").toInt(), 7);
    // Editing settings leaves the tile enabled, with its check, install and update flags as they
    // were.
    QVERIFY(item->isEnabled());
    QVERIFY(item->checked && item->installed && item->updateAvailable);
}

BRINDLEMOOR_TEST_MAIN(TestServerWidget)
#include "test_serverwidget.moc"
