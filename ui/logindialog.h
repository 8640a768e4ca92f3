#pragma once

#include "credentials.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

class CredentialsDialog;
class QCompleter;
class QLineEdit;
class QMessageBox;
class Ui_LoginDialog;

// The first window: waits for the launcher check, then signs users in, with the stored passwords of the
// vault it owns.
class LoginDialog : public QDialog
{
    Q_OBJECT

public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    // Ends the waiting look; safe to call again.
    void skipLauncherCheck();

signals:
    void checkLauncher();
    void attemptLogin(QString user, QString pass);

public slots:
    void onButton();
    void onLoginResponse(QString user, bool success, QString message);
    void onLauncherUpdating();
    void onLauncherUpdated(QString executableName);
    void onUsernameChanged(QString text);
    void onCredentialsRemoved(QStringList users);
    void credDialogCancelled();

private:
    void resetCompleterModel(const QStringList& users);
    void endSignIn();
    // Gives a field the keys, its text selected, by the rule written beside it.
    void focusField(QLineEdit* field);
    void credDialogClosed();
    // The window a box of the dialog stands above.
    QWidget* boxParent();

    Credentials credentials;
    Ui_LoginDialog* ui;
    QPointer<QMessageBox> updateBox;
    QPointer<CredentialsDialog> credDialog;
    QPointer<QCompleter> completer;

    // The sign-in on its way: what was sent is what "Remember me" stores, whatever the fields hold by then.
    bool signingIn = false;
    QString sentUser;
    QString sentPassword;
    // A focus move that waits for "Manage Stored Credentials" to close.
    QLineEdit* pendingFocus = nullptr;
};
