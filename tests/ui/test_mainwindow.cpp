/*
 * Tests the launcher's main window against a local fake service that serves server lists,
 * manifests, population, accounts and login tokens; each test builds a fresh launcher in init and
 * tears it down in cleanup. A test usually calls start() to fill the server list, then drives the
 * window by clicks, keys or direct calls and checks labels, style-sheet images, focus, dialogs,
 * patch progress and recorded game starts. NetworkGate parks the server-list worker's thread, so a
 * test can connect to a patcher before its run begins. Modal dialogs are answered by timers that
 * fire inside the dialog's own event loop. The answer counters are connected after the window's
 * own connections, so a count that reaches its target means the window has already reacted.
 */
#include "fixtures.h"
#include "globals.h"
#include "logcapture.h"
#include "loginworker.h"
#include "mainwindow.h"
#include "mainwindowfixture.h"
#include "networkfixture.h"
#include "patchtestutil.h"
#include "populationworker.h"
#include "qchecklist.h"
#include "serverlistworker.h"
#include "serverwidget.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"
#include "windowtest.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <functional>

using namespace ServiceContent;

namespace {

// Short enough for the suite, long enough that a window that skips the wait between two starts shows.
constexpr int kLaunchDelayMs = 600;
// Every QTRY wait, gate wait and dialog wait is bounded by the suite's hang limit, so a stuck
// thread fails the test instead of hanging the run.
constexpr int kWaitMs = TestLimits::kHungMs;

// Created in initTestCase, cleared in init before each launcher is built, and deleted in
// cleanupTestCase, so each test reads only the log lines of its own run.
LogCapture* g_log = nullptr;

// Looks a widget up by object name at call time, so a window rebuilt after launcher.reset is found
// afresh; a missing name prints a warning naming it and returns null.
template<typename T>
T* child(QWidget* window, const char* name)
{
    T* found = window->findChild<T*>(QLatin1String(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

// The style-sheet fragment for one resource image; because it ends in ".png)", imageOf("play")
// does not match inside "play_disabled.png", so contains() checks tell the families apart.
QString imageOf(const QString& family)
{
    return QStringLiteral("url(:/images/%1.png)").arg(family);
}

// Holds the network thread from its construction until released, so the test can connect to a patcher
// before its run starts.
class NetworkGate
{
public:
    // Queues a lambda onto the server-list worker's thread that releases `held` and then blocks on
    // `open`; once tryAcquire succeeds, that thread is parked, and anything queued to it later (a
    // patch request from press(), a queued checkManifest) waits until the gate is destroyed.
    NetworkGate()
    {
        // Local copies of the shared pointers are captured, so the blocked lambda keeps both
        // semaphores alive even if the gate object is gone by the time it returns.
        QSharedPointer<QSemaphore> held = this->held;
        QSharedPointer<QSemaphore> open = this->open;
        QMetaObject::invokeMethod(
            LauncherGlobals::SERVER_LIST_WORKER.data(),
            [held, open] {
                held->release();
                open->acquire();
            },
            Qt::QueuedConnection);
        // If the worker does not run the lambda within kWaitMs, only a warning is printed and the
        // test goes on with the thread free.
        if (!held->tryAcquire(1, kWaitMs))
            qWarning("the network thread was not held");
    }
    // Releasing `open` lets the worker thread go on with everything queued behind the gate, in
    // queue order; tests make their patcher connections inside the gate's scope so they are in
    // place before this runs.
    ~NetworkGate() { open->release(); }

private:
    QSharedPointer<QSemaphore> held = QSharedPointer<QSemaphore>::create();
    QSharedPointer<QSemaphore> open = QSharedPointer<QSemaphore>::create();
};

// Runs `act` on the next modal dialog, inside the dialog's own loop; `act` closes it.
QSharedPointer<bool> onNextDialog(const std::function<void(QDialog*)>& act)
{
    // The timer is parented to qApp, not to a local, so it outlives the calling scope and keeps
    // firing inside the nested event loop that QDialog::exec() starts.
    auto seen = QSharedPointer<bool>::create(false);
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, seen, act] {
        // Modal widgets that are not QDialogs, or a dialog not yet shown, are skipped until the
        // next 10 ms tick.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped and deleted on the first visible dialog, so `act` runs once per call; `seen` is
        // set before `act`, and the caller reads it after exec() has returned.
        timer->stop();
        timer->deleteLater();
        *seen = true;
        act(dialog);
    });
    timer->start(10);
    return seen;
}

// What the next modal dialog shows, itself and the open list of its texture-quality box; then it is
// cancelled.
struct DialogLook
{
    QSharedPointer<bool> seen;
    QImage dialog;
    QImage list;
};

// Grabs the dialog, then opens its quality box's list and grabs the popup's own top-level window
// (the list view lives outside the dialog), hides it and rejects the dialog, so no choice is
// stored.
QSharedPointer<DialogLook> lookAtNextDialog()
{
    auto look = QSharedPointer<DialogLook>::create();
    look->seen = onNextDialog([look](QDialog* dialog) {
        look->dialog = WindowTest::grabImage(dialog);
        if (auto* box = dialog->findChild<QComboBox*>(QStringLiteral("qualityBox"))) {
            box->showPopup();
            look->list = WindowTest::grabImage(box->view()->window());
            box->hidePopup();
        }
        dialog->reject();
    });
    return look;
}

// The ids the next settings dialog shows selected, in box order; then `change` picks new ones by id (an empty
// id leaves its box) and OK is pressed.
QSharedPointer<QStringList> chooseInNextSettings(const QStringList& change = {})
{
    auto shown = QSharedPointer<QStringList>::create();
    onNextDialog([shown, change](QDialog* dialog) {
        const QStringList boxes{"qualityBox", "languageBox", "graphicsBox"};
        for (int i = 0; i < boxes.size(); ++i) {
            auto* box = dialog->findChild<QComboBox*>(boxes.at(i));
            if (!box)
                return dialog->reject();
            shown->append(box->currentData().toString());
            if (i < change.size() && !change.at(i).isEmpty())
                box->setCurrentIndex(box->findData(change.at(i)));
        }
        dialog->accept();
    });
    return shown;
}

// Opens the item's context menu and chooses "Edit Server Settings" the way the keyboard does.
bool editServerSettings(ServerWidget* item)
{
    // A synthetic mouse context-menu event at (10,10) inside the item, with the matching global
    // position; the item is expected to build its menu as a QMenu child, which findChild then
    // returns.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(10, 10), item->mapToGlobal(QPoint(10, 10)));
    QCoreApplication::sendEvent(item, &click);
    QMenu* menu = item->findChild<QMenu*>();
    // Returns false instead of triggering anything when the first action is not the expected one,
    // so a reordered menu fails the caller's QVERIFY rather than running another action.
    if (!menu || menu->actions().isEmpty() ||
        menu->actions().first()->text() != QLatin1String("Edit Server Settings"))
        return false;
    // The action is made active and Return is typed on the menu, which triggers the active action
    // as the keyboard would.
    menu->setActiveAction(menu->actions().first());
    QTest::keyClick(menu, Qt::Key_Return);
    return true;
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

public slots:
    // A slot so QDesktopServices::setUrlHandler can call it by name for "file" URLs; every URL it
    // receives is kept in openedUrls.
    void recordOpenedUrl(const QUrl& url) { openedUrls << url; }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void firstState();
    void drawnWhereTheFormPutsThem();
    void walkFillsTheHiddenWindow();
    void mainButtonFamilies_data();
    void mainButtonFamilies();
    void rowActivatedBeforeItsCheck();
    void checkResultWithoutRow();
    void population_data();
    void population();
    void leaveAndSignInAgain();
    void keysWhereTheFirstShowingPutsThem();
    void goToMenuZeroQuits();
    void failedFetch_data();
    void failedFetch();
    void timedUpdateChecks();
    void contextMenuOpensTheRootFolder();
    void settingsButton();
    void settingsDialogLooksTheSameFromAnItem();
    void settingsButtonAfterAnItemsChoice();
    void dialogButtonsDrawnInTheirFonts();

    void patchProgress();
    void focusWhilePatchingAndPlaying();
    void fileCountOfTheRun_data();
    void fileCountOfTheRun();
    void fileLabel_data();
    void fileLabel();
    void progressBar_data();
    void progressBar();
    void nothingQueuedGoesStraightToTheLaunch();
    void failedPatch_data();
    void failedPatch();

    void twoAccountsStartOnceEach();
    void firstTokenFails();
    void tokenErrorReasonShownAsItCame_data();
    void tokenErrorReasonShownAsItCame();
    void namesFromTheServiceShownAsTheyCame_data();
    void namesFromTheServiceShownAsTheyCame();
    void launchContract_data();
    void launchContract();
    void noGameProgram();
    void missingExecutable();
    void leavingDuringTheSequence();
    void anotherServerDuringTheSequence();
    void signIns();

private:
    // Serves the servers, starts the launcher's objects and waits until every server's first check result
    // has reached the window.
    void start(const QList<QJsonObject>& servers, int checked = -1);
    // Queued onto the login worker's thread, then waits until loginAnswers has grown by one; a
    // refused sign-in also answers, so the wait ends for a wrong password too.
    void signIn(const QString& user, const QString& password = QStringLiteral("pw"));
    // Checks exactly these accounts in the picker.
    void check(const QStringList& accounts);
    // Clicks the main button with the mouse after checking it is enabled.
    void press();
    // dynamic_cast gives null for a row with no widget or a widget of another type.
    ServerWidget* item(int row);
    // Counts rows whose ServerWidget exists and is enabled; start() waits on this count.
    int enabledItems();

    QPushButton* mainBtn() { return child<QPushButton>(window(), "mainBtn"); }
    QListWidget* list() { return child<QListWidget>(window(), "listWidget"); }
    QLabel* label(const char* name) { return child<QLabel>(window(), name); }
    QCheckList* picker() { return window()->findChild<QCheckList*>(); }
    MainWindow* window() { return launcher->window(); }

    // Rebuilt in init and destroyed in cleanup; the window and the LauncherGlobals workers used by
    // every helper belong to the current instance.
    QScopedPointer<LauncherUnderTest> launcher;
    // Answers of the workers, counted after the window has handled them.
    int loginAnswers = 0;
    int tokenAnswers = 0;
    // Both patchDone and patchError add to this one count, so a wait on patchEnds ends with either
    // outcome.
    int patchEnds = 0;
    // Filled by recordOpenedUrl while contextMenuOpensTheRootFolder has the "file" handler
    // installed.
    QList<QUrl> openedUrls;
};

// Runs once before all tests; the font must be registered before the first window is built, so the
// first test already draws with it.
void TestMainWindow::initTestCase()
{
    // The launcher's own font, registered before any window as the entry point does, so the windows are
    // drawn with it.
    QVERIFY(QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/ImpressBT.ttf")) >= 0);
    g_log = new LogCapture;
    // Registered by name so these types can travel over queued connections between the worker
    // threads and the window.
    qRegisterMetaType<QVector<QPixmap*>>("QVector<QPixmap*>");
    qRegisterMetaType<GameServerInfo>("GameServerInfo");
    // The product's values; the suite shortens the wait between game starts.
    QCOMPARE(MainWindow::launchDelayMs(), 3000);
    QCOMPARE(MainWindow::updateIntervalMs(), 300000);
    // Set once for the whole suite, after the default is checked; every start sequence in the
    // tests waits kLaunchDelayMs between game starts.
    MainWindow::setLaunchDelayMs(kLaunchDelayMs);
}

// The service's routes and recorded requests are reset and the default accounts served before the
// launcher is built, so the new launcher's first requests meet this test's service state only.
void TestMainWindow::init()
{
    PatchTestUtil::resetRootFolder();
    // Removes the record of game starts left by an earlier test, read through recordedStarts().
    QFile::remove(recordPath());
    service().clearRoutes();
    service().clearRequests();
    serveAccounts();
    g_log->clear();
    // Reset before the launcher is built, since the connections below count from zero.
    loginAnswers = tokenAnswers = patchEnds = 0;
    launcher.reset(new LauncherUnderTest);
    // Connected after the window's own connections, so each runs once the window has handled the answer.
    connect(LauncherGlobals::LOGIN_WORKER.data(), &LoginWorker::loginResponse, window(),
            [this] { ++loginAnswers; });
    connect(LauncherGlobals::LOGIN_WORKER.data(), &LoginWorker::tokenResponse, window(),
            [this] { ++tokenAnswers; });
    connect(LauncherGlobals::SERVER_LIST_WORKER.data(), &ServerListWorker::patchDone, window(),
            [this] { ++patchEnds; });
    connect(LauncherGlobals::SERVER_LIST_WORKER.data(), &ServerListWorker::patchError, window(),
            [this] { ++patchEnds; });
}

void TestMainWindow::cleanup()
{
    // Destroying the launcher first lets its network threads finish before the thread count is
    // checked.
    launcher.reset();
    // Cleared so a backend value set during one test does not reach the next.
    qunsetenv("BMA_GRAPHICS_BACKEND");
    // No network manager, a patcher's included, outlives the launcher's objects with its HTTP thread.
    QTRY_COMPARE(NetworkFixture::managerThreads(), 0);
}

void TestMainWindow::cleanupTestCase()
{
    delete g_log;
    g_log = nullptr;
}

// Serves the list, emits the window's own fetch request, then waits in two steps: the row count
// must equal the servers given, then the enabled items must equal `checked` (all servers when it
// is negative). Example: start({server("plumtart")}, 0) waits for one row and no enabled item,
// which fits a server whose manifest is not served.
void TestMainWindow::start(const QList<QJsonObject>& servers, int checked)
{
    serveList(servers);
    // Emitted from the test as if the window had asked, so the fetch follows the same signal path
    // as the window's own request.
    emit window()->requestFetchServers();
    const int expected = checked < 0 ? servers.size() : checked;
    QTRY_COMPARE_WITH_TIMEOUT(list()->count(), servers.size(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(enabledItems(), expected, kWaitMs);
}

ServerWidget* TestMainWindow::item(int row)
{
    return dynamic_cast<ServerWidget*>(list()->itemWidget(list()->item(row)));
}

int TestMainWindow::enabledItems()
{
    int enabled = 0;
    for (int row = 0; row < list()->count(); ++row)
        enabled += item(row) && item(row)->isEnabled() ? 1 : 0;
    return enabled;
}

void TestMainWindow::signIn(const QString& user, const QString& password)
{
    const int before = loginAnswers;
    QMetaObject::invokeMethod(
        LauncherGlobals::LOGIN_WORKER.data(),
        [user, password] { LauncherGlobals::LOGIN_WORKER->requestLogin(user, password); },
        Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(loginAnswers, before + 1, kWaitMs);
}

void TestMainWindow::check(const QStringList& accounts)
{
    QStandardItemModel* model = picker()->itemModel;
    for (int row = 0; row < model->rowCount(); ++row) {
        const bool checked = accounts.contains(model->item(row)->text());
        model->item(row)->setData(checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    }
}

void TestMainWindow::press()
{
    QVERIFY(mainBtn()->isEnabled());
    QTest::mouseClick(mainBtn(), Qt::LeftButton);
}

// ---- layout, server list and details

void TestMainWindow::firstState()
{
    MainWindow* w = window();
    QCOMPARE(w->windowTitle(), QStringLiteral("Brindlemoor | 2.4.2"));
    QCOMPARE(w->minimumSize(), QSize(1270, 635));
    QCOMPARE(w->maximumSize(), QSize(1270, 635));
    QCOMPARE(w->size(), QSize(1270, 635));
    QVERIFY(!w->isVisible());

    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: "));
    QCOMPARE(label("dateLabel")->text(), QStringLiteral("Date:  September 2001"));
    QCOMPARE(label("statusLabel")->text(), QStringLiteral("Online"));
    QVERIFY(label("statusLabel")->styleSheet().contains(imageOf(QStringLiteral("server_online"))));
    QCOMPARE(label("popLabel")->text(), QStringLiteral("Wumbles Online: 4"));
    QCOMPARE(label("welcomeLabel")->text(), QStringLiteral("Welcome,"));

    QVERIFY(!mainBtn()->isEnabled());
    QVERIFY(mainBtn()->styleSheet().contains(QStringLiteral("QPushButton::disabled {\n\tbackground-image: ") +
                                             imageOf(QStringLiteral("play_disabled"))));
    // isVisibleTo(w) is used because the window itself is hidden, so isVisible() would be false
    // for every child.
    for (const char* hidden : {"progressBar", "fileLabel", "fileCountLabel"})
        QVERIFY2(!window()->findChild<QWidget*>(QLatin1String(hidden))->isVisibleTo(w), hidden);

    // The picker lies above the form, at window coordinates.
    QCheckList* accounts = picker();
    QVERIFY(accounts);
    QCOMPARE(accounts->parentWidget(), w);
    // The rectangle is in window coordinates because the picker's parent is the window itself, as
    // the previous line checks.
    QCOMPARE(accounts->geometry(), QRect(970, 34, 130, 24));
    QCOMPARE(accounts->font().family(), QStringLiteral("ImpressBT"));
    QCOMPARE(accounts->font().pointSize(), 12);
    QCOMPARE(accounts->count(), 0);

    // Under the right-to-left direction the list's scroll bar stands at its left edge.
    QVERIFY(list()->isRightToLeft());
    QCOMPARE(list()->geometry(), QRect(0, 10, 141, 611));
    QVERIFY(child<QProgressBar>(w, "progressBar")->invertedAppearance());
}

// With no manifest served, start waits for zero enabled items, so the window is drawn with the
// disabled item and the disabled main button.
void TestMainWindow::drawnWhereTheFormPutsThem()
{
    start({server(QStringLiteral("plumtart"))}, 0);
    // The walk has announced the server; its item stays disabled while its manifest is missing.
    QVERIFY(WindowTest::showExposed(window()));
    // Lets pending paint events run before the window is grabbed.
    QCoreApplication::processEvents();
    const QImage shot = WindowTest::grabImage(window());
    QCOMPARE(shot.size(), QSize(1270, 635));

    const QImage background(QStringLiteral(":/images/bgv3.png"));
    QVERIFY(!background.isNull());
    // The expected pixels of a part are its image composed over the background at the rectangle's
    // top-left, then cut to the rectangle, since the buttons are drawn over the background image.
    auto expected = [&](const QString& image, const QRect& rect) {
        const QImage drawn = WindowTest::drawnOver(background, QPixmap(image), rect.topLeft());
        return drawn.copy(rect);
    };
    const struct
    {
        const char* what;
        QString image;
        QRect rect;
    } parts[] = {
        {"background at the centre", QString(), QRect(500, 100, 200, 150)},
        {"main button", QStringLiteral(":/images/play_disabled.png"), QRect(880, 540, 218, 81)},
        {"exit button", QStringLiteral(":/images/exit.png"), QRect(1180, 10, 70, 60)},
        {"settings button", QStringLiteral(":/images/settings.png"), QRect(1110, 12, 69, 59)},
        {"mail button", QStringLiteral(":/images/mail_closed.png"), QRect(1040, 173, 231, 241)},
    };
    for (const auto& part : parts) {
        const QImage want =
            part.image.isEmpty() ? background.copy(part.rect) : expected(part.image, part.rect);
        const QString difference = WindowTest::imageDifference(shot.copy(part.rect), want);
        QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(part.what, difference)));
    }

    // The server's disabled icon stands in the list, right of the scroll bar at its left edge, at its full
    // height (the list's width clips it).
    const QRgb disabled = iconColours().at(3).rgb();
    QRect block;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < 300; ++x)
            if (shot.pixel(x, y) == disabled)
                block |= QRect(x, y, 1, 1);
    const QString where = QStringLiteral("icon drawn at %1,%2 %3x%4")
                              .arg(block.x())
                              .arg(block.y())
                              .arg(block.width())
                              .arg(block.height());
    // The rectangle starts at x 18, right of the scroll bar, and ends at the list's right edge at
    // 141, within its 611-pixel height from y 10.
    QVERIFY2(QRect(18, 10, 141 - 18, 611).contains(block), qPrintable(where));
    // 96 matches the height of the items' size hint checked in walkFillsTheHiddenWindow.
    QVERIFY2(block.height() == 96 && block.width() > 90, qPrintable(where));
    // The scroll bar's yellow handle fills the bar at the list's left edge; at its right edge the transparent
    // list shows the background.
    QCOMPARE(QColor(shot.pixel(9, 300)), QColor(255, 255, 0));
    QCOMPARE(QColor(shot.pixel(132, 300)), QColor(background.pixel(132, 300)));
}

// Three servers with populations 12, 7 and 0 and dates of three shapes; a full date shows as month
// and year, a year-and-month date is also read, and the unparsable one leaves "Date: " empty.
void TestMainWindow::walkFillsTheHiddenWindow()
{
    const QStringList keys{QStringLiteral("plumtart"), QStringLiteral("wumbletransfer"),
                           QStringLiteral("fizzwick")};
    for (const QString& key : keys)
        serveManifest(key, gameFiles(key));
    // Created before start() so it records the pop request sent by the first check result.
    QSignalSpy pops(window(), &MainWindow::requestPop);
    start({server(keys.at(0), 12, QStringLiteral("2021-03-05")),
           server(keys.at(1), 7, QStringLiteral("2019-11")), server(keys.at(2), 0, QStringLiteral("soon"))});

    QVERIFY(!window()->isVisible());
    for (int row = 0; row < keys.size(); ++row) {
        QCOMPARE(item(row)->index, row);
        QCOMPARE(item(row)->name, keys.at(row));
        QVERIFY(item(row)->checked);
        QVERIFY(item(row)->supported);
        // Every item has the same fixed size hint.
        QCOMPARE(list()->item(row)->sizeHint(), QSize(104, 96));
    }
    // The first check result selected server 0 while the window was hidden.
    QCOMPARE(pops.first().first().toString(), keys.at(0));
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: Plum Tart"));
    QCOMPARE(label("dateLabel")->text(),
             QStringLiteral("Date: ") + QDate(2021, 3, 1).toString(QStringLiteral("MMMM yyyy")));
    QCOMPARE(label("popLabel")->text(), QStringLiteral("Wumbles Online: 12"));
    QCOMPARE(list()->currentRow(), 0);
    QCOMPARE(mainBtn()->isEnabled(), true);

    // A click on an item selects its own record.
    QVERIFY(WindowTest::showExposed(window()));
    // Created after the walk, so only the update checks sent by the clicks below are counted.
    QSignalSpy checks(window(), &MainWindow::checkForUpdates);
    pops.clear();
    // A click on item 2 must send exactly one pop request with that server's key and one update
    // check with its row, 2.
    QTest::mouseClick(item(2), Qt::LeftButton);
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: Fizzwick"));
    QCOMPARE(label("dateLabel")->text(), QStringLiteral("Date: "));
    QCOMPARE(label("popLabel")->text(), QStringLiteral("Wumbles Online: 0"));
    QCOMPARE(list()->currentRow(), 2);
    QCOMPARE(pops.size(), 1);
    QCOMPARE(pops.first().first().toString(), keys.at(2));
    QCOMPARE(checks.size(), 1);
    QCOMPARE(checks.first().first().toInt(), 2);

    QTest::mouseClick(item(1), Qt::LeftButton);
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: Wumble Transfer"));
    QCOMPARE(label("popLabel")->text(), QStringLiteral("Wumbles Online: 7"));
    QCOMPARE(checks.last().first().toInt(), 1);
}

// Each row maps a manifest and install state to the main button's image family and to the item's
// installed, supported and updateAvailable flags.
void TestMainWindow::mainButtonFamilies_data()
{
    QTest::addColumn<bool>("gameInManifest");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("updateQueued");
    QTest::addColumn<bool>("updateAvailable");
    QTest::addColumn<QString>("family");

    QTest::newRow("not supported") << false << false << false << false << "not_supported";
    QTest::newRow("installed, update") << true << true << true << true << "update";
    QTest::newRow("installed") << true << true << false << false << "play";
    // Nothing is installed, so every game file is missing, and the item reports an update as
    // available while the button offers the download.
    QTest::newRow("supported, not installed") << true << false << false << true << "download_now";
}

void TestMainWindow::mainButtonFamilies()
{
    QFETCH(bool, gameInManifest);
    QFETCH(bool, installed);
    QFETCH(bool, updateQueued);
    QFETCH(bool, updateAvailable);
    QFETCH(QString, family);

    // Example trace for "installed, update": the game files are installed, then one extra file is
    // added to the served manifest only, so one file is missing and the family is "update".
    const QString key = QStringLiteral("plumtart");
    GameFiles files = gameFiles(key);
    if (installed)
        install(key, files);
    if (updateQueued)
        files.append(file(QStringLiteral("data/new.pak"), "new content"));
    // The manifest is replaced by a lone data file, leaving nothing the window counts as
    // supported.
    if (!gameInManifest)
        files = {file(QStringLiteral("data/readme.txt"), "only data")};
    serveManifest(key, files);
    start({server(key)});

    QCOMPARE(item(0)->installed, installed);
    QCOMPARE(item(0)->supported, gameInManifest);
    QCOMPARE(item(0)->updateAvailable, updateAvailable);
    // The button is enabled for every family, including "not_supported".
    QVERIFY(mainBtn()->isEnabled());
    const QString sheet = mainBtn()->styleSheet();
    QVERIFY2(sheet.contains(imageOf(family)), qPrintable(sheet));
    // A family of four images also names its disabled image; "not_supported" is a single image.
    QCOMPARE(sheet.contains(imageOf(family + QStringLiteral("_disabled"))),
             family != QLatin1String("not_supported"));
}

// Activates a row whose server never got a check result, through the list's own signal rather than
// a click.
void TestMainWindow::rowActivatedBeforeItsCheck()
{
    // The manifest is missing: the walk announces the server but sends no check result.
    start({server(QStringLiteral("plumtart"))}, 0);
    QVERIFY(!item(0)->isEnabled());
    QVERIFY(!mainBtn()->isEnabled());
    QSignalSpy checks(window(), &MainWindow::checkForUpdates);
    QSignalSpy pops(window(), &MainWindow::requestPop);

    // itemActivated is emitted directly, as the list would on a double click or Return.
    emit list()->itemActivated(list()->item(0));

    QVERIFY(mainBtn()->isEnabled());
    QVERIFY(mainBtn()->styleSheet().contains(imageOf(QStringLiteral("not_supported"))));
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: Plum Tart"));
    QCOMPARE(pops.size(), 1);
    QCOMPARE(checks.size(), 1);
    QCOMPARE(checks.first().first().toInt(), 0);
}

// A check result for a row that does not exist must only be logged: with one row listed, row 5
// leaves the item, the details and the pop requests as they were.
void TestMainWindow::checkResultWithoutRow()
{
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    QSignalSpy pops(window(), &MainWindow::requestPop);
    const QString details = label("nameLabel")->text();
    const bool update = item(0)->updateAvailable;
    // Cleared so the comparison below sees only the line written for row 5.
    g_log->clear();

    window()->enableServer(5, true, true);

    QCOMPARE(g_log->lines(), QStringList{QStringLiteral("enable server: 5 true")});
    QCOMPARE(list()->count(), 1);
    QCOMPARE(item(0)->updateAvailable, update);
    QCOMPARE(label("nameLabel")->text(), details);
    QCOMPARE(pops.size(), 0);

    // A result for the selected server runs the selection again.
    window()->enableServer(0, true, false);
    QCOMPARE(pops.size(), 1);
    QCOMPARE(pops.first().first().toString(), key);
    QVERIFY(!item(0)->updateAvailable);
}

// Two answers with a population and two without one: a body lacking the "population" field and a
// 500 both show the server Offline with 0 online.
void TestMainWindow::population_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("population");

    QTest::newRow("twelve") << QByteArray(R"({"population": 12})") << 200 << "Online"
                            << "Wumbles Online: 12";
    QTest::newRow("nobody") << QByteArray(R"({"population": 0})") << 200 << "Online"
                            << "Wumbles Online: 0";
    QTest::newRow("no population: -1") << QByteArray(R"({"players": 3})") << 200 << "Offline"
                                       << "Wumbles Online: 0";
    QTest::newRow("failed request: -1") << QByteArray("{}") << 500 << "Offline"
                                        << "Wumbles Online: 0";
}

void TestMainWindow::population()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QString, state);
    QFETCH(QString, population);

    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    servePopulation(key, answer, status);
    // The list marks the server DOWN with 33 online, so before the poll the labels show the list's
    // own status and count.
    QJsonObject down = server(key, 33);
    down.insert(QStringLiteral("status"), QStringLiteral("DOWN"));
    start({down});
    QCOMPARE(label("statusLabel")->text(), QStringLiteral("Offline"));
    QCOMPARE(label("popLabel")->text(), QStringLiteral("Wumbles Online: 33"));

    // The worker polls every ten seconds; ask it for its next poll now.
    QMetaObject::invokeMethod(LauncherGlobals::POP_WORKER.data(), "fetch", Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(label("popLabel")->text(), population, kWaitMs);
    QCOMPARE(label("statusLabel")->text(), state);
    QVERIFY(label("statusLabel")
                ->styleSheet()
                .contains(imageOf(state == QLatin1String("Online") ? QStringLiteral("server_online")
                                                                   : QStringLiteral("server_offline"))));
    QCOMPARE(label("popLabel")->text(), population);

    // An answer for a server that is not selected is dropped.
    window()->updatePop(QStringLiteral("wumbletransfer"), 99);
    QCOMPARE(label("popLabel")->text(), population);
    QCOMPARE(label("statusLabel")->text(), state);
}

// Leaving through the exit button clears the selection; signing in again highlights row 0 while
// the selected index stays 1, so the next press patches server 1.
void TestMainWindow::leaveAndSignInAgain()
{
    const QStringList keys{QStringLiteral("plumtart"), QStringLiteral("hailpuff")};
    for (const QString& key : keys)
        serveManifest(key, gameFiles(key));
    start({server(keys.at(0)), server(keys.at(1))});
    // goToMenu(1) is what shows the window after a sign-in in these tests.
    window()->goToMenu(1);
    QVERIFY(window()->isVisible());
    QTest::mouseClick(item(1), Qt::LeftButton);
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: Hailpuff"));

    QSignalSpy openLogin(window(), &MainWindow::openLoginDialog);
    QTest::mouseClick(child<QPushButton>(window(), "exitBtn"), Qt::LeftButton);
    QCOMPARE(openLogin.size(), 1);
    QVERIFY(!window()->isVisible());
    QVERIFY(list()->selectedItems().isEmpty());

    QSignalSpy pops(window(), &MainWindow::requestPop);
    window()->goToMenu(1);
    QVERIFY(window()->isVisible());
    QCOMPARE(list()->currentRow(), 0);
    QVERIFY(list()->item(0)->isSelected());
    // Only highlighted: the details, the pop request and the selected index stay with server 1.
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: Hailpuff"));
    QCOMPARE(pops.size(), 0);
    QSignalSpy patches(window(), &MainWindow::requestGameserver);
    press();
    QCOMPARE(patches.size(), 1);
    QCOMPARE(patches.first().first().toInt(), 1);
    // Waits for the patch to end so no run is still going when cleanup destroys the launcher.
    QTRY_COMPARE_WITH_TIMEOUT(patchEnds, 1, kWaitMs);
}

// Each time a sign-in shows the window, the keys are where its first showing put them: a Space typed at once
// presses the main button, never the exit button that hid the window.
void TestMainWindow::keysWhereTheFirstShowingPutsThem()
{
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    // The window system activates the window it maps.
    const auto signedIn = [this] {
        window()->goToMenu(1);
        QApplication::setActiveWindow(window());
        return QTest::qWaitFor([this] { return window()->isActiveWindow(); }, kWaitMs);
    };
    QVERIFY(signedIn());
    QWidget* first = QApplication::focusWidget();
    QCOMPARE(first, mainBtn());

    QSignalSpy openLogin(window(), &MainWindow::openLoginDialog);
    QSignalSpy patches(window(), &MainWindow::requestGameserver);
    // Two rounds of exit and sign-in; after each, the focus must be back on the widget the first
    // showing focused.
    for (int round = 1; round <= 2; ++round) {
        QTest::mouseClick(child<QPushButton>(window(), "exitBtn"), Qt::LeftButton);
        QCOMPARE(openLogin.size(), round);
        QVERIFY(!window()->isVisible());
        QVERIFY(signedIn());
        QCOMPARE(QApplication::focusWidget(), first);
    }
    // Typed on the window handle so it reaches the focus widget; one patch request and no extra
    // login dialog show that the Space pressed the main button.
    QTest::keyClick(window()->windowHandle(), Qt::Key_Space);
    QCOMPARE(patches.size(), 1);
    QCOMPARE(openLogin.size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(patchEnds, 1, kWaitMs);
}

void TestMainWindow::goToMenuZeroQuits()
{
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    // Queued with a zero timer so goToMenu(0) runs inside the exec() below; exec() returns 0 only
    // if something quits the loop with 0.
    QTimer::singleShot(0, window(), [this] { window()->goToMenu(0); });
    // Ends the loop with another code when nothing quits.
    QTimer guard;
    guard.setSingleShot(true);
    // After kWaitMs the loop ends with 7, so a window that does not quit fails the comparison
    // instead of hanging.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(kWaitMs);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!window()->isVisible());

    // With an empty list the window shows the form's texts and a disabled main button.
    launcher.reset();
    launcher.reset(new LauncherUnderTest);
    window()->goToMenu(1);
    QVERIFY(window()->isVisible());
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: "));
    QVERIFY(!mainBtn()->isEnabled());
}

// A 200 whose body is not JSON and a 503 each bring up an error box whose title starts with a
// different text.
void TestMainWindow::failedFetch_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("title");

    QTest::newRow("not JSON") << 200 << QByteArray("<html>busy</html>") << "Network Error : Bad server list";
    QTest::newRow("service error") << 503 << QByteArray("[]") << "Network Error : Error transferring";
}

void TestMainWindow::failedFetch()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, title);

    // Replaces the games route with the row's status and body before the fetch is sent.
    service().route("GET", "/api/v2/launcher/games", Route::json(body, status));
    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"), kWaitMs);
    emit window()->requestFetchServers();
    QTRY_VERIFY_WITH_TIMEOUT(answer->seen, kWaitMs);
    QVERIFY(answer->pressed);
    QCOMPARE(answer->className, QStringLiteral("QMessageBox"));
    // Only the start of the title is compared, so any text after it does not matter.
    QVERIFY2(answer->title.startsWith(title), qPrintable(answer->title));
    QCOMPARE(answer->text,
             QStringLiteral("Could not fetch gameserver information. Please check your internet "
                            "connection, and restart your launcher."));
    QCOMPARE(answer->buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(list()->count(), 0);
    QVERIFY(!mainBtn()->isEnabled());
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: "));
}

// Ticks send nothing while no server is listed, send server 0 while one is listed and nobody is
// signed in, and send nothing while a patch is pending.
void TestMainWindow::timedUpdateChecks()
{
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    // Nothing to ask for while no server is listed.
    launcher.reset();
    // Set just before the launcher is built and restored right after, so only this launcher runs
    // with 150 ms ticks and later tests get the default.
    MainWindow::setUpdateIntervalMs(150);
    launcher.reset(new LauncherUnderTest);
    MainWindow::setUpdateIntervalMs(MainWindow::DefaultUpdateIntervalMs);
    QSignalSpy checks(window(), &MainWindow::checkForUpdates);
    // At 150 ms, 400 ms spans at least two ticks, none of which may send a check.
    QTest::qWait(400);
    QCOMPARE(checks.size(), 0);

    // With a server listed and nobody signed in, every tick asks for server 0.
    start({server(key)});
    QTRY_VERIFY_WITH_TIMEOUT(checks.size() >= 2, kWaitMs);
    for (const QList<QVariant>& check : qAsConst(checks))
        QCOMPARE(check.first().toInt(), 0);

    // None while a patch runs.
    {
        // The gate parks the worker, so the patch started by press() stays pending for the whole
        // 400 ms wait.
        NetworkGate gate;
        press();
        checks.clear();
        QTest::qWait(400);
        QCOMPARE(checks.size(), 0);
    }
}

void TestMainWindow::contextMenuOpensTheRootFolder()
{
    // File URLs are routed to recordOpenedUrl, so triggering the action records the URL instead of
    // opening a file manager; the handler is removed at the end.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "recordOpenedUrl");
    openedUrls.clear();
    QVERIFY(WindowTest::showExposed(window()));
    QWidget* background = child<QWidget>(window(), "widget");
    // A mouse context-menu event on the background widget at (600,200) in its own coordinates,
    // with the matching global position.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(600, 200),
                            background->mapToGlobal(QPoint(600, 200)));
    QCoreApplication::sendEvent(background, &click);

    QMenu* menu = window()->findChild<QMenu*>();
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(menu->actions().size(), 1);
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Open Application Folder"));
    // The QPointer turns null once the menu is deleted, which the QTRY waits for before the URL is
    // checked.
    QPointer<QMenu> guard(menu);
    menu->actions().first()->trigger();
    menu->close();
    QTRY_VERIFY(!guard);
    QCOMPARE(openedUrls, QList<QUrl>{QUrl::fromLocalFile(StorageUtil::getRootFolder())});
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// The settings button opens nothing while no server is listed; with servers it opens the selected
// server's dialog, even while a patch is pending.
void TestMainWindow::settingsButton()
{
    QPushButton* settings = child<QPushButton>(window(), "settingsBtn");
    // No server yet: nothing opens.
    auto none = WindowTest::answerNextModal(QStringLiteral("Cancel"), 300);
    QTest::mouseClick(settings, Qt::LeftButton);
    QTest::qWait(500);
    QVERIFY(!none->seen);

    const QStringList keys{QStringLiteral("plumtart"), QStringLiteral("fizzwick")};
    for (const QString& key : keys)
        serveManifest(key, gameFiles(key));
    start({server(keys.at(0)), server(keys.at(1))});
    QTest::mouseClick(item(1), Qt::LeftButton);
    // Also while a patch runs.
    NetworkGate gate;
    press();
    QVERIFY(settings->isEnabled());
    auto answer = WindowTest::answerNextModal(QStringLiteral("Cancel"), kWaitMs);
    QTest::mouseClick(settings, Qt::LeftButton);
    QVERIFY(answer->seen);
    QCOMPARE(answer->className, QStringLiteral("SettingsDialog"));
    QCOMPARE(answer->title, QStringLiteral("Fizzwick Settings"));
    // The dialog is no longer a child of the window once it has been answered.
    QVERIFY(window()->findChildren<QDialog*>().isEmpty());
}

// The dialog opened from a server's own menu is a child of the item, inside the list: none of their style
// sheets may change how its buttons, boxes and lists are drawn.
void TestMainWindow::settingsDialogLooksTheSameFromAnItem()
{
    const QString key = QStringLiteral("fizzwick");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    QVERIFY(WindowTest::showExposed(window()));

    auto fromButton = lookAtNextDialog();
    QTest::mouseClick(child<QPushButton>(window(), "settingsBtn"), Qt::LeftButton);
    // The button's dialog runs its loop inside the click, so `seen` is already set when mouseClick
    // returns; the item's dialog comes through its menu, so it is waited for.
    QVERIFY(*fromButton->seen);

    auto fromItem = lookAtNextDialog();
    QVERIFY(editServerSettings(item(0)));
    QTRY_VERIFY_WITH_TIMEOUT(*fromItem->seen, kWaitMs);

    QVERIFY(!fromButton->dialog.isNull() && !fromButton->list.isNull());
    QCOMPARE(WindowTest::imageDifference(fromItem->dialog, fromButton->dialog), QString());
    QCOMPARE(WindowTest::imageDifference(fromItem->list, fromButton->list), QString());
}

// Under the style sheets of the window, the list and the item, the settings dialog's OK and Cancel are drawn
// in its ImpressBT wherever it opens, and a message box's OK in the application's font.
void TestMainWindow::dialogButtonsDrawnInTheirFonts()
{
    const QString key = QStringLiteral("fizzwick");
    const GameFiles files = gameFiles(key);
    serveManifest(key, files);
    start({server(key)});
    signIn(QStringLiteral("alice"));
    QVERIFY(WindowTest::showExposed(window()));
    // The two fonts must differ, or the font checks below could not tell them apart.
    const QString impress = QStringLiteral("ImpressBT");
    const QString plain = QFontInfo(QApplication::font()).family();
    QVERIFY(plain != impress);

    auto fromButton = WindowTest::answerNextModal(QStringLiteral("Cancel"), kWaitMs);
    QTest::mouseClick(child<QPushButton>(window(), "settingsBtn"), Qt::LeftButton);
    QVERIFY(fromButton->seen);
    auto fromItem = WindowTest::answerNextModal(QStringLiteral("Cancel"), kWaitMs);
    QVERIFY(editServerSettings(item(0)));
    QTRY_VERIFY_WITH_TIMEOUT(fromItem->seen, kWaitMs);
    for (const auto& settings : {fromButton, fromItem}) {
        QCOMPARE(settings->className, QStringLiteral("SettingsDialog"));
        QCOMPARE(settings->buttons, (QStringList{"OK", "Cancel"}));
        QCOMPARE(settings->buttonFonts, (QStringList{impress, impress}));
    }

    // A failed patch's box.
    const QString blob = "/blobs/" + files.at(1).entry.value(QStringLiteral("filehash")).toString();
    service().route("GET", blob.toLatin1(), Route::text("gone", 404));
    auto box = WindowTest::answerNextModal(QStringLiteral("OK"), kWaitMs);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(box->seen, kWaitMs);
    QCOMPARE(box->title, QStringLiteral("Network Error"));
    QCOMPARE(box->buttonFonts, QStringList{plain});
}

// A choice made through a server's own menu is what the settings button shows next, and its OK keeps it.
void TestMainWindow::settingsButtonAfterAnItemsChoice()
{
    const QString key = QStringLiteral("fizzwick");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    QVERIFY(WindowTest::showExposed(window()));
    // Reads the server's three choices from the settings file; a missing value gives an empty
    // string.
    auto stored = [&key] {
        const QJsonObject server = QJsonDocument::fromJson(Fixtures::readFile(StorageUtil::getSettingsPath()))
                                       .object()
                                       .value(QStringLiteral("servers"))
                                       .toObject()
                                       .value(key)
                                       .toObject();
        return QStringList{server.value(QStringLiteral("textureQuality")).toString(),
                           server.value(QStringLiteral("language")).toString(),
                           server.value(QStringLiteral("graphicsBackend")).toString()};
    };
    QPushButton* settingsButton = child<QPushButton>(window(), "settingsBtn");

    // Once through the button, so the window's store has read the file before the item's choice.
    auto first = chooseInNextSettings();
    QTest::mouseClick(settingsButton, Qt::LeftButton);
    QCOMPARE(*first, (QStringList{"low", "english", "metal"}));

    auto throughItem = chooseInNextSettings({"high", "japanese", ""});
    QVERIFY(editServerSettings(item(0)));
    // The item's dialog opens after its menu has closed, so its answer is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(throughItem->size(), 3, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(stored(), (QStringList{"high", "japanese", "metal"}), kWaitMs);

    // The button's dialog shows the stored choice; changing only the backend keeps the rest.
    auto again = chooseInNextSettings({"", "", "opengl"});
    QTest::mouseClick(settingsButton, Qt::LeftButton);
    QCOMPARE(*again, (QStringList{"high", "japanese", "metal"}));
    QCOMPARE(stored(), (QStringList{"high", "japanese", "opengl"}));
}

// ---- patch progress

// The main button pressed with a click takes the focus; disabled for the patch and the game starts, it leaves
// the focus on nothing, so a Space or Return typed meanwhile or afterwards presses no other button.
void TestMainWindow::focusWhilePatchingAndPlaying()
{
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    signIn(QStringLiteral("alice"));
    QVERIFY(WindowTest::showExposed(window()));
    QApplication::setActiveWindow(window());
    QTRY_VERIFY(window()->isActiveWindow());
    // A button pressed by these keys would run its dialog within the key press: one that opens is recorded
    // and closed there, so the test cannot hang and needs no wait to see that none opened.
    QStringList opened;
    // Polls every 10 ms; each modal widget found is recorded by title and closed, so `opened` must
    // stay empty.
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&opened] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            opened << modal->windowTitle();
            modal->close();
        }
    });
    watch.start(10);
    {
        // The gate holds the patch, so the disabled button and the null focus are seen while
        // patching, and the Space is typed during that time.
        NetworkGate gate;
        QTest::mouseClick(window()->windowHandle(), Qt::LeftButton, {},
                          mainBtn()->mapTo(window(), mainBtn()->rect().center()));
        QVERIFY(!mainBtn()->isEnabled());
        QCOMPARE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(window()->windowHandle(), Qt::Key_Space);
    }
    // The start sequence has gone on to a recorded game start before the Return is typed.
    QTRY_VERIFY_WITH_TIMEOUT(!recordedStarts().isEmpty(), kWaitMs);
    QTest::keyClick(window()->windowHandle(), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), nullptr);
    QCOMPARE(opened, QStringList());
}

// Three files are queued over an installed game: 1536 bytes show as 1.500 KB, an empty file as
// 0.000 KB, and a file whose manifest states 3221225472 bytes as 3221225472/1024 = 3145728.000 KB,
// so the label uses the stated size rather than the bytes served.
void TestMainWindow::patchProgress()
{
    const QString key = QStringLiteral("plumtart");
    GameFiles files = gameFiles(key);
    install(key, files);
    files.append(file(QStringLiteral("data/a.pak"), QByteArray(1536, 'a')));
    files.append(file(QStringLiteral("data/b.pak"), QByteArray(), 1));
    files.append(file(QStringLiteral("data/c.pak"), "stated as 3 GiB", 1, Q_INT64_C(3221225472)));
    serveManifest(key, files);
    start({server(key)});
    QVERIFY(WindowTest::showExposed(window()));

    QStringList counts;
    QStringList names;
    // Taken before the run so the same patcher can be disconnected from and signalled after it.
    Patcher* patcher = LauncherGlobals::SERVER_LIST_WORKER->getPatcher(0);
    QMetaObject::Connection recorder;
    {
        NetworkGate gate;
        press();
        // The patching view: only the progress shows, and nothing but the settings button can be used.
        QVERIFY(!mainBtn()->isVisible());
        QVERIFY(child<QProgressBar>(window(), "progressBar")->isVisible());
        QCOMPARE(child<QProgressBar>(window(), "progressBar")->value(), 0);
        QVERIFY(label("fileLabel")->isVisible());
        QVERIFY(label("fileCountLabel")->isVisible());
        QVERIFY(!list()->isEnabled());
        QVERIFY(!child<QPushButton>(window(), "exitBtn")->isEnabled());
        QVERIFY(!picker()->isEnabled());
        QVERIFY(child<QPushButton>(window(), "settingsBtn")->isEnabled());

        // Connected after the window's own connection, so the labels are read once it has written them.
        recorder = connect(patcher, &Patcher::fileStart, window(), [&] {
            counts << label("fileCountLabel")->text();
            names << label("fileLabel")->text();
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(patchEnds, 1, kWaitMs);
    QCOMPARE(counts, (QStringList{QStringLiteral("File 1 out of 3"), QStringLiteral("File 2 out of 3"),
                                  QStringLiteral("File 3 out of 3")}));
    // Names are compared sorted; the counts are compared in the order they were shown.
    names.sort();
    QCOMPARE(names,
             (QStringList{QStringLiteral("data/a.pak (1.500 KB)"), QStringLiteral("data/b.pak (0.000 KB)"),
                          QStringLiteral("data/c.pak (3145728.000 KB)")}));
    // No connection to the patcher outlives the run.
    disconnect(recorder);
    // Emitted after the run: the file label stays empty, so the window no longer reacts to this
    // patcher.
    emit patcher->fileStart(QStringLiteral("late"), 1024);
    QCoreApplication::processEvents();
    QCOMPARE(label("fileLabel")->text(), QString());
    QCOMPARE(PatchTestUtil::readFile(StorageUtil::getServerFolder(key) + QStringLiteral("data/a.pak")),
             QByteArray(1536, 'a'));
}

// A check whose answer reaches the patcher after the press has read the count, but before the patch request
// does, changes what the run downloads: the count shown is the run's own.
void TestMainWindow::fileCountOfTheRun_data()
{
    QTest::addColumn<QStringList>("missingAtPress");
    QTest::addColumn<QStringList>("missingAtRun");
    QTest::addColumn<QStringList>("counts");

    QTest::newRow("the check queues files after the press found none")
        << QStringList() << QStringList{QStringLiteral("data/x.pak"), QStringLiteral("data/y.pak")}
        << QStringList{QStringLiteral("File 1 out of 2"), QStringLiteral("File 2 out of 2")};
    QTest::newRow("the check finds fewer files missing than the press")
        << QStringList{QStringLiteral("data/x.pak"), QStringLiteral("data/y.pak"),
                       QStringLiteral("data/z.pak")}
        << QStringList{QStringLiteral("data/z.pak")} << QStringList{QStringLiteral("File 1 out of 1")};
}

void TestMainWindow::fileCountOfTheRun()
{
    QFETCH(QStringList, missingAtPress);
    QFETCH(QStringList, missingAtRun);
    QFETCH(QStringList, counts);

    const QString key = QStringLiteral("plumtart");
    const GameFiles game = gameFiles(key);
    install(key, game);
    // Adds each named file to the installed game's files, with its path as its content.
    const auto withMissing = [&](const QStringList& missing) {
        GameFiles files = game;
        for (const QString& target : missing)
            files.append(file(target, target.toUtf8()));
        return files;
    };
    serveManifest(key, withMissing(missingAtPress));
    start({server(key)});
    // At the press the patcher's queue holds exactly the files missing from the first manifest.
    QCOMPARE(LauncherGlobals::SERVER_LIST_WORKER->getPatcher(0)->queuedFileCount(), missingAtPress.size());
    // What the press found missing and the later check does not is on disk by then.
    GameFiles installedMeanwhile;
    for (const QString& target : missingAtPress) {
        if (!missingAtRun.contains(target))
            installedMeanwhile.append(file(target, target.toUtf8()));
    }
    install(key, installedMeanwhile);
    const QJsonObject later = serveManifest(key, withMissing(missingAtRun));

    Patcher* patcher = LauncherGlobals::SERVER_LIST_WORKER->getPatcher(0);
    QStringList shown;
    {
        NetworkGate gate;
        // Queued while the worker is parked and before press(), so the later manifest is checked
        // ahead of the patch request the press sends.
        QMetaObject::invokeMethod(
            patcher, [patcher, later] { patcher->checkManifest(later); }, Qt::QueuedConnection);
        press();
        connect(patcher, &Patcher::fileStart, window(), [&] { shown << label("fileCountLabel")->text(); });
    }
    QTRY_COMPARE_WITH_TIMEOUT(patchEnds, 1, kWaitMs);
    QCOMPARE(shown, counts);
}

// Sizes are stated size divided by 1024 to three decimals: 500 gives 0.48828, shown as 0.488, and
// 2147483648 gives 2097152.000; a name holding "%1" must show unchanged.
void TestMainWindow::fileLabel_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<qint64>("statedSize");
    QTest::addColumn<QString>("text");

    QTest::newRow("500 bytes") << "data/x.pak" << qint64(500) << "data/x.pak (0.488 KB)";
    QTest::newRow("2 GiB") << "data/x.pak" << Q_INT64_C(2147483648) << "data/x.pak (2097152.000 KB)";
    QTest::newRow("a % in the name") << "data/100%1.pak" << qint64(1024) << "data/100%1.pak (1.000 KB)";
}

void TestMainWindow::fileLabel()
{
    QFETCH(QString, target);
    QFETCH(qint64, statedSize);
    QFETCH(QString, text);

    const QString key = QStringLiteral("plumtart");
    GameFiles files = gameFiles(key);
    install(key, files);
    files.append(file(target, "content", 1, statedSize));
    serveManifest(key, files);
    start({server(key)});
    QString shown;
    {
        NetworkGate gate;
        press();
        // Connected inside the gate, so the label is read at the run's only file start.
        connect(LauncherGlobals::SERVER_LIST_WORKER->getPatcher(0), &Patcher::fileStart, window(),
                [&] { shown = label("fileLabel")->text(); });
    }
    QTRY_COMPARE_WITH_TIMEOUT(patchEnds, 1, kWaitMs);
    QCOMPARE(shown, text);
}

// The bar's value is the fraction times 100 without rounding up: 0.999 gives 99, not 100.
void TestMainWindow::progressBar_data()
{
    QTest::addColumn<float>("fraction");
    QTest::addColumn<int>("value");

    QTest::newRow("none") << 0.0f << 0;
    QTest::newRow("0.999 is not yet done") << 0.999f << 99;
    QTest::newRow("half") << 0.5f << 50;
    QTest::newRow("all") << 1.0f << 100;
}

void TestMainWindow::progressBar()
{
    QFETCH(float, fraction);
    QFETCH(int, value);

    // Called directly, without a patch run.
    window()->updateFileProgress(fraction);
    QCOMPARE(child<QProgressBar>(window(), "progressBar")->value(), value);
}

// Installed files and manifest agree, so nothing is queued: the press ends the patch at once, and
// with no account checked no token is asked for.
void TestMainWindow::nothingQueuedGoesStraightToTheLaunch()
{
    const QString key = QStringLiteral("plumtart");
    const GameFiles files = gameFiles(key);
    install(key, files);
    serveManifest(key, files);
    start({server(key)});
    QVERIFY(mainBtn()->styleSheet().contains(imageOf(QStringLiteral("play"))));

    QSignalSpy checks(window(), &MainWindow::checkForUpdates);
    QSignalSpy tokens(window(), &MainWindow::requestToken);
    press();
    QTRY_COMPARE_WITH_TIMEOUT(patchEnds, 1, kWaitMs);
    // No account is checked: the sequence ends at once, with an update check of the server.
    QCOMPARE(tokens.size(), 0);
    QCOMPARE(checks.size(), 1);
    QCOMPARE(checks.first().first().toInt(), 0);
    QVERIFY(mainBtn()->isEnabled());
    QVERIFY(mainBtn()->isVisibleTo(window()));
    QCOMPARE(label("fileLabel")->text(), QString());
    QVERIFY(!label("fileLabel")->isVisibleTo(window()));
    QVERIFY(!g_log->linesStartingWith(QStringLiteral("Starting token request process..")).isEmpty());
}

// Each row sets up one way for the patch to fail; the code is the first argument patchError must
// carry.
void TestMainWindow::failedPatch_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("file system") << 0;
    QTest::newRow("network") << 1;
    QTest::newRow("hash mismatch") << 2;
}

void TestMainWindow::failedPatch()
{
    QFETCH(int, code);

    const QString key = QStringLiteral("plumtart");
    const GameFiles files = gameFiles(key);
    serveManifest(key, files);
    start({server(key)});
    signIn(QStringLiteral("alice"));
    const QString blob = "/blobs/" + files.at(1).entry.value(QStringLiteral("filehash")).toString();
    if (code == 0) // a plain file stands where the bundle's folder must go
        QVERIFY(
            PatchTestUtil::writeFile(StorageUtil::getServerFolder(key) + QStringLiteral("Game.app"), "x"));
    else if (code == 1)
        service().route("GET", blob.toLatin1(), Route::text("gone", 404));
    else
        service().route("GET", blob.toLatin1(), Route::text("not the game"));

    QSignalSpy errors(LauncherGlobals::SERVER_LIST_WORKER.data(), &ServerListWorker::patchError);
    QSignalSpy tokens(window(), &MainWindow::requestToken);
    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"), kWaitMs);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(answer->seen, kWaitMs);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toInt(), code);
    QCOMPARE(answer->title, QStringLiteral("Network Error"));
    QCOMPARE(answer->text, QStringLiteral("Could not download update files. Please check your internet "
                                          "connection, and restart your launcher."));
    QTRY_COMPARE_WITH_TIMEOUT(patchEnds, 1, kWaitMs);

    // Back to the normal view, with nothing started.
    QVERIFY(mainBtn()->isEnabled());
    QVERIFY(mainBtn()->isVisibleTo(window()));
    QVERIFY(!child<QProgressBar>(window(), "progressBar")->isVisibleTo(window()));
    QVERIFY(!label("fileLabel")->isVisibleTo(window()));
    QVERIFY(!label("fileCountLabel")->isVisibleTo(window()));
    QVERIFY(list()->isEnabled());
    QVERIFY(child<QPushButton>(window(), "exitBtn")->isEnabled());
    QVERIFY(picker()->isEnabled());
    // Waits a full launch delay so a start scheduled after the failure would have been recorded.
    QTest::qWait(kLaunchDelayMs);
    QCOMPARE(tokens.size(), 0);
    QCOMPARE(recordedStarts(), QStringList());
}

// ---- game start

void TestMainWindow::twoAccountsStartOnceEach()
{
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    signIn(QStringLiteral("alice"));
    signIn(QStringLiteral("Bob"));
    check({QStringLiteral("alice"), QStringLiteral("bob")});
    QSignalSpy checks(window(), &MainWindow::checkForUpdates);

    press();
    QTRY_COMPARE_WITH_TIMEOUT(service().requests("/api/web/token").size(), 1, kWaitMs);
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(recordedStarts().size(), 1, kWaitMs);
    QVERIFY(!mainBtn()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(service().requests("/api/web/token").size(), 2, kWaitMs);
    // The first request may have been seen up to a poll late.
    QVERIFY2(clock.elapsed() >= kLaunchDelayMs - 150, qPrintable(QString::number(clock.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(recordedStarts().size(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(checks.size(), 1, kWaitMs);
    QVERIFY(mainBtn()->isEnabled());

    const QString data = QDir(StorageUtil::getServerFolder(key) + QStringLiteral("data")).canonicalPath();
    const QString endpoint = key + QStringLiteral(".game.example:7777");
    // Each record holds the key, the canonical data folder, the backend, the argument count, the
    // token and the server's endpoint.
    QCOMPARE(recordedStarts(), (QStringList{key + "|" + data + "|metal|2|token-alice " + endpoint,
                                            key + "|" + data + "|metal|2|token-bob " + endpoint}));
    const QList<RecordedRequest> requests = service().requests("/api/web/token");
    QCOMPARE(requests.size(), 2);
    // Every token request names the selected server's key as its gameServer.
    for (const RecordedRequest& request : requests)
        QCOMPARE(
            QJsonDocument::fromJson(request.body).object().value(QStringLiteral("gameServer")).toString(),
            key);
    QVERIFY(g_log->contains(QStringLiteral("Launching Mopplewick for alice...")));
    QVERIFY(g_log->contains(QStringLiteral("Launching Mopplewick for bob...")));
    // The token is the game's secret: it goes to the game and nowhere into the log.
    QVERIFY(!g_log->text().contains(QStringLiteral("token-alice")));
    QCOMPARE(tokenAnswers, 2);
}

// The first account's token answer fails with a reason: the error box shows it, and the sequence
// goes on to start the second account's game.
void TestMainWindow::firstTokenFails()
{
    serveAccounts({QStringLiteral("alice")}, QStringLiteral("Account is locked"));
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    signIn(QStringLiteral("alice"));
    signIn(QStringLiteral("bob"));
    check({QStringLiteral("alice"), QStringLiteral("bob")});

    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"), kWaitMs);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(answer->seen, kWaitMs);
    QCOMPARE(answer->title, QStringLiteral("Login Token Error"));
    QCOMPARE(answer->text,
             QStringLiteral("Could not create login token for the gameserver.\nReason: Account is locked"));
    QTRY_COMPARE_WITH_TIMEOUT(recordedStarts().size(), 1, kWaitMs);
    QVERIFY(recordedStarts().first().endsWith(QStringLiteral("|2|token-bob plumtart.game.example:7777")));
}

// Markup, an image tag and an entity as the reason; each must appear as its own characters.
void TestMainWindow::tokenErrorReasonShownAsItCame_data()
{
    QTest::addColumn<QString>("reason");
    QTest::newRow("bold") << "<b>x</b>";
    QTest::newRow("image") << "<img src=\"https://tracker.example/pixel.png\">";
    QTest::newRow("entity") << "a &lt; b";
}

// The service's reason is its own words: the box shows them as they came, never as markup.
void TestMainWindow::tokenErrorReasonShownAsItCame()
{
    QFETCH(QString, reason);
    serveAccounts({QStringLiteral("alice")}, reason);
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    signIn(QStringLiteral("alice"));

    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"), kWaitMs);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(answer->seen, kWaitMs);
    QCOMPARE(answer->title, QStringLiteral("Login Token Error"));
    const QString text =
        QStringLiteral("Could not create login token for the gameserver.\nReason: ") + reason;
    QCOMPARE(answer->text, text);
    // `shown` is what the box displays; being equal to the text means the reason was not read as
    // rich text.
    QCOMPARE(answer->shown, text);
}

void TestMainWindow::namesFromTheServiceShownAsTheyCame_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("target"); // a game file to download; empty: none
    QTest::addColumn<QString>("labelName");
    QTest::addColumn<QString>("shown");
    // A server key and a game file's name holding markup or an entity must appear in the labels as
    // the characters they are.
    QTest::newRow("server key") << "<b>moor"
                                << ""
                                << "nameLabel"
                                << "Name: <b>moor";
    QTest::newRow("entity in the key") << "a&lt;b"
                                       << ""
                                       << "nameLabel"
                                       << "Name: A&lt;b";
    QTest::newRow("game file") << "plumtart"
                               << "data/<b>big.pak"
                               << "fileLabel"
                               << "data/<b>big.pak (0.007 KB)";
}

// A server's key and a game file's name are the service's words: the labels show their characters.
void TestMainWindow::namesFromTheServiceShownAsTheyCame()
{
    QFETCH(QString, key);
    QFETCH(QString, target);
    QFETCH(QString, labelName);
    QFETCH(QString, shown);

    GameFiles files = gameFiles(key);
    install(key, files);
    if (!target.isEmpty())
        files.append(file(target, "content"));
    // Served under a plain name: the key's own characters would be escaped in the manifest's URL.
    serveManifest(QStringLiteral("served"), files);
    QJsonObject element = server(key);
    // Points the server at the manifest served under the plain name.
    element.insert(QStringLiteral("manifestUrl"),
                   service().url(QStringLiteral("/manifests/served.json")).toString());
    start({element});
    QLabel* shownIn = label(labelName.toLatin1().constData());
    QString seen = WindowTest::labelShows(shownIn);
    if (!target.isEmpty()) {
        {
            NetworkGate gate;
            press();
            connect(LauncherGlobals::SERVER_LIST_WORKER->getPatcher(0), &Patcher::fileStart, window(),
                    [&] { seen = WindowTest::labelShows(shownIn); });
        }
        QTRY_COMPARE_WITH_TIMEOUT(patchEnds, 1, kWaitMs);
    }
    QCOMPARE(seen, shown);
}

// "english" gives two arguments; any other string, "English" included, adds itself as a third; a
// language that is not a string counts as none; an empty backend falls back to "metal". "@" stands
// for the server's endpoint.
void TestMainWindow::launchContract_data()
{
    QTest::addColumn<QJsonObject>("serverSettings");
    QTest::addColumn<QString>("expected");

    QTest::newRow("english: two arguments")
        << QJsonObject{{"language", "english"}} << "metal|2|token-alice @";
    QTest::newRow("german: three") << QJsonObject{{"language", "german"}} << "metal|3|token-alice @ german";
    QTest::newRow("English is not english")
        << QJsonObject{{"language", "English"}} << "metal|3|token-alice @ English";
    QTest::newRow("language not a string") << QJsonObject{{"language", 3}} << "metal|2|token-alice @";
    QTest::newRow("opengl") << QJsonObject{{"graphicsBackend", "opengl"}} << "opengl|2|token-alice @";
    QTest::newRow("empty backend: the first")
        << QJsonObject{{"graphicsBackend", ""}} << "metal|2|token-alice @";
}

void TestMainWindow::launchContract()
{
    QFETCH(QJsonObject, serverSettings);
    QFETCH(QString, expected);

    const QString key = QStringLiteral("plumtart");
    const GameFiles files = gameFiles(key);
    install(key, files);
    serveManifest(key, files);
    start({server(key)});
    signIn(QStringLiteral("alice"));
    // Written after the window's store has read the file: the start reads it again.
    QVERIFY(PatchTestUtil::writeFile(
        StorageUtil::getSettingsPath(),
        QJsonDocument(QJsonObject{{"servers", QJsonObject{{key, serverSettings}}}}).toJson()));
    press();
    QTRY_COMPARE_WITH_TIMEOUT(recordedStarts().size(), 1, kWaitMs);
    const QString data = QDir(StorageUtil::getServerFolder(key) + QStringLiteral("data")).canonicalPath();
    QString want = expected;
    // The placeholder is replaced by the endpoint the server list gives this key.
    want.replace(QLatin1Char('@'), QStringLiteral("plumtart.game.example:7777"));
    QCOMPARE(recordedStarts().first(), key + "|" + data + "|" + want);
}

// The manifest holds only a data file: each checked account still gets a token answer, the window
// logs once per account that it cannot find the program, nothing starts, and one update check ends
// the sequence.
void TestMainWindow::noGameProgram()
{
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, {file(QStringLiteral("data/readme.txt"), "no game for this platform", 2)});
    start({server(key)});
    QVERIFY(mainBtn()->styleSheet().contains(imageOf(QStringLiteral("not_supported"))));
    signIn(QStringLiteral("alice"));
    signIn(QStringLiteral("bob"));
    check({QStringLiteral("alice"), QStringLiteral("bob")});
    QSignalSpy checks(window(), &MainWindow::checkForUpdates);

    press();
    QTRY_COMPARE_WITH_TIMEOUT(checks.size(), 1, kWaitMs);
    QCOMPARE(tokenAnswers, 2);
    QCOMPARE(g_log->lines().count(QStringLiteral("Unable to resolve game executable for \"plumtart\"")), 2);
    QCOMPARE(recordedStarts(), QStringList());
}

void TestMainWindow::missingExecutable()
{
    const QString key = QStringLiteral("plumtart");
    GameFiles files = gameFiles(key);
    // The first game file is replaced by an Info.plist naming an executable the manifest does not
    // hold.
    files[0] = file(QStringLiteral("Game.app/Contents/Info.plist"),
                    "<plist><dict><key>CFBundleExecutable</key><string>gone</string></dict></plist>");
    serveManifest(key, files);
    start({server(key)});
    signIn(QStringLiteral("alice"));
    QSignalSpy checks(window(), &MainWindow::checkForUpdates);

    press();
    QTRY_COMPARE_WITH_TIMEOUT(checks.size(), 1, kWaitMs);
    // The permission cannot be set on a file that is not there; the start is still tried, and fails unseen.
    const QString program =
        StorageUtil::getServerFolder(key) + QStringLiteral("Game.app/Contents/MacOS/gone");
    QVERIFY2(g_log->contains(QStringLiteral("Unable to set execute permission on \"%1\"").arg(program)),
             qPrintable(g_log->text()));
    QCOMPARE(recordedStarts(), QStringList());
    QVERIFY(mainBtn()->isEnabled());
}

// The exit button is clicked while the first token request is pending: the first game still
// starts, but no second token is asked for, even after twice the launch delay.
void TestMainWindow::leavingDuringTheSequence()
{
    serveAccounts({}, QString(), 1500);
    const QString key = QStringLiteral("plumtart");
    serveManifest(key, gameFiles(key));
    start({server(key)});
    QVERIFY(WindowTest::showExposed(window()));
    signIn(QStringLiteral("alice"));
    signIn(QStringLiteral("bob"));
    check({QStringLiteral("alice"), QStringLiteral("bob")});
    QSignalSpy checks(window(), &MainWindow::checkForUpdates);
    QSignalSpy openLogin(window(), &MainWindow::openLoginDialog);

    press();
    // Alice's token is on its way: leave.
    QTRY_COMPARE_WITH_TIMEOUT(service().requests("/api/web/token").size(), 1, kWaitMs);
    QTest::mouseClick(child<QPushButton>(window(), "exitBtn"), Qt::LeftButton);
    QVERIFY(!window()->isVisible());
    QCOMPARE(openLogin.size(), 1);

    QTRY_COMPARE_WITH_TIMEOUT(checks.size(), 1, kWaitMs);
    QCOMPARE(recordedStarts().size(), 1);
    QVERIFY(recordedStarts().first().contains(QStringLiteral("token-alice")));
    // Twice the delay is long enough for a second token request to have been sent had the sequence
    // gone on.
    QTest::qWait(kLaunchDelayMs * 2);
    QCOMPARE(service().requests("/api/web/token").size(), 1);
    QCOMPARE(recordedStarts().size(), 1);
}

// Both servers are installed, so the press goes straight to the tokens; choosing another server
// during the wait makes the second start use it, while the main button stays disabled until the
// sequence ends.
void TestMainWindow::anotherServerDuringTheSequence()
{
    const QStringList keys{QStringLiteral("plumtart"), QStringLiteral("hailpuff")};
    for (const QString& key : keys) {
        const GameFiles files = gameFiles(key);
        install(key, files);
        serveManifest(key, files);
    }
    start({server(keys.at(0)), server(keys.at(1))});
    QVERIFY(WindowTest::showExposed(window()));
    signIn(QStringLiteral("alice"));
    signIn(QStringLiteral("bob"));
    check({QStringLiteral("alice"), QStringLiteral("bob")});

    press();
    // Alice's game is on its way; the next step waits for the delay.
    QTRY_COMPARE_WITH_TIMEOUT(tokenAnswers, 1, kWaitMs);
    QTest::mouseClick(item(1), Qt::LeftButton);
    QCOMPARE(label("nameLabel")->text(), QStringLiteral("Name: Hailpuff"));
    // No second patch while a start is pending.
    QVERIFY(!mainBtn()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(recordedStarts().size(), 2, kWaitMs);
    QVERIFY(recordedStarts().at(0).startsWith(keys.at(0) + QStringLiteral("|")));
    QVERIFY(recordedStarts().at(0).contains(QStringLiteral("token-alice plumtart.game.example")));
    QVERIFY(recordedStarts().at(1).startsWith(keys.at(1) + QStringLiteral("|")));
    QVERIFY(recordedStarts().at(1).contains(QStringLiteral("token-bob hailpuff.game.example")));
    const QList<RecordedRequest> requests = service().requests("/api/web/token");
    QCOMPARE(requests.size(), 2);
    // The second token request names the server chosen during the wait.
    QCOMPARE(
        QJsonDocument::fromJson(requests.at(1).body).object().value(QStringLiteral("gameServer")).toString(),
        keys.at(1));
    QTRY_VERIFY_WITH_TIMEOUT(mainBtn()->isEnabled(), kWaitMs);
}

void TestMainWindow::signIns()
{
    // One line per picker row: its text, its check state as a number (2 checked, 0 unchecked) and
    // its data under Qt::UserRole + 1.
    auto rows = [this] {
        QStringList shown;
        QStandardItemModel* model = picker()->itemModel;
        for (int row = 0; row < model->rowCount(); ++row)
            shown << model->item(row)->text() + QLatin1Char(' ') +
                         model->item(row)->data(Qt::CheckStateRole).toString() + QLatin1Char(' ') +
                         model->item(row)->data(Qt::UserRole + 1).toString();
        return shown;
    };
    signIn(QStringLiteral("alice"));
    QCOMPARE(rows(), QStringList{QStringLiteral("alice 2 alice")});
    signIn(QStringLiteral("bob"));
    // A new sign-in adds a checked row and unchecks the others.
    QCOMPARE(rows(), (QStringList{QStringLiteral("alice 0 alice"), QStringLiteral("bob 2 bob")}));
    signIn(QStringLiteral("Alice"));
    // Signing in as "Alice" checks the existing lower-case row instead of adding one.
    QCOMPARE(rows(), (QStringList{QStringLiteral("alice 2 alice"), QStringLiteral("bob 0 bob")}));
    signIn(QStringLiteral("carol"), QStringLiteral("wrong"));
    // A refused sign-in leaves the rows and their checks as they were.
    QCOMPARE(rows(), (QStringList{QStringLiteral("alice 2 alice"), QStringLiteral("bob 0 bob")}));
    // The picker's line edit shows the account that is checked.
    QCOMPARE(picker()->lineEdit()->text(), QStringLiteral("alice"));
}

BRINDLEMOOR_NET_TEST_MAIN(TestMainWindow)

#include "test_mainwindow.moc"
