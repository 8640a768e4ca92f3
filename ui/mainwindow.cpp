/*
 * Shows the server list with the chosen server's details, and takes one play press through
 * patching and then one game start per checked account. Rows come from createServerWidget, and the
 * servers vector is indexed both by each ServerWidget's index and by selectedIndex; enableServer
 * later sets a row's checked, supported and update state. A main-button press locks the form
 * through toggleUpdateUI, connects the selected server's Patcher to the progress labels, queues
 * the checked accounts and asks for the server. After onPatchSuccess, beginLaunch takes one queued
 * account per call, and each tokenResponse starts that game and schedules the next call after the
 * launch delay.
 */
#include "mainwindow.h"

#include "globals.h"
#include "patcher.h"
#include "plainmessage.h"
#include "qchecklist.h"
#include "serverlistworker.h"
#include "serverutil.h"
#include "serverwidget.h"
#include "settingsdialog.h"
#include "startenvironment.h"
#include "storageutil.h"
#include "ui_mainwindow.h"
#include "version.h"
#include "windowkeys.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QFile>
#include <QFont>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardItem>
#include <QUrl>

namespace {

// Shared by every window through the static accessors. The constructor copies g_updateIntervalMs
// into its timer once, so a change reaches only windows made later, while g_launchDelayMs is read
// at each scheduling.
int g_launchDelayMs = MainWindow::DefaultLaunchDelayMs;
int g_updateIntervalMs = MainWindow::DefaultUpdateIntervalMs;

// One image for every state of the button.
const QString& simpleBtnStyle()
{
    // %1 is the image name filled in by arg(): arg("play") gives url(:/images/play.png).
    static const QString style = QStringLiteral("QPushButton {\n"
                                                "\tborder: none;\n"
                                                "\tbackground-image: url(:/images/%1.png);\n"
                                                "\tbackground-repeat: no-repeat;\n"
                                                "\tbackground-attachment: fixed;\n"
                                                "}");
    return style;
}

// An image family with its pressed, hover and disabled images.
const QString& mainBtnStyle()
{
    // One arg() call fills every %1 with the same name, so "update" gives update.png,
    // update_clicked.png, update_hover.png and update_disabled.png.
    static const QString style =
        simpleBtnStyle() + QStringLiteral("\n\n"
                                          "QPushButton::pressed {\n"
                                          "\tbackground-image: url(:/images/%1_clicked.png);\n"
                                          "}\n"
                                          "\n"
                                          "QPushButton::hover:!pressed {\n"
                                          "\tbackground-image: url(:/images/%1_hover.png);\n"
                                          "}\n"
                                          "\n"
                                          "QPushButton::disabled {\n"
                                          "\tbackground-image: url(:/images/%1_disabled.png);\n"
                                          "}");
    return style;
}

QString statusSheet(bool online)
{
    // Picks server_online.png or server_offline.png as the label's background, drawn at its left.
    return QStringLiteral("color: black;\n"
                          "background-image: url(:/images/server_%1.png);\n"
                          "background-repeat:no-repeat;\n"
                          "background-position:left;\n")
        .arg(online ? QLatin1String("online") : QLatin1String("offline"));
}

const QString& populationText()
{
    static const QString text = QStringLiteral("Wumbles Online: %1");
    return text;
}

// Null when the row has no item widget or its widget is no ServerWidget; every caller checks for
// that.
ServerWidget* serverWidgetOf(QListWidget* list, QListWidgetItem* item)
{
    return dynamic_cast<ServerWidget*>(list->itemWidget(item));
}

} // namespace

int MainWindow::launchDelayMs()
{
    return g_launchDelayMs;
}

void MainWindow::setLaunchDelayMs(int ms)
{
    g_launchDelayMs = ms;
}

int MainWindow::updateIntervalMs()
{
    return g_updateIntervalMs;
}

void MainWindow::setUpdateIntervalMs(int ms)
{
    g_updateIntervalMs = ms;
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui_MainWindow)
{
    ui->setupUi(this);
    // Appended to the form's sheet rather than replacing it, so the form's own rules stay in
    // force.
    ui->listWidget->setStyleSheet(ui->listWidget->styleSheet() +
                                  QStringLiteral("\nQListView::item { margin-left: 18px; }"));

    // A child of the window itself, not of the form, so that it lies above the form.
    accountPicker = new QCheckList(this);
    // Fixed position and size in window pixels, outside any layout.
    accountPicker->setGeometry(970, 34, 130, 24);
    const QFont pickerFont(QStringLiteral("ImpressBT"), 12);
    accountPicker->setFont(pickerFont);
    accountPicker->lineEdit()->setFont(pickerFont);

    ui->listWidget->setSelectionMode(QAbstractItemView::SingleSelection);
    setWindowTitle(QStringLiteral("Brindlemoor | %1").arg(Launcher::version()));
    ui->progressBar->hide();
    ui->fileLabel->hide();
    ui->fileCountLabel->hide();
    // A server's key and a game file's name come from the service: shown as their characters, never as
    // markup.
    ui->nameLabel->setTextFormat(Qt::PlainText);
    ui->fileLabel->setTextFormat(Qt::PlainText);

    // Activating a row selects it and asks for an update check at once, rather than at the next
    // timer tick.
    connect(ui->listWidget, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        gameserverSelected(item);
        requestUpdateCheck();
    });
    connect(ui->mainBtn, &QPushButton::clicked, this, &MainWindow::gameserverRequested);
    connect(ui->exitBtn, &QPushButton::clicked, this, &MainWindow::onExit);

    settings = new Settings(this, StorageUtil::getSettingsPath());
    connect(ui->settingsBtn, &QPushButton::clicked, this, &MainWindow::openSettings);

    // Nothing is selected yet; gameserverSelected enables the button once a row is chosen.
    ui->mainBtn->setEnabled(false);
    totalFiles = 0;

    connect(this, &QWidget::customContextMenuRequested, this, &MainWindow::makeContextMenu);
    setContextMenuPolicy(Qt::CustomContextMenu);

    // Each tick calls requestUpdateCheck, which does nothing without a selection or while the list
    // is disabled during a patch, so the timer can run for the window's whole life.
    updateTimer = new QTimer(this);
    updateTimer->setInterval(g_updateIntervalMs);
    updateTimer->setSingleShot(false);
    connect(updateTimer, &QTimer::timeout, this, &MainWindow::requestUpdateCheck);
    updateTimer->start();

    // Each time a sign-in shows the window, the keys go where its first showing puts them (the first of its
    // tab chain, the main button), never back to the exit button that hid it.
    WindowKeys::comeBack(this, [this] {
        if (QWidget* focused = focusWidget())
            focused->clearFocus();
    });
}

MainWindow::~MainWindow()
{
    delete ui;
}

bool MainWindow::hasSelection() const
{
    // An index outside servers, or a negative one, counts as no selection, and in that case
    // selectedRecord returns a default GameServerInfo.
    return selectedIndex >= 0 && selectedIndex < servers.size();
}

GameServerInfo MainWindow::selectedRecord() const
{
    if (!hasSelection())
        return GameServerInfo();
    return servers.at(selectedIndex);
}

void MainWindow::setServerStatus(bool online)
{
    ui->statusLabel->setText(online ? QStringLiteral("Online") : QStringLiteral("Offline"));
    ui->statusLabel->setStyleSheet(statusSheet(online));
}

void MainWindow::requestUpdateCheck()
{
    // toggleUpdateUI disables the list during a patch, so no check is asked for while one runs.
    if (hasSelection() && ui->listWidget->isEnabled())
        emit checkForUpdates(selectedIndex);
}

void MainWindow::goToMenu(int result)
{
    // A result of 0 quits the application; any other result shows the window again with the list
    // enabled.
    if (result == 0) {
        QCoreApplication::quit();
        return;
    }
    ui->listWidget->setEnabled(true);
    // Highlights the first row only: the selection, the details and the main button stay.
    if (ui->listWidget->count() > 0)
        ui->listWidget->setCurrentItem(ui->listWidget->item(0));
    show();
}

void MainWindow::createServerWidget(QVector<QPixmap*> icons, int gameserver_index, bool installed,
                                    const GameServerInfo& serverInfo)
{
    // gameserverSelected reads servers.at(widget->index), so gameserver_index has to equal the
    // position this call appends at: 0 for the first call, 1 for the second.
    const bool first = servers.isEmpty();
    servers.append(serverInfo);

    auto* item = new QListWidgetItem(ui->listWidget, 0);
    // The item takes the icons over; the list takes the item widget over.
    auto* widget = new ServerWidget(nullptr, icons, gameserver_index, serverInfo.name, installed, false);
    ui->listWidget->setItemWidget(item, widget);
    // A click on the row's own widget does what an activation does: it makes the row current,
    // shows its details and asks for an update check.
    connect(widget, &QPushButton::clicked, this, [this, item] {
        ui->listWidget->setCurrentItem(item);
        gameserverSelected(item);
        requestUpdateCheck();
    });
    item->setSizeHint(widget->sizeHint());

    // setCurrentItem only highlights the row; the details and the main button stay unset until it
    // is clicked or activated.
    if (first)
        ui->listWidget->setCurrentItem(item);
}

void MainWindow::gameserverSelected(QListWidgetItem* item)
{
    ServerWidget* widget = serverWidgetOf(ui->listWidget, item);
    // Rows whose index lies outside servers are ignored, which keeps servers.at below in range.
    if (!widget || widget->index < 0 || widget->index >= servers.size())
        return;
    const GameServerInfo& record = servers.at(widget->index);

    // The button's images follow the row's state: not_supported as a single image when the server
    // is unsupported, otherwise update or play when installed, otherwise download_now.
    if (!widget->supported)
        ui->mainBtn->setStyleSheet(simpleBtnStyle().arg(QStringLiteral("not_supported")));
    else if (widget->installed)
        ui->mainBtn->setStyleSheet(
            mainBtnStyle().arg(widget->updateAvailable ? QStringLiteral("update") : QStringLiteral("play")));
    else
        ui->mainBtn->setStyleSheet(mainBtnStyle().arg(QStringLiteral("download_now")));
    // No second patch while game starts are still pending.
    ui->mainBtn->setEnabled(!launching);

    selectedIndex = widget->index;

    static const QString nameText = QStringLiteral("Name: %1");
    static const QString dateText = QStringLiteral("Date: %1");
    ui->nameLabel->setText(nameText.arg(ServerUtil::getDisplayName(record.name)));
    ui->dateLabel->setText(dateText.arg(record.date.toString(QStringLiteral("MMMM yyyy"))));
    // A negative population, which updatePop treats as offline, is shown as 0.
    ui->popLabel->setText(populationText().arg(qMax(0, record.population)));
    qDebug() << "gameserver selected:" << record.name;
    setServerStatus(record.online);
    // The answer comes back through updatePop, which drops it if the selection has moved to
    // another server by then.
    emit requestPop(record.name);
}

void MainWindow::enableServer(int gameserver_index, bool gameserver_supported, bool updateAvailable)
{
    qDebug() << "enable server:" << gameserver_index << updateAvailable;
    for (int row = 0; row < ui->listWidget->count(); ++row) {
        QListWidgetItem* item = ui->listWidget->item(row);
        ServerWidget* widget = serverWidgetOf(ui->listWidget, item);
        if (!widget || widget->index != gameserver_index)
            continue;
        qDebug() << "updating widget..";
        // An update is flagged only for a supported server; checked marks that the check has
        // answered for this row.
        widget->updateAvailable = gameserver_supported && updateAvailable;
        widget->checked = true;
        widget->supported = gameserver_supported;
        widget->setEnabled(true);
        // An item that was enabled already repaints its badge too.
        widget->update();
        // The details and main button are refreshed only for the selected row. Only the first row
        // with this index is changed before the return.
        if (selectedIndex == gameserver_index)
            gameserverSelected(item);
        return;
    }
}

void MainWindow::onFetchFailed(QString errorString)
{
    PlainMessage::warning(this, QStringLiteral("Network Error : ") + errorString,
                          QStringLiteral("Could not fetch gameserver information. Please check your internet "
                                         "connection, and restart your launcher."));
}

void MainWindow::updatePop(QString gameserver, int pop)
{
    if (!hasSelection())
        return;
    GameServerInfo& record = servers[selectedIndex];
    // Answers for any server but the selected one are dropped. A population of 0 or more means
    // online, so -1 marks the server offline and shows 0.
    if (record.name != gameserver)
        return;
    record.online = pop >= 0;
    record.population = pop;
    setServerStatus(record.online);
    ui->popLabel->setText(populationText().arg(qMax(0, pop)));
}

void MainWindow::makeContextMenu(const QPoint& pos)
{
    auto* menu = new QMenu(this);
    // The menu deletes itself once closed, so menus from repeated right-clicks do not pile up as
    // children of the window.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* open = menu->addAction(QStringLiteral("Open Application Folder"));
    connect(open, &QAction::triggered, open,
            [] { QDesktopServices::openUrl(QUrl::fromLocalFile(StorageUtil::getRootFolder())); });
    menu->popup(mapToGlobal(pos));
}

void MainWindow::openSettings()
{
    if (!hasSelection())
        return;
    // The window's store may be older than the file (a server's own menu saves through a store of its own):
    // the dialog shows, and its OK writes back, what is stored now.
    settings->read();
    // exec() blocks until the dialog closes, and the dialog is destroyed when this method returns.
    SettingsDialog dialog(this, settings, servers.at(selectedIndex).name);
    dialog.exec();
}

void MainWindow::postLaunch()
{
    ui->mainBtn->setEnabled(true);
    ui->fileLabel->clear();
    emit checkForUpdates(selectedIndex);
}

void MainWindow::toggleUpdateUI(bool on)
{
    if (on) {
        // The pressed button, disabled, would hand the focus on to the settings button, where a Space typed
        // meanwhile opens the settings. The focus rests on nothing until the person moves it.
        if (ui->mainBtn->hasFocus())
            ui->mainBtn->clearFocus();
        // While on, the list, the main button, exit and the account picker are all disabled, so no
        // second patch and no exit can start during this one; the bar starts again at 0.
        ui->listWidget->setEnabled(false);
        ui->mainBtn->setEnabled(false);
        ui->mainBtn->hide();
        ui->progressBar->setValue(0);
        ui->progressBar->show();
        ui->fileLabel->clear();
        ui->fileLabel->show();
        ui->fileCountLabel->clear();
        ui->fileCountLabel->show();
        ui->exitBtn->setEnabled(false);
        accountPicker->setEnabled(false);
    } else {
        // Off hides the progress widgets and enables everything again; the bar's value is left as
        // it is, since the next switch on resets it.
        ui->progressBar->hide();
        ui->fileLabel->hide();
        ui->listWidget->setEnabled(true);
        ui->mainBtn->setEnabled(true);
        ui->mainBtn->show();
        ui->fileCountLabel->hide();
        ui->exitBtn->setEnabled(true);
        accountPicker->setEnabled(true);
    }
}

void MainWindow::gameserverRequested()
{
    toggleUpdateUI(true);

    QPointer<Patcher> patcher;
    if (LauncherGlobals::SERVER_LIST_WORKER)
        patcher = LauncherGlobals::SERVER_LIST_WORKER->getPatcher(selectedIndex);
    // The QPointer is null when there is no worker, no patcher for the index, or a patcher already
    // destroyed. In that case totalFiles stays 0 and no progress signals are connected.
    if (patcher) {
        totalFiles = patcher->queuedFileCount();
        // A check that answers between this read and the start of the run changes what the run downloads.
        connect(patcher.data(), &Patcher::patchStart, this,
                [this](int fileCount) { totalFiles = fileCount; });
        connect(patcher.data(), &Patcher::fileStart, this, &MainWindow::updateFilename);
        // Queued, so each progress value reaches the bar through this window's event loop rather
        // than inside the patcher's emit.
        connect(patcher.data(), &Patcher::fileProgress, this, &MainWindow::updateFileProgress,
                Qt::QueuedConnection);
        connect(patcher.data(), &Patcher::fileFinish, this, &MainWindow::clearFilename);
    } else {
        totalFiles = 0;
    }
    currentFile = 0;
    qDebug() << "Starting token request process..";

    launchQueue.clear();
    // Queues, in list order, the data under Qt::UserRole + 1 of each row whose check state is
    // Qt::Checked. Rows with no check-state data fail the conversion and are skipped.
    QStandardItemModel* model = accountPicker->itemModel;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QStandardItem* account = model->item(row);
        bool converts = false;
        const int state = account->data(Qt::CheckStateRole).toInt(&converts);
        if (converts && state == Qt::Checked)
            launchQueue.append(account->data(Qt::UserRole + 1).toString());
    }

    // Only the index is sent. The queue filled above is used later, one account at a time, by
    // beginLaunch.
    emit requestGameserver(selectedIndex);
}

void MainWindow::updateFilename(QString filename, qint64 size)
{
    // One pass, so that a '%' in a file name is shown as it is.
    ui->fileLabel->setText(
        QStringLiteral("%1 (%2 KB)").arg(filename, QString::number(double(size) / 1024.0, 'f', 3)));
    // currentFile counts the files already finished, so the file starting now is currentFile + 1:
    // after 2 finished files of 5, "File 3 out of 5".
    ui->fileCountLabel->setText(QStringLiteral("File %1 out of %2").arg(currentFile + 1).arg(totalFiles));
}

void MainWindow::updateFileProgress(float percentage)
{
    // percentage is taken as a fraction, so 0.42 sets the bar to 42.
    ui->progressBar->setValue(int(percentage * 100));
}

void MainWindow::clearFilename()
{
    ++currentFile;
}

void MainWindow::disconnectPatcher()
{
    if (!LauncherGlobals::SERVER_LIST_WORKER)
        return;
    const QPointer<Patcher> patcher = LauncherGlobals::SERVER_LIST_WORKER->getPatcher(selectedIndex);
    // Drops every connection from that patcher to this window, the patchStart lambda included, so
    // the next press does not add a second set. The list stays disabled during a patch, so
    // selectedIndex still names the same patcher here.
    if (patcher)
        QObject::disconnect(patcher.data(), nullptr, this, nullptr);
}

void MainWindow::onPatchSuccess()
{
    disconnectPatcher();
    // Each row carrying the selected index is marked installed and up to date and shown again, and
    // the launches begin after the loop.
    for (int row = 0; row < ui->listWidget->count(); ++row) {
        QListWidgetItem* item = ui->listWidget->item(row);
        ServerWidget* widget = serverWidgetOf(ui->listWidget, item);
        if (!widget || widget->index != selectedIndex)
            continue;
        widget->installed = true;
        widget->updateAvailable = false;
        gameserverSelected(item);
    }
    beginLaunch();
}

void MainWindow::onPatchFailed(int error)
{
    Q_UNUSED(error) // every code gets the same advice
    disconnectPatcher();
    PlainMessage::warning(this, QStringLiteral("Network Error"),
                          QStringLiteral("Could not download update files. Please check your internet "
                                         "connection, and restart your launcher."));
    toggleUpdateUI(false);
}

void MainWindow::beginLaunch()
{
    toggleUpdateUI(false);
    ui->mainBtn->setEnabled(false);

    // An empty queue ends the run: launching is cleared, which lets gameserverSelected enable the
    // button again, and a fresh update check is asked for. With no account checked this happens
    // right after the patch.
    if (launchQueue.isEmpty()) {
        launching = false;
        ui->mainBtn->setEnabled(true);
        ui->fileLabel->clear();
        emit checkForUpdates(selectedIndex);
        return;
    }

    launching = true;
    // One account per call. tokenResponse schedules the next call after g_launchDelayMs, so the
    // games of several accounts start one delay apart.
    const QString user = launchQueue.takeFirst();
    qDebug().noquote() << QStringLiteral("Launching Mopplewick for %1...").arg(user);
    emit requestToken(user, selectedRecord().name);
}

void MainWindow::tokenResponse(bool success, QString message, QString token)
{
    ui->progressBar->setValue(100);
    ui->fileLabel->setText(QStringLiteral("Launching game..."));
    ui->fileCountLabel->hide();

    if (success) {
        launchGame(selectedRecord().name, token);
    } else {
        PlainMessage::warning(this, QStringLiteral("Login Token Error"),
                              QStringLiteral("Could not create login token for the gameserver.\nReason: ") +
                                  message);
    }
    // A failed token also goes on to the next account, so one refusal does not stop the rest of
    // the queue.
    QTimer::singleShot(g_launchDelayMs, this, &MainWindow::beginLaunch);
}

void MainWindow::launchGame(const QString& gameserver, const QString& token)
{
    const QString endpoint = selectedRecord().gameEndpoint;
    // first is the program and second its working directory. An empty program skips this account's
    // start with only a debug line.
    const QPair<QString, QString> target = StorageUtil::resolveLaunchTarget(gameserver);
    const QString& program = target.first;
    if (program.isEmpty()) {
        qDebug() << "Unable to resolve game executable for" << gameserver;
        return;
    }

    // Adds execute bits for everyone on top of the file's current permissions. A failure is only
    // logged, and the start is still tried.
    const QFile::Permissions executable =
        QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    if (!QFile::setPermissions(program, QFile::permissions(program) | executable))
        qDebug() << "Unable to set execute permission on" << program;

    // The arguments are the token and the endpoint, then the language only when it is not english,
    // so "french" makes three arguments.
    QStringList arguments{token, endpoint};

    // Read again before each start, so a choice saved through another store since the last read is
    // used.
    settings->read();
    const QJsonObject serverSettings = settings->serverSettings(gameserver);
    const QString language =
        serverSettings.value(QLatin1String("language")).toString(QStringLiteral("english"));
    if (language != QLatin1String("english"))
        arguments.append(language);

    // An empty stored backend falls back to the first one the server offers, or to an empty value
    // when it offers none.
    QString backend = serverSettings.value(QLatin1String("graphicsBackend")).toString();
    if (backend.isEmpty()) {
        const QStringList backends = ServerUtil::availableGraphicsBackends(gameserver);
        backend = backends.isEmpty() ? QString() : backends.first();
    }
    // This changes the launcher's own environment. The game gets the value from the copy of the
    // start environment below.
    qputenv("BMA_GRAPHICS_BACKEND", backend.toUtf8());

    // The game gets the environment the launcher was started with, not what the launcher set for itself.
    QProcessEnvironment environment = StartEnvironment::get();
    environment.insert(QStringLiteral("BMA_GRAPHICS_BACKEND"), backend);
    QProcess game;
    game.setProgram(program);
    game.setArguments(arguments);
    game.setWorkingDirectory(target.second);
    game.setProcessEnvironment(environment);
    // Detached, so the game keeps running after this QProcess goes out of scope and after the
    // launcher exits.
    game.startDetached();
}

void MainWindow::loginResponse(QString user, bool success, QString message)
{
    Q_UNUSED(message) // the login dialog reports it
    if (!success)
        return;
    const QString name = user.toLower();
    // Accounts are kept in lower case, so "Ann" and "ann" share one row. After a sign-in only that
    // account is checked, and it is added as checked when new.
    const int found = accountPicker->findData(name, Qt::DisplayRole, Qt::MatchCaseSensitive);
    QStandardItemModel* model = accountPicker->itemModel;
    for (int row = 0; row < model->rowCount(); ++row)
        model->item(row)->setData(int(Qt::Unchecked), Qt::CheckStateRole);
    if (found < 0)
        accountPicker->addCheckItem(name, name, Qt::Checked);
    else
        model->item(found)->setData(int(Qt::Checked), Qt::CheckStateRole);
}

void MainWindow::onExit()
{
    ui->progressBar->hide();
    ui->fileLabel->hide();
    ui->fileCountLabel->hide();
    ui->listWidget->clearSelection();
    // Drops any accounts still waiting to start, so a later press does not launch them.
    launchQueue.clear();
    hide();
    totalFiles = 0;
    emit openLoginDialog();
}
