#include "logindialog.h"

#include "credentialsdialog.h"
#include "plainmessage.h"
#include "ui_logindialog.h"
#include "version.h"

#include <QCompleter>
#include <QMessageBox>
#include <QStringListModel>
#include <QWindow>

namespace {

const QString kWaitingSheet =
    QStringLiteral("#LoginDialog { border-image: url(:/images/init.png); }\nQLineEdit { border: none;}\n");
const QString kSignInSheet =
    QStringLiteral("#LoginDialog { border-image: url(:/images/sign_in.png); }\nQLineEdit { border: none;}\n");

} // namespace

LoginDialog::LoginDialog(QWidget* parent)
    : QDialog(parent)
    , credentials(nullptr)
    , ui(new Ui_LoginDialog)
{
    ui->setupUi(this);

    ui->usernameEntry->hide();
    ui->passwordEntry->hide();
    ui->button->hide();
    setStyleSheet(kWaitingSheet);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QStringLiteral("Brindlemoor - Login"));
    ui->versionLabel->setText(QStringLiteral("Launcher v%1").arg(Launcher::version()));

    credDialog = new CredentialsDialog(this);
    credDialog->setUsers(credentials.users());

    // On screen before the dialog itself; only the dialog hides it, so it has no button and no close button.
    updateBox = new QMessageBox(QMessageBox::Information, QString(),
                                QStringLiteral("Checking for launcher updates..."));
    // A message box blocks every other window by default; the dialog below must still take its tick, its
    // stored-credentials button and a close while the check runs. Set first: it would reset the flags.
    updateBox->setWindowModality(Qt::NonModal);
    updateBox->setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    updateBox->setStandardButtons(QMessageBox::NoButton);
    updateBox->show();
    // Shown before the dialog, the box ends up behind it once a window manager maps the dialog on top.
    winId();
    connect(windowHandle(), &QWindow::activeChanged, updateBox.data(), [this] {
        if (updateBox->isVisible() && windowHandle()->isActive())
            updateBox->raise();
    });

    connect(ui->button, &QPushButton::clicked, this, &LoginDialog::onButton);
    connect(ui->usernameEntry, &QLineEdit::textChanged, this, &LoginDialog::onUsernameChanged);
    connect(ui->credButton, &QPushButton::clicked, credDialog, [this] { credDialog->open(); });
    connect(credDialog, &CredentialsDialog::credentialsRemoved, this, &LoginDialog::onCredentialsRemoved);
    connect(credDialog, &QDialog::rejected, this, &LoginDialog::credDialogCancelled);

    completer = new QCompleter(credentials.users(), this);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    ui->usernameEntry->setCompleter(completer);
}

LoginDialog::~LoginDialog()
{
    if (updateBox)
        updateBox->deleteLater();
    delete ui;
}

void LoginDialog::skipLauncherCheck()
{
    if (updateBox)
        updateBox->hide();
    setStyleSheet(kSignInSheet);
    ui->usernameEntry->show();
    ui->passwordEntry->show();
    ui->button->show();
    // Shown in the same call, so no character is ever painted unmasked.
    ui->passwordEntry->setEchoMode(QLineEdit::Password);
}

void LoginDialog::onButton()
{
    const QString name = ui->usernameEntry->text();
    const QString password = ui->passwordEntry->text();
    if (name.isEmpty()) {
        PlainMessage::information(this, QStringLiteral("Invalid credentials"),
                                  QStringLiteral("Please enter a username"));
        return;
    }
    if (password.isEmpty()) {
        PlainMessage::information(this, QStringLiteral("Invalid credentials"),
                                  QStringLiteral("Please enter a password"));
        return;
    }
    emit attemptLogin(name, password);
}

void LoginDialog::onLoginResponse(QString user, bool success, QString message)
{
    Q_UNUSED(user)
    if (!success) {
        PlainMessage::warning(this, QStringLiteral("Login failed"), message);
        return;
    }
    if (ui->checkBox->isChecked()) {
        credentials.store(ui->usernameEntry->text().toLower(), ui->passwordEntry->text());
        const QStringList users = credentials.users();
        credDialog->setUsers(users);
        resetCompleterModel(users);
    }
    accept();
}

void LoginDialog::onLauncherUpdating()
{
    if (updateBox)
        updateBox->setText(QStringLiteral("Downloading new launcher..."));
}

void LoginDialog::onLauncherUpdated(QString executableName)
{
    Q_UNUSED(executableName)
    if (updateBox)
        updateBox->hide();
}

void LoginDialog::onUsernameChanged(QString text)
{
    const QString key = text.toLower();
    if (!credentials.contains(key))
        return;
    QString password;
    credentials.fill(key, password);
    ui->passwordEntry->setText(password);
    password.fill(QLatin1Char('x'));
}

void LoginDialog::onCredentialsRemoved(QStringList users)
{
    credentials.removeUsers(users);
    resetCompleterModel(credentials.users());
}

void LoginDialog::credDialogCancelled()
{
    credDialog->setUsers(credentials.users());
}

void LoginDialog::resetCompleterModel(const QStringList& users)
{
    // The completer releases the model it owned before.
    completer->setModel(new QStringListModel(users, completer));
}
