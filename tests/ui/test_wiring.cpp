/*
 * Starts the launcher's global objects once against a local HTTPS test service and checks the
 * signal wiring between GUI-thread widgets (login dialog, main window) and network-thread workers.
 * A message handler records each log line with the thread that wrote it, so tests can tell which
 * thread a slot ran on. Cleanup fails on any warning that mentions "thread". The test functions
 * share state: the signed-in account, window visibility and recorded requests carry over from one
 * to the next. They must therefore run in their declared order, and the last one closes the
 * dialog.
 */
#include "credentials.h"
#include "gameserverinfo.h"
#include "globals.h"
#include "httpsservice.h"
#include "logging.h"
#include "logindialog.h"
#include "loginworker.h"
#include "mainwindow.h"
#include "mainwindowfixture.h"
#include "networkfixture.h"
#include "populationworker.h"
#include "qchecklist.h"
#include "serverlistworker.h"
#include "testenv.h"
#include "testlimits.h"
#include "windowtest.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QtTest>

namespace {

// One log message and the thread that emitted it.
struct Line
{
    QThread* thread;
    QtMsgType type;
    QString text;
};

// Guards lines, because messages arrive from the GUI and network threads at the same time.
QMutex linesMutex;
QList<Line> lines;
// The handler that was installed before recordMessage; messages are passed on to it, and cleanup
// restores it.
QtMessageHandler previousHandler = nullptr;

// Records which thread wrote each message, from any thread, and passes it on.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    {
        QMutexLocker lock(&linesMutex);
        // currentThread() is the emitting thread here, because Qt calls the message handler
        // synchronously in the thread that logged.
        lines.append({QThread::currentThread(), type, text});
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

// Returns a copy made under the lock, so callers can iterate while other threads keep logging.
QList<Line> linesStartingWith(const QString& prefix)
{
    QMutexLocker lock(&linesMutex);
    QList<Line> found;
    for (const Line& line : qAsConst(lines))
        if (line.text.startsWith(prefix))
            found.append(line);
    return found;
}

// Notes the thread on which a widget is hidden; a hide from the network thread would be a fault.
class HideWatcher : public QObject
{
public:
    QThread* hiddenOn = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            hiddenOn = QThread::currentThread();
        // The base filter does not consume the event, so the box still receives its Hide.
        return QObject::eventFilter(watched, event);
    }
};

// Finds the parentless top-level message box whose text mentions "launcher"; returns null when
// none is shown.
QMessageBox* updateBox()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && !box->parent() && box->text().contains(QLatin1String("launcher")))
            return box;
    }
    return nullptr;
}

template<typename T>
T* child(QObject* parent, const char* name)
{
    // Looks up children recursively by object name; returns null when no child has that name.
    return parent->findChild<T*>(QLatin1String(name));
}

} // namespace

// One start-up of the global objects, driven along each road of the table in turn; the last function quits.
class TestWiring : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void objectsOnTheirThreads();
    void serverListReachesTheHiddenWindow();
    void serverRecordArrivesAsACopy();
    void fetchFailureReachesTheWindow();
    void launcherUpdatingQueuedToTheDialog();
    void launcherCheckCrossesBothWays();
    void loginAnswerReachesTheDialogFirst();
    void populationReachesTheWindow();
    void patchErrorReachesTheWindow();
    void patchAndGameStart();
    void slotsRunInTheirReceiversThreads_data();
    void slotsRunInTheirReceiversThreads();
    void exitReopensTheDialog();
    void hurriedSignInStaysOneAccount();
    void closingTheDialogQuitsInTheSameCall();

private:
    // The fixture's single service: routes set here and requests recorded there are shared by
    // every test in the suite.
    HttpsService& service = TestService::instance();
    HideWatcher hideWatcher;
    QThread* gui = nullptr;
    QThread* network = nullptr;
};

void TestWiring::initTestCase()
{
    // As the launcher starts: the log first, which also makes the root folder.
    Logging::init();
    // Installed before LauncherGlobals::init so lines logged during start-up are recorded too.
    previousHandler = qInstallMessageHandler(recordMessage);
    MainWindow::setLaunchDelayMs(50);
    gui = QThread::currentThread();

    // Routes must exist before init, because init itself requests the server list.
    service.route("GET", "/api/Launcher/Version", Route::text("\"2.4.2\""));
    ServiceContent::serveList(
        {ServiceContent::server(QStringLiteral("plumtart"), 4, QStringLiteral("2021-03-05"))});
    ServiceContent::serveManifest(QStringLiteral("plumtart"),
                                  ServiceContent::gameFiles(QStringLiteral("plumtart")));
    ServiceContent::serveAccounts();

    LauncherGlobals::init();
    network = LauncherGlobals::NETWORK_THREAD.data();
    // If both threads were the same, every thread assertion below would prove nothing.
    QVERIFY(network && network != gui);
}

void TestWiring::cleanupTestCase()
{
    // The QPointer turns null when the dialog is deleted, which proves cleanup() destroyed it.
    QPointer<LoginDialog> dialog = LauncherGlobals::LOGIN_DIALOG.data();
    LauncherGlobals::cleanup();
    QVERIFY(dialog.isNull());
    // No network manager, the patcher's own included, outlives the shut-down with its HTTP thread.
    QTRY_COMPARE(NetworkFixture::managerThreads(), 0);
    qInstallMessageHandler(previousHandler);
    Logging::shutdown();
    QMutexLocker lock(&linesMutex);
    // Debug and info lines may mention threads freely; a warning or worse that mentions "thread"
    // fails the suite, which catches Qt's cross-thread object warnings.
    for (const Line& line : qAsConst(lines))
        QVERIFY2(line.type == QtDebugMsg || line.type == QtInfoMsg ||
                     !line.text.contains(QLatin1String("thread")),
                 qPrintable(line.text));
}

void TestWiring::objectsOnTheirThreads()
{
    QCOMPARE(LauncherGlobals::LOGIN_DIALOG->thread(), gui);
    QCOMPARE(LauncherGlobals::MAIN_WINDOW->thread(), gui);
    QCOMPARE(LauncherGlobals::LOGIN_WORKER->thread(), network);
    QCOMPARE(LauncherGlobals::SERVER_LIST_WORKER->thread(), network);
    QCOMPARE(LauncherGlobals::POP_WORKER->thread(), network);
    // The main window stays hidden until someone signs in.
    QVERIFY(!LauncherGlobals::MAIN_WINDOW->isVisible());
}

void TestWiring::serverListReachesTheHiddenWindow()
{
    // Asked for by init itself, answered through createWidget and enableServer while nobody has signed in.
    MainWindow* window = LauncherGlobals::MAIN_WINDOW.data();
    auto* list = child<QListWidget>(window, "listWidget");
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, TestLimits::kHungMs);
    QCOMPARE(list->count(), 1);
    // The row's widget becoming enabled shows that enableServer reached the GUI thread.
    QTRY_VERIFY_WITH_TIMEOUT(list->itemWidget(list->item(0))->isEnabled(), TestLimits::kHungMs);
    // Exactly one list request: the one init made, with no repeat.
    QCOMPARE(service.requests("/api/v2/launcher/games").size(), 1);
    QVERIFY(!window->isVisible());
}

void TestWiring::serverRecordArrivesAsACopy()
{
    MainWindow* window = LauncherGlobals::MAIN_WINDOW.data();
    auto* date = child<QLabel>(window, "dateLabel");
    // The served date "2021-03-05" is shown by month only, so it is compared with 1 March 2021
    // formatted as "MMMM yyyy".
    QTRY_COMPARE(date->text(),
                 QStringLiteral("Date: ") + QDate(2021, 3, 1).toString(QStringLiteral("MMMM yyyy")));

    // A second server, whose record the worker changes right after sending it.
    ServerListWorker* worker = LauncherGlobals::SERVER_LIST_WORKER.data();
    GameServerInfo record;
    record.name = QStringLiteral("quincepie");
    record.date = QDate(2001, 9, 1);
    // runOn runs the lambda in the worker's thread, so the emit crosses threads into the window.
    NetworkFixture::runOn(worker, [&] {
        QVector<QPixmap*> icons;
        for (int i = 0; i < 4; ++i)
            icons << new QPixmap(WindowTest::solidPixmap(QSize(96, 96), Qt::gray));
        // A queued signal copies its arguments at emit time, so the changes made just after must
        // not reach the window.
        emit worker->createWidget(icons, 1, false, record);
        record.date = QDate(2030, 1, 1);
        record.name = QStringLiteral("changed");
    });
    auto* list = child<QListWidget>(window, "listWidget");
    QTRY_COMPARE(list->count(), 2);
    // Selecting the new row must show September 2001 and log "quincepie", not the 2030 date or the
    // name "changed".
    window->gameserverSelected(list->item(1));
    QCOMPARE(date->text(),
             QStringLiteral("Date: ") + QDate(2001, 9, 1).toString(QStringLiteral("MMMM yyyy")));
    QVERIFY(linesStartingWith(QStringLiteral("gameserver selected:"))
                .last()
                .text.contains(QLatin1String("quincepie")));
    // Reselects the first server, so later tests start from it.
    window->gameserverSelected(list->item(0));
}

void TestWiring::fetchFailureReachesTheWindow()
{
    // Armed before the emit, because the warning box is modal and blocks until it is answered.
    auto warning = WindowTest::answerNextModal(QStringLiteral("OK"), TestLimits::kHungMs);
    ServerListWorker* worker = LauncherGlobals::SERVER_LIST_WORKER.data();
    NetworkFixture::runOn(worker, [worker] { emit worker->fetchFailed(QStringLiteral("Host unreachable")); });
    QTRY_VERIFY_WITH_TIMEOUT(warning->seen, TestLimits::kHungMs);
    // The title carries the worker's message after "Network Error : ".
    QCOMPARE(warning->title, QStringLiteral("Network Error : Host unreachable"));
}

void TestWiring::launcherUpdatingQueuedToTheDialog()
{
    QMessageBox* box = updateBox();
    QVERIFY(box);
    // The update box is still in its first state from start-up.
    QCOMPARE(box->text(), QStringLiteral("Checking for launcher updates..."));
    LoginWorker* worker = LauncherGlobals::LOGIN_WORKER.data();
    NetworkFixture::runOn(worker, [worker] { emit worker->launcherUpdating(); });
    // Still waiting for this thread's event loop: the call was queued, not made on the network thread.
    QCOMPARE(box->text(), QStringLiteral("Checking for launcher updates..."));
    QTRY_COMPARE(box->text(), QStringLiteral("Downloading new launcher..."));
}

void TestWiring::launcherCheckCrossesBothWays()
{
    QMessageBox* box = updateBox();
    QVERIFY(box && box->isVisible());
    // Records the thread that later hides the box; it must be the GUI thread.
    box->installEventFilter(&hideWatcher);
    LoginDialog* dialog = LauncherGlobals::LOGIN_DIALOG.data();
    dialog->show();
    // Starts the version check; its reply should hide the box and reveal the login fields.
    emit dialog->checkLauncher();

    QTRY_VERIFY_WITH_TIMEOUT(child<QLineEdit>(dialog, "usernameEntry")->isVisible(), TestLimits::kHungMs);
    QVERIFY(!box->isVisible());
    QCOMPARE(hideWatcher.hiddenOn, gui);
    const QList<Line> checks = linesStartingWith(QStringLiteral("Checking launcher version..."));
    // One log line, written on the network thread, and one request show that the check ran once,
    // in the worker's thread.
    QCOMPARE(checks.size(), 1);
    QCOMPARE(checks.first().thread, network);
    QCOMPARE(service.requests("/api/Launcher/Version").size(), 1);
}

void TestWiring::loginAnswerReachesTheDialogFirst()
{
    LoginDialog* dialog = LauncherGlobals::LOGIN_DIALOG.data();
    MainWindow* window = LauncherGlobals::MAIN_WINDOW.data();
    auto* picker = window->findChild<QCheckList*>();
    QVERIFY(picker);
    // The account picker is empty before any sign-in.
    QCOMPARE(picker->count(), 0);

    // Connected after the table, so it runs after goToMenu within the same finished().
    int accountsWhenFinished = -1;
    bool windowShownWhenFinished = false;
    // The lambda captures locals by reference, so it is disconnected below before they go out of
    // scope.
    QMetaObject::Connection probe = connect(dialog, &QDialog::finished, this, [&](int result) {
        QCOMPARE(result, int(QDialog::Accepted));
        accountsWhenFinished = picker->count();
        windowShownWhenFinished = window->isVisible();
    });
    child<QLineEdit>(dialog, "usernameEntry")->setText(QStringLiteral("Wren"));
    child<QLineEdit>(dialog, "passwordEntry")->setText(QStringLiteral("pw"));
    QTest::mouseClick(child<QPushButton>(dialog, "button"), Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(accountsWhenFinished >= 0, TestLimits::kHungMs);
    disconnect(probe);
    // When finished fires, the window is already shown but the picker is still empty; the account
    // arrives afterwards through a queued call.
    QCOMPARE(accountsWhenFinished, 0);
    QVERIFY(windowShownWhenFinished);
    QTRY_COMPARE(picker->count(), 1);
    // The picker holds the name lowercased, while the posted body keeps "Wren" as typed.
    QCOMPARE(picker->itemText(0), QStringLiteral("wren"));
    QVERIFY(!dialog->isVisible());

    const QList<RecordedRequest> posts = service.requests("/api/Launcher/Login");
    QCOMPARE(posts.size(), 1);
    QVERIFY(posts.first().body.contains("\"Wren\""));
}

void TestWiring::populationReachesTheWindow()
{
    PopulationWorker* worker = LauncherGlobals::POP_WORKER.data();
    NetworkFixture::runOn(worker,
                          [worker] { emit worker->updatePopulation(QStringLiteral("plumtart"), 77); });
    QTRY_COMPARE(child<QLabel>(LauncherGlobals::MAIN_WINDOW.data(), "popLabel")->text(),
                 QStringLiteral("Wumbles Online: 77"));
}

void TestWiring::patchErrorReachesTheWindow()
{
    auto warning = WindowTest::answerNextModal(QStringLiteral("OK"), TestLimits::kHungMs);
    // The patch request goes to the network thread, fails, and comes back as a warning titled
    // "Network Error".
    emit LauncherGlobals::MAIN_WINDOW->requestGameserver(5); // no server has that index
    QTRY_VERIFY_WITH_TIMEOUT(warning->seen, TestLimits::kHungMs);
    QCOMPARE(warning->title, QStringLiteral("Network Error"));
    const QList<Line> asked = linesStartingWith(QStringLiteral("got patch:"));
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().thread, network);
}

void TestWiring::patchAndGameStart()
{
    // The main button: a patch that downloads the game, its end, wren's token with wren's cookie, the game
    // start, and the update check after the last account.
    MainWindow* window = LauncherGlobals::MAIN_WINDOW.data();
    auto* list = child<QListWidget>(window, "listWidget");
    // Index 0 is "plumtart", whose manifest and game files were served in initTestCase.
    window->gameserverSelected(list->item(0));
    auto* mainButton = child<QPushButton>(window, "mainBtn");
    QTRY_VERIFY(mainButton->isEnabled());
    QTest::mouseClick(mainButton, Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(ServiceContent::recordedStarts().size(), 1, TestLimits::kHungMs);
    // The recorded start command carries the token fetched with wren's session cookie.
    QVERIFY2(ServiceContent::recordedStarts().first().contains(QLatin1String("token-wren")),
             qPrintable(ServiceContent::recordedStarts().first()));
    const QList<RecordedRequest> tokens = service.requests("/api/web/token");
    QCOMPARE(tokens.size(), 1);
    QCOMPARE(tokens.first().cookies.value("session"), QByteArray("wren"));
    // The client request and the "checking patcher" log line show the update check ran after the
    // start.
    QTRY_VERIFY_WITH_TIMEOUT(!service.requests("/api/v2/client/plumtart/current").isEmpty(),
                             TestLimits::kHungMs);
    QTRY_VERIFY_WITH_TIMEOUT(!linesStartingWith(QStringLiteral("checking patcher at index:")).isEmpty(),
                             TestLimits::kHungMs);
    // The button is enabled again at the end, which later tests rely on to click it.
    QTRY_VERIFY_WITH_TIMEOUT(mainButton->isEnabled(), TestLimits::kHungMs);
}

void TestWiring::slotsRunInTheirReceiversThreads_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("onNetwork");
    // Each prefix is a log line a slot writes; onNetwork names the thread that must have written
    // every such line. The lines come from the earlier tests.
    QTest::newRow("1 requestLauncherVersion") << "Checking launcher version..." << true;
    QTest::newRow("5 requestLogin") << "Doing login..." << true;
    QTest::newRow("13 fetchServers") << "Gameserver:" << true;
    QTest::newRow("15 enableServer") << "enable server:" << false;
    QTest::newRow("17 patch") << "got patch:" << true;
    QTest::newRow("22 onPatchSuccess") << "Launching Mopplewick for" << false;
    QTest::newRow("19 checkForUpdates") << "checking patcher at index:" << true;
}

void TestWiring::slotsRunInTheirReceiversThreads()
{
    QFETCH(QString, prefix);
    QFETCH(bool, onNetwork);
    const QList<Line> found = linesStartingWith(prefix);
    QVERIFY(!found.isEmpty());
    for (const Line& line : found)
        QCOMPARE(line.thread, onNetwork ? network : gui);
}

void TestWiring::exitReopensTheDialog()
{
    MainWindow* window = LauncherGlobals::MAIN_WINDOW.data();
    LoginDialog* dialog = LauncherGlobals::LOGIN_DIALOG.data();
    QVERIFY(window->isVisible());
    // The exit button's connection is direct, so the window and dialog states can be checked
    // without waiting.
    QTest::mouseClick(child<QPushButton>(window, "exitBtn"), Qt::LeftButton);
    // Direct: open() has run before the click returns.
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QVERIFY(!window->isVisible());
    // The username from the earlier sign-in is still in the field.
    QCOMPARE(child<QLineEdit>(dialog, "usernameEntry")->text(), QStringLiteral("Wren"));
}

// With the service slow, a hurried person presses Sign in again, types another account and presses once more.
// Only the first sign-in goes out, and everything that follows belongs to that one account: the user the
// window checks, the password "Remember me" keeps, the cookie and so the token of the game start.
void TestWiring::hurriedSignInStaysOneAccount()
{
    LoginDialog* dialog = LauncherGlobals::LOGIN_DIALOG.data();
    MainWindow* window = LauncherGlobals::MAIN_WINDOW.data();
    QVERIFY(dialog->isVisible());
    // Each answer sets a session cookie and a gate named after the lowercased username, so it is
    // held until release() is called with that name.
    Route held;
    held.handler = [](const RecordedRequest& request) {
        const QString user = QJsonDocument::fromJson(request.body).object().value("username").toString();
        Route answer = Route::json(R"({"success": true, "message": "Welcome"})");
        answer.headers.append({"Set-Cookie", "session=" + user.toLower().toUtf8() + "; Path=/"});
        answer.gate = user.toLower().toUtf8();
        return answer;
    };
    service.route("POST", "/api/Launcher/Login", held);
    // Whatever happens below, no answer stays held back for the rest of the suite.
    const auto releaseAll = qScopeGuard([this] {
        service.release("first");
        service.release("second");
    });
    // Request counts below see only this test's calls; recordedStarts is not cleared, so it is
    // counted from startsBefore.
    service.clearRequests();
    const int startsBefore = ServiceContent::recordedStarts().size();

    auto* name = child<QLineEdit>(dialog, "usernameEntry");
    auto* password = child<QLineEdit>(dialog, "passwordEntry");
    auto* signIn = child<QPushButton>(dialog, "button");
    name->setText(QStringLiteral("First"));
    password->setText(QStringLiteral("pw-first"));
    // "Remember me" is checked, so the signed-in account's password is stored.
    child<QCheckBox>(dialog, "checkBox")->setChecked(true);
    QTest::mouseClick(signIn, Qt::LeftButton);
    // Second click while the first request is still held.
    QTest::mouseClick(signIn, Qt::LeftButton);
    name->setText(QStringLiteral("second"));
    password->setText(QStringLiteral("pw-second"));
    QTest::mouseClick(signIn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!service.requests("/api/Launcher/Login").isEmpty(), TestLimits::kHungMs);
    // The wait gives any later sign-in requests time to arrive before the count is checked.
    QTest::qWait(300);
    QCOMPARE(service.requests("/api/Launcher/Login").size(), 1);
    QVERIFY(service.requests("/api/Launcher/Login").first().body.contains("\"First\""));

    // Only "first" is released; "second" was never sent, so its gate holds nothing.
    service.release("first");
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), TestLimits::kHungMs);
    auto* picker = window->findChild<QCheckList*>();
    const int row = picker->findData(QStringLiteral("first"), Qt::DisplayRole, Qt::MatchCaseSensitive);
    QVERIFY(row >= 0);
    // Only the row for "first" is checked; every other row reads 0.
    for (int i = 0; i < picker->count(); ++i)
        QCOMPARE(picker->itemData(i, Qt::CheckStateRole).toInt(), i == row ? int(Qt::Checked) : 0);
    {
        // A separate Credentials object reads the store: "second" was never saved, and "first"
        // keeps "pw-first".
        Credentials vault(nullptr);
        QVERIFY(!vault.contains(QStringLiteral("second")));
        QString kept;
        vault.fill(QStringLiteral("first"), kept);
        QCOMPARE(kept, QStringLiteral("pw-first"));
    }

    auto* mainButton = child<QPushButton>(window, "mainBtn");
    QTRY_VERIFY_WITH_TIMEOUT(mainButton->isEnabled(), TestLimits::kHungMs);
    QTest::mouseClick(mainButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ServiceContent::recordedStarts().size(), startsBefore + 1, TestLimits::kHungMs);
    QVERIFY2(ServiceContent::recordedStarts().last().contains(QLatin1String("token-first")),
             qPrintable(ServiceContent::recordedStarts().last()));
    const QList<RecordedRequest> tokens = service.requests("/api/web/token");
    QCOMPARE(tokens.size(), 1);
    // The single token request carried the cookie of "first", not "second".
    QCOMPARE(tokens.first().cookies.value("session"), QByteArray("first"));
    QTRY_VERIFY_WITH_TIMEOUT(mainButton->isEnabled(), TestLimits::kHungMs);
}

void TestWiring::closingTheDialogQuitsInTheSameCall()
{
    LoginDialog* dialog = LauncherGlobals::LOGIN_DIALOG.data();
    QEventLoop loop;
    bool quitWithinReject = false;
    // reject() runs inside loop.exec(); the flag records whether the loop had already stopped
    // before reject() returned.
    QTimer::singleShot(0, &loop, [&] {
        dialog->reject();
        // goToMenu(0) has asked every running loop of this thread to end before reject() returned.
        quitWithinReject = !loop.isRunning();
    });
    // If quit never comes, this timer exits with 2, so the comparison fails instead of hanging.
    QTimer::singleShot(TestLimits::kHungMs, &loop, [&] { loop.exit(2); });
    QCOMPARE(loop.exec(), 0);
    QVERIFY(quitWithinReject);
    QVERIFY(!dialog->isVisible());
}

BRINDLEMOOR_NET_TEST_MAIN(TestWiring)
#include "test_wiring.moc"
