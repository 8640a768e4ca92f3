#include "logindialog.h"

#include "credentialsdialog.h"
#include "passthroughcompleter.h"
#include "plainmessage.h"
#include "ui_logindialog.h"
#include "version.h"
#include "windowkeys.h"

#include <QMessageBox>
#include <QStringListModel>
#include <QWindow>
#include <memory>
#include <utility>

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
    // Keys typed while the check runs go nowhere: the focus would rest on "Remember me", where a Space ticks
    // it, or on "Manage Stored Credentials". A click still reaches both.
    ui->checkBox->setFocusPolicy(Qt::NoFocus);
    ui->credButton->setFocusPolicy(Qt::NoFocus);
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
    // A dialog window, so that the window system keeps it above the login dialog as its transient.
    updateBox->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    updateBox->setStandardButtons(QMessageBox::NoButton);
    winId();
    updateBox->winId();
    updateBox->windowHandle()->setTransientParent(windowHandle());
    // WindowKeys keeps it above the dialog, whatever manages the stacking.
    updateBox->show();
    // Shown before the login dialog, the box went to the window manager while its parent was unknown there,
    // and is no transient of it. Shown again once the dialog is active, the window manager takes it as the
    // dialog's (minimised and restored with it).
    auto remap = std::make_shared<QMetaObject::Connection>();
    *remap = connect(windowHandle(), &QWindow::activeChanged, updateBox.data(), [this, remap] {
        if (!windowHandle()->isActive())
            return;
        QObject::disconnect(*remap);
        if (updateBox->isVisible()) {
            updateBox->hide();
            updateBox->show();
        }
    });

    connect(ui->button, &QPushButton::clicked, this, &LoginDialog::onButton);
    connect(ui->usernameEntry, &QLineEdit::textChanged, this, &LoginDialog::onUsernameChanged);
    connect(ui->credButton, &QPushButton::clicked, credDialog, [this] { credDialog->open(); });
    connect(credDialog, &CredentialsDialog::credentialsRemoved, this, &LoginDialog::onCredentialsRemoved);
    connect(credDialog, &QDialog::rejected, this, &LoginDialog::credDialogCancelled);
    connect(credDialog, &QDialog::finished, this, &LoginDialog::credDialogClosed);

    completer = new PassThroughCompleter(credentials.users(), this);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    ui->usernameEntry->setCompleter(completer);

    // Whenever the form is brought back (after the main window's exit, at the end of the check), Username.
    WindowKeys::comeBack(this, [this] {
        if (ui->usernameEntry->isVisibleTo(this))
            focusField(ui->usernameEntry);
    });
}

LoginDialog::~LoginDialog()
{
    if (updateBox)
        updateBox->deleteLater();
    delete ui;
}

void LoginDialog::skipLauncherCheck()
{
    const bool appearing = ui->usernameEntry->isHidden();
    if (updateBox)
        updateBox->hide();
    setStyleSheet(kSignInSheet);
    ui->usernameEntry->show();
    ui->passwordEntry->show();
    ui->button->show();
    // Shown in the same call, so no character is ever painted unmasked.
    ui->passwordEntry->setEchoMode(QLineEdit::Password);
    if (!appearing)
        return;
    // Reached with Tab; a click leaves the keys in the field, as on the launcher's own platform, so the rest
    // of a password typed after a click on "Remember me", or once "Manage Stored Credentials" has closed,
    // goes on in it, and Return signs in rather than opening that dialog again.
    ui->checkBox->setFocusPolicy(Qt::TabFocus);
    ui->credButton->setFocusPolicy(Qt::TabFocus);
    // Minimised with the update box (its title bar has the button whatever it asks), the dialog would stay
    // out of sight once the check ends.
    WindowKeys::bringBack(this);
}

// The keyboard focus follows one rule. The dialog moves it only
// - when the form appears under a person's hands: at the end of the check, and when the main window's exit
//   shows the dialog again (WindowKeys brings it back, restored and active). Username then takes the keys,
//   its text selected, so a new name typed at once replaces the last one, never the kept password;
// - after a box the dialog raised itself: Password after a refusal, the empty field after "Invalid
//   credentials", its text selected, so what is typed at once replaces it and Return sends it;
// - when "Manage Stored Credentials" closes: back to the field the keys were in, Username when none;
// - when Sign in, pressed from the keyboard, waits for the answer: Password, not the next in the tab chain.
// While "Manage Stored Credentials" is open, a move waits until it closes: a move into a window that a
// modal one blocks is lost with the keyboard. Everything else is the toolkit's: a window restored, clicked
// or activated in any other way gets its own focus widget back, where the person was typing.
void LoginDialog::focusField(QLineEdit* field)
{
    if (credDialog->isVisible()) {
        pendingFocus = field;
        return;
    }
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
}

void LoginDialog::credDialogClosed()
{
    if (QLineEdit* pending = std::exchange(pendingFocus, nullptr)) {
        focusField(pending);
        return;
    }
    const QWidget* current = focusWidget();
    if (current != ui->usernameEntry && current != ui->passwordEntry && ui->usernameEntry->isVisible())
        ui->usernameEntry->setFocus(Qt::OtherFocusReason);
}

QWidget* LoginDialog::boxParent()
{
    // Above the window on top, which the window system gives the keys back to once the box is closed.
    if (credDialog->isVisible())
        return credDialog;
    return this;
}

void LoginDialog::onButton()
{
    const QString name = ui->usernameEntry->text();
    const QString password = ui->passwordEntry->text();
    if (name.isEmpty()) {
        PlainMessage::information(boxParent(), QStringLiteral("Invalid credentials"),
                                  QStringLiteral("Please enter a username"));
        focusField(ui->usernameEntry);
        return;
    }
    if (password.isEmpty()) {
        PlainMessage::information(boxParent(), QStringLiteral("Invalid credentials"),
                                  QStringLiteral("Please enter a password"));
        focusField(ui->passwordEntry);
        return;
    }
    signingIn = true;
    sentUser = name;
    // A copy of its own, so that the wipe below overwrites the only one this dialog holds.
    sentPassword = QString(password.constData(), password.size());
    // A pressed button that is disabled hands the focus on along the tab chain, to "Remember me", where a
    // Space would tick it. The password field is where the next try starts.
    if (ui->button->hasFocus())
        ui->passwordEntry->setFocus(Qt::OtherFocusReason);
    // One sign-in at a time: a disabled button takes neither a click nor Return until the answer.
    ui->button->setEnabled(false);
    emit attemptLogin(name, password);
}

void LoginDialog::onLoginResponse(QString user, bool success, QString message)
{
    // The answer is for the one sign-in on its way, whose name the dialog keeps itself.
    Q_UNUSED(user)
    if (!signingIn)
        return;
    if (!success) {
        endSignIn();
        PlainMessage::warning(boxParent(), QStringLiteral("Login failed"), message);
        focusField(ui->passwordEntry);
        return;
    }
    if (ui->checkBox->isChecked()) {
        credentials.store(sentUser.toLower(), sentPassword);
        const QStringList users = credentials.users();
        credDialog->setUsers(users);
        resetCompleterModel(users);
    }
    endSignIn();
    // Nothing of the form is left open behind the main window: the stored names stay as they are.
    if (credDialog->isVisible())
        credDialog->reject();
    accept();
}

void LoginDialog::endSignIn()
{
    sentPassword.fill(QLatin1Char('x'));
    sentPassword.clear();
    sentUser.clear();
    signingIn = false;
    ui->button->setEnabled(true);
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
