#pragma once

#include "gameserverinfo.h"
#include "settings.h"

#include <QListWidgetItem>
#include <QMainWindow>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

class QCheckList;
class Ui_MainWindow;

// The window a user spends their time in: the server list, the selected server's details, the main button
// that patches the server and then starts its game once per checked account, and the patch progress.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The product waits this long between two game starts and between two timed update checks; tests shorten
    // them before the window is made.
    static constexpr int DefaultLaunchDelayMs = 3000;
    static constexpr int DefaultUpdateIntervalMs = 300000;
    static int launchDelayMs();
    static void setLaunchDelayMs(int ms);
    static int updateIntervalMs();
    static void setUpdateIntervalMs(int ms);

    explicit MainWindow(QWidget* parent);
    ~MainWindow() override;

    void setServerStatus(bool online);
    void requestUpdateCheck();
    void toggleUpdateUI(bool on);
    void beginLaunch();

signals:
    void requestFetchServers();
    void requestGameserver(int gameserver_index);
    void requestToken(const QString& user, const QString& gameserver);
    void openLoginDialog();
    void checkForUpdates(int gameserver_index);
    void requestPop(const QString& gameserver);
    void requestSwitchUser(const QString& user);

public slots:
    void goToMenu(int result);
    void createServerWidget(QVector<QPixmap*> icons, int gameserver_index, bool installed,
                            const GameServerInfo& serverInfo);
    void gameserverSelected(QListWidgetItem* item);
    void enableServer(int gameserver_index, bool gameserver_supported, bool updateAvailable);
    void gameserverRequested();
    void onFetchFailed(QString errorString);
    void onPatchSuccess();
    void onPatchFailed(int error);
    // The size is 64-bit: game files reach several GiB.
    void updateFilename(QString filename, qint64 size);
    void updateFileProgress(float percentage);
    void clearFilename();
    void loginResponse(QString user, bool success, QString message);
    void tokenResponse(bool success, QString message, QString token);
    void launchGame(const QString& gameserver, const QString& token);
    void postLaunch();
    void makeContextMenu(const QPoint& pos);
    void onExit();
    void updatePop(QString gameserver, int pop);

private:
    // The record at selectedIndex, or an empty one when there is none.
    bool hasSelection() const;
    GameServerInfo selectedRecord() const;
    void disconnectPatcher();
    void openSettings();

    Ui_MainWindow* ui;
    QPointer<Settings> settings;
    QVector<GameServerInfo> servers;
    QPointer<QCheckList> accountPicker;
    QStringList launchQueue;
    int selectedIndex = 0;
    bool launching = false;
    int totalFiles = 0;
    int currentFile = 0;
    QTimer* updateTimer = nullptr;
};
