#include "credentials.h"
#include "credentialsdialog.h"
#include "fixtures.h"
#include "logging.h"
#include "logindialog.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"
#include "windowkeys.h"
#include "windowtest.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <memory>
#include <utility>

namespace {

using Stored = QMap<QString, QString>;

// Sets up "cred.json" holding exactly these users, through a vault of its own, before a dialog reads it.
void storeVault(const Stored& users)
{
    QFile::remove(StorageUtil::getCredentialsPath());
    Credentials vault(nullptr);
    for (auto it = users.constBegin(); it != users.constEnd(); ++it)
        vault.store(it.key(), it.value());
}

// What "cred.json" holds now, read the way the next start reads it.
Stored vaultOnDisk()
{
    Credentials vault(nullptr);
    Stored users;
    for (const QString& user : vault.users()) {
        QString password;
        vault.fill(user, password);
        users.insert(user, password);
    }
    return users;
}

QString logPath()
{
    return StorageUtil::getRootFolder() + QStringLiteral("launcher.log");
}

QMessageBox* updateBox()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && !box->parent())
            return box;
    }
    return nullptr;
}

QStringList completerNames(QCompleter* completer)
{
    QStringList names;
    QAbstractItemModel* model = completer->model();
    for (int row = 0; row < model->rowCount(); ++row)
        names << model->index(row, 0).data().toString();
    return names;
}

QStringList listedNames(QListWidget* list)
{
    QStringList names;
    for (int row = 0; row < list->count(); ++row)
        names << list->item(row)->text();
    return names;
}

} // namespace

class TestLoginDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void form_data();
    void form();
    void fieldLengths_data();
    void fieldLengths();
    void looks_data();
    void looks();
    void updateBox();
    void passwordMaskedFromTheFirstMoment();
    void emptyFieldsRefused_data();
    void emptyFieldsRefused();
    void fillsFromTheVault_data();
    void fillsFromTheVault();
    void rememberMe_data();
    void rememberMe();
    void failedAnswer();
    void oneSignInAtATime_data();
    void oneSignInAtATime();
    void focusInUsernameWhenTheFormAppears_data();
    void focusInUsernameWhenTheFormAppears();
    void removedUsersLeaveTheCompleter();
    void removedUsersGoneAfterARestart();
    void cancelledRemovalComesBack();
    void closingRejects_data();
    void closingRejects();
    void failedAnswerShownAsItCame_data();
    void failedAnswerShownAsItCame();
    void clickWhileNamesListed_data();
    void clickWhileNamesListed();
    void returnWhileNamesListed_data();
    void returnWhileNamesListed();
    void keysDuringTheCheckGoNowhere();
    void focusAfterARefusal();
    void focusAfterAnEmptyField_data();
    void focusAfterAnEmptyField();
    void focusWhenTheFormComesBack();
    void credentialsDialogClosedBySignIn();
    void minimisedDialogBackWithTheForm();
    void credentialsKeepTheKeyboardWhenTheFormAppears();
    void windowsComeBackTogether_data();
    void windowsComeBackTogether();
    void dialogButtonsDrawnInTheirFonts();
    void focusRoads_data();
    void focusRoads();
    void keysStayInAnotherProgram_data();
    void keysStayInAnotherProgram();

private:
    // A dialog in the sign-in look, shown, on the vault as it stands.
    void openSignIn();
    void press();
    void tickRemember();
    // A click that comes through the dialog's window, as the window system sends it: an open pop-up sees
    // it first.
    void clickThroughWindow(QWidget* widget, QPoint at = QPoint(-1, -1));
    // Keys typed on the keyboard: they go wherever the focus is.
    void type(const QByteArray& keys);
    void activate();
    // Opens "Manage Stored Credentials" and takes out the name in the row; the dialog stays open.
    CredentialsDialog* removeStoredRow(int row);
    QLineEdit* nameField() const { return dialog->findChild<QLineEdit*>(QStringLiteral("usernameEntry")); }
    QLineEdit* passwordField() const
    {
        return dialog->findChild<QLineEdit*>(QStringLiteral("passwordEntry"));
    }
    QCheckBox* rememberBox() const { return dialog->findChild<QCheckBox*>(QStringLiteral("checkBox")); }
    QPushButton* signInButton() const { return dialog->findChild<QPushButton*>(QStringLiteral("button")); }

    // The window manager's part, as far as the keyboard goes: a window shown, clicked or restored becomes
    // the active one, a minimised one stops being it, and when the active window goes, the window it stands
    // above (its parent) becomes active again, else the login dialog. Like a real one, it knows nothing of
    // the toolkit's modal windows. With wmActivatesTheDialog, another window manager's way: when the active
    // window goes, the login dialog becomes active, also when a modal window blocks it or when it is going
    // itself (its activation then comes after it has gone).
    void settle();
    // One step of a road (see focusRoads_data), then the window manager's part.
    void walk(const QString& step);
    // A key typed on the keyboard: it goes to the active window, if there is one.
    void press(Qt::Key key);
    void pressChar(char key);
    void clickIn(QWidget* widget, QPoint at = QPoint(-1, -1));
    // The next message box is answered the way a person would: "ok" clicks its button, "return" and
    // "escape" are typed on the keyboard (to whatever window is active then).
    void answerNextBox(const QString& how);

    QPointer<QWidget> wmActive;
    QPointer<QWidget> wmActiveParent;
    bool wmActivatesTheDialog = false;
    QList<QPointer<QWidget>> wmUp;
    std::unique_ptr<QWidget> elsewhere;
    QString sentName; // the name of the last sign-in sent
    QString boxAnswer;
    QString boxSeen; // the text of the box answered last
    bool boxStuck = false;

    std::unique_ptr<LoginDialog> dialog;
};

void TestLoginDialog::initTestCase()
{
    // The launcher's own font, registered before any window as the entry point does.
    QVERIFY(QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/ImpressBT.ttf")) >= 0);
    // The launcher's own log, so the end of the suite can look for passwords in it.
    Logging::init();
    QVERIFY(QFile::exists(logPath()));
}

void TestLoginDialog::cleanupTestCase()
{
    Logging::shutdown();
    QFile log(logPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.contains("Saving settings..."));
    for (const char* password : {"wonder", "newpie", "oldpie", "hunter2", "plumtart9", "nope-nope"})
        QVERIFY2(!text.contains(password), password);
}

void TestLoginDialog::init()
{
    storeVault({});
}

void TestLoginDialog::cleanup()
{
    dialog.reset();
    // The update box goes by deferred deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!::updateBox());
}

void TestLoginDialog::openSignIn()
{
    dialog.reset(new LoginDialog(nullptr));
    dialog->skipLauncherCheck();
    QVERIFY(WindowTest::showExposed(dialog.get()));
}

void TestLoginDialog::press()
{
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("button")), Qt::LeftButton);
}

void TestLoginDialog::tickRemember()
{
    QTest::mouseClick(rememberBox(), Qt::LeftButton, {}, QPoint(8, 8));
}

void TestLoginDialog::clickThroughWindow(QWidget* widget, QPoint at)
{
    if (at == QPoint(-1, -1))
        at = widget->rect().center();
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, widget->mapTo(dialog.get(), at));
}

void TestLoginDialog::type(const QByteArray& keys)
{
    for (const char key : keys)
        QTest::keyClick(dialog->windowHandle(), key);
}

void TestLoginDialog::activate()
{
    QApplication::setActiveWindow(dialog.get());
    QVERIFY(QTest::qWaitFor([this] { return dialog->isActiveWindow(); }, TestLimits::kHungMs));
}

CredentialsDialog* TestLoginDialog::removeStoredRow(int row)
{
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("credButton")), Qt::LeftButton);
    auto* manage = dialog->findChild<CredentialsDialog*>();
    if (!manage || !QTest::qWaitFor([manage] { return manage->isVisible(); }, TestLimits::kHungMs))
        return nullptr;
    manage->findChild<QListWidget*>(QStringLiteral("listWidget"))->setCurrentRow(row);
    QTest::mouseClick(manage->findChild<QPushButton*>(QStringLiteral("removeButton")), Qt::LeftButton);
    return manage;
}

void TestLoginDialog::form_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    // The geometry the end-to-end runs click at.
    QTest::newRow("usernameEntry") << "usernameEntry" << QRect(43, 220, 285, 30);
    QTest::newRow("passwordEntry") << "passwordEntry" << QRect(43, 288, 285, 31);
    QTest::newRow("button") << "button" << QRect(85, 345, 211, 50);
    QTest::newRow("versionLabel") << "versionLabel" << QRect(700, 440, 131, 31);
    QTest::newRow("checkBox") << "checkBox" << QRect(43, 330, 121, 16);
    QTest::newRow("credButton") << "credButton" << QRect(640, 10, 191, 31);
}

void TestLoginDialog::form()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    LoginDialog login(nullptr);
    QVERIFY(WindowTest::showExposed(&login));
    auto* widget = login.findChild<QWidget*>(name);
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget(), &login);
    QCOMPARE(widget->geometry(), geometry);

    QCOMPARE(login.objectName(), QStringLiteral("LoginDialog"));
    QCOMPARE(login.size(), QSize(840, 473));
    QCOMPARE(login.minimumSize(), QSize(840, 473));
    QCOMPARE(login.maximumSize(), QSize(840, 473));
    QCOMPARE(login.windowTitle(), QStringLiteral("Brindlemoor - Login"));
    QVERIFY(!(login.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(login.findChild<QLabel*>(QStringLiteral("versionLabel"))->text(),
             QStringLiteral("Launcher v2.4.2"));
    auto* remember = login.findChild<QCheckBox*>(QStringLiteral("checkBox"));
    QCOMPARE(remember->text(), QStringLiteral("Remember me"));
    QVERIFY(!remember->isChecked());
    QCOMPARE(login.findChild<QPushButton*>(QStringLiteral("credButton"))->text(),
             QStringLiteral("Manage Stored Credentials"));
    QCOMPARE(login.findChild<QLineEdit*>(QStringLiteral("usernameEntry"))->toolTip(),
             QStringLiteral("Username"));
    QCOMPARE(login.findChild<QLineEdit*>(QStringLiteral("passwordEntry"))->toolTip(),
             QStringLiteral("Password"));
}

void TestLoginDialog::fieldLengths_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("typed");
    QTest::addColumn<int>("kept");
    QTest::newRow("name at its limit") << "usernameEntry" << 50 << 50;
    QTest::newRow("name past its limit") << "usernameEntry" << 60 << 50;
    QTest::newRow("password at its limit") << "passwordEntry" << 127 << 127;
    QTest::newRow("password past its limit") << "passwordEntry" << 140 << 127;
}

void TestLoginDialog::fieldLengths()
{
    QFETCH(QString, field);
    QFETCH(int, typed);
    QFETCH(int, kept);
    openSignIn();
    auto* entry = dialog->findChild<QLineEdit*>(field);
    QTest::keyClicks(entry, QString(typed, QLatin1Char('k')));
    QCOMPARE(entry->text(), QString(kept, QLatin1Char('k')));
}

void TestLoginDialog::looks_data()
{
    QTest::addColumn<int>("skips"); // calls of skipLauncherCheck
    QTest::addColumn<QString>("background");
    QTest::newRow("waiting") << 0 << ":/images/init.png";
    QTest::newRow("sign-in") << 1 << ":/images/sign_in.png";
    QTest::newRow("sign-in, skipped twice") << 2 << ":/images/sign_in.png";
}

void TestLoginDialog::looks()
{
    QFETCH(int, skips);
    QFETCH(QString, background);
    dialog.reset(new LoginDialog(nullptr));
    for (int i = 0; i < skips; ++i)
        dialog->skipLauncherCheck();
    QVERIFY(WindowTest::showExposed(dialog.get()));

    const bool signIn = skips > 0;
    for (const char* name : {"usernameEntry", "passwordEntry", "button"})
        QCOMPARE(dialog->findChild<QWidget*>(QLatin1String(name))->isVisible(), signIn);
    for (const char* name : {"versionLabel", "checkBox", "credButton"})
        QVERIFY(dialog->findChild<QWidget*>(QLatin1String(name))->isVisible());
    QMessageBox* box = ::updateBox();
    QVERIFY(box);
    QCOMPARE(box->isVisible(), !signIn);
    const QString sheet =
        QStringLiteral("#LoginDialog { border-image: url(%1); }\nQLineEdit { border: none;}\n");
    QCOMPARE(dialog->styleSheet(), sheet.arg(background));

    // The background shows where no widget stands: the picture's panel differs between the two looks.
    const QImage shown = WindowTest::grabImage(dialog.get());
    const QImage picture = QImage(background).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY(!picture.isNull());
    for (const QPoint& at : {QPoint(150, 260), QPoint(75, 270), QPoint(420, 60)})
        QCOMPARE(shown.pixel(at), picture.pixel(at));
}

void TestLoginDialog::updateBox()
{
    dialog.reset(new LoginDialog(nullptr));
    QMessageBox* box = ::updateBox();
    QVERIFY(box);
    // Shown by the constructor, before the dialog itself.
    QVERIFY(box->isVisible());
    QVERIFY(!dialog->isVisible());
    QCOMPARE(box->text(), QStringLiteral("Checking for launcher updates..."));
    QCOMPARE(box->windowTitle(), QString());
    QCOMPARE(box->icon(), QMessageBox::Information);
    QVERIFY(box->buttons().isEmpty());
    QCOMPARE(box->windowFlags() & ~Qt::WindowType_Mask, Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    QVERIFY(!(box->windowFlags() & Qt::WindowCloseButtonHint));
    // A window of its own, no child of the dialog, but the dialog's transient: the window system keeps it
    // above the dialog, also after a click on the dialog.
    QVERIFY(!box->parent());
    QCOMPARE(box->windowType(), Qt::Dialog);
    QVERIFY(box->windowHandle());
    QCOMPARE(box->windowHandle()->transientParent(), dialog->windowHandle());
    // Neither Escape nor a close request of the window system takes it away.
    QTest::keyClick(box, Qt::Key_Escape);
    QVERIFY(!box->close());
    QVERIFY(box->isVisible());

    // The dialog below it still takes a click, sent through its window as the window system sends it.
    QVERIFY(WindowTest::showExposed(dialog.get()));
    QVERIFY(!QApplication::activeModalWidget());
    auto* remember = rememberBox();
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {},
                      remember->geometry().topLeft() + QPoint(8, 8));
    QVERIFY(remember->isChecked());
    QVERIFY(box->isVisible());
    QCOMPARE(box->windowHandle()->transientParent(), dialog->windowHandle());

    dialog->onLauncherUpdating();
    QCOMPARE(box->text(), QStringLiteral("Downloading new launcher..."));
    QVERIFY(box->isVisible());
    QVERIFY(!dialog->findChild<QWidget*>(QStringLiteral("usernameEntry"))->isVisible());

    dialog->onLauncherUpdated(QStringLiteral("Brindlemoor"));
    QVERIFY(!box->isVisible());
}

void TestLoginDialog::passwordMaskedFromTheFirstMoment()
{
    openSignIn();
    auto* password = passwordField();
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    // Echo-on-edit would show the characters while the field has the focus.
    password->setFocus();
    QTest::keyClicks(password, QStringLiteral("hunter2"));
    QCOMPARE(password->text(), QStringLiteral("hunter2"));
    QVERIFY(!password->displayText().contains(QLatin1String("hunter")));
    QCOMPARE(password->displayText().size(), 7);
}

void TestLoginDialog::emptyFieldsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("refusal"); // empty: the request goes out

    QTest::newRow("both empty: the name first") << ""
                                                << ""
                                                << "Please enter a username";
    QTest::newRow("no name") << ""
                             << "pie"
                             << "Please enter a username";
    QTest::newRow("no password") << "bob"
                                 << ""
                                 << "Please enter a password";
    QTest::newRow("a name of spaces is sent as typed") << "   "
                                                       << "pie"
                                                       << "";
    QTest::newRow("capitals and spaces kept") << " Bob "
                                              << " pie "
                                              << "";
}

void TestLoginDialog::emptyFieldsRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, refusal);
    openSignIn();
    QSignalSpy attempts(dialog.get(), &LoginDialog::attemptLogin);
    QTest::keyClicks(nameField(), name);
    QTest::keyClicks(passwordField(), password);

    auto answer =
        WindowTest::answerNextModal(QStringLiteral("OK"), refusal.isEmpty() ? 300 : TestLimits::kHungMs);
    press();
    if (refusal.isEmpty()) {
        QCOMPARE(attempts.count(), 1);
        QCOMPARE(attempts.at(0).at(0).toString(), name);
        QCOMPARE(attempts.at(0).at(1).toString(), password);
        QTest::qWait(400);
        QVERIFY(!answer->seen);
        return;
    }
    QVERIFY(answer->seen);
    QCOMPARE(answer->className, QStringLiteral("QMessageBox"));
    QCOMPARE(answer->title, QStringLiteral("Invalid credentials"));
    QCOMPARE(answer->text, refusal);
    QCOMPARE(answer->buttons, QStringList{QStringLiteral("OK")});
    QVERIFY(answer->pressed);
    QCOMPARE(attempts.count(), 0);
    QVERIFY(dialog->isVisible());
}

void TestLoginDialog::fillsFromTheVault_data()
{
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<QString>("before"); // already in the password field
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("passwords"); // the password field after each typed character

    const Stored alice{{QStringLiteral("alice"), QStringLiteral("wonder")}};
    QTest::newRow("capitals fill the lower-case entry") << alice << ""
                                                        << "ALIce" << QStringList{"", "", "", "", "wonder"};
    QTest::newRow("a stored prefix of a longer name fills and stays")
        << Stored{{QStringLiteral("al"), QStringLiteral("short")}} << ""
        << "Alfie" << QStringList{"", "short", "short", "short", "short"};
    QTest::newRow("an unknown name leaves the field alone")
        << alice << "typed"
        << "bob" << QStringList{"typed", "typed", "typed"};
}

void TestLoginDialog::fillsFromTheVault()
{
    QFETCH(Stored, stored);
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(QStringList, passwords);
    storeVault(stored);
    openSignIn();
    auto* name = nameField();
    auto* password = passwordField();
    password->setText(before);
    for (int i = 0; i < typed.size(); ++i) {
        QTest::keyClick(name, typed.at(i).toLatin1());
        QCOMPARE(password->text(), passwords.at(i));
    }
    // The request carries the name as typed.
    QCOMPARE(name->text(), typed);
    if (password->text().isEmpty())
        return;
    QSignalSpy attempts(dialog.get(), &LoginDialog::attemptLogin);
    press();
    QCOMPARE(attempts.count(), 1);
    QCOMPARE(attempts.at(0).at(0).toString(), typed);
    QCOMPARE(attempts.at(0).at(1).toString(), passwords.last());
}

void TestLoginDialog::rememberMe_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<Stored>("after");

    QTest::newRow("ticked: the lower-case name gets the field's password")
        << true << Stored{{"alice", "wonder"}, {"bob", "newpie"}};
    QTest::newRow("not ticked: the vault keeps the old password")
        << false << Stored{{"alice", "wonder"}, {"bob", "oldpie"}};
}

void TestLoginDialog::rememberMe()
{
    QFETCH(bool, ticked);
    QFETCH(Stored, after);
    storeVault({{QStringLiteral("alice"), QStringLiteral("wonder")},
                {QStringLiteral("bob"), QStringLiteral("oldpie")}});
    openSignIn();
    auto* password = passwordField();
    QTest::keyClicks(nameField(), QStringLiteral("BoB"));
    QCOMPARE(password->text(), QStringLiteral("oldpie"));
    password->clear();
    QTest::keyClicks(password, QStringLiteral("newpie"));
    if (ticked)
        tickRemember();
    QCOMPARE(rememberBox()->isChecked(), ticked);

    QSignalSpy finished(dialog.get(), &QDialog::finished);
    press();
    dialog->onLoginResponse(QStringLiteral("BoB"), true, QStringLiteral("ok"));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
    QVERIFY(!dialog->isVisible());
    QCOMPARE(vaultOnDisk(), after);
}

void TestLoginDialog::failedAnswer()
{
    openSignIn();
    QTest::keyClicks(nameField(), QStringLiteral("carol"));
    QTest::keyClicks(passwordField(), QStringLiteral("nope-nope"));
    tickRemember();
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QSignalSpy attempts(dialog.get(), &LoginDialog::attemptLogin);
    press();

    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"));
    dialog->onLoginResponse(QStringLiteral("carol"), false, QStringLiteral("Wrong username or password."));
    QVERIFY(answer->seen);
    QCOMPARE(answer->title, QStringLiteral("Login failed"));
    QCOMPARE(answer->text, QStringLiteral("Wrong username or password."));
    QCOMPARE(answer->buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(finished.count(), 0);
    QVERIFY(dialog->isVisible());
    QCOMPARE(nameField()->text(), QStringLiteral("carol"));
    QCOMPARE(passwordField()->text(), QStringLiteral("nope-nope"));
    QCOMPARE(vaultOnDisk(), Stored());
    // The answer came: Sign in takes the next try.
    QVERIFY(signInButton()->isEnabled());
    press();
    QCOMPARE(attempts.count(), 2);
}

void TestLoginDialog::oneSignInAtATime_data()
{
    QTest::addColumn<bool>("success");
    QTest::newRow("accepted") << true;
    QTest::newRow("refused") << false;
}

// A hurried person presses again, changes the fields and presses Return while the first sign-in is on its
// way: nothing more is sent, the button shows that it waits, and the answer is taken for what was sent.
void TestLoginDialog::oneSignInAtATime()
{
    QFETCH(bool, success);
    const Stored sent = success ? Stored{{QStringLiteral("dora"), QStringLiteral("plumtart9")}} : Stored();
    openSignIn();
    QTest::keyClicks(nameField(), QStringLiteral("Dora"));
    QTest::keyClicks(passwordField(), QStringLiteral("plumtart9"));
    tickRemember();
    QSignalSpy attempts(dialog.get(), &LoginDialog::attemptLogin);
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    press();
    press();
    QCOMPARE(attempts.count(), 1);
    QVERIFY(!signInButton()->isEnabled());
    // The button's waiting look, with the pointer still on it.
    const QImage shown = WindowTest::grabImage(signInButton());
    const QImage waiting = QImage(QStringLiteral(":/images/signin_disabled.png"))
                               .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QVERIFY(!waiting.isNull());
    for (const QPoint& at : {QPoint(30, 25), QPoint(105, 10), QPoint(180, 40)})
        QCOMPARE(shown.pixel(at), waiting.pixel(at));

    nameField()->setText(QStringLiteral("Eve"));
    passwordField()->setText(QStringLiteral("apple"));
    QTest::keyClick(passwordField(), Qt::Key_Return);
    QCOMPARE(attempts.count(), 1);

    // A success shows no box; a refusal's box is answered.
    auto answer = success ? nullptr : WindowTest::answerNextModal(QStringLiteral("OK"));
    dialog->onLoginResponse(QStringLiteral("Dora"), success, QStringLiteral("Too many attempts"));
    QVERIFY(signInButton()->isEnabled());
    QVERIFY(success || answer->seen);
    QCOMPARE(finished.count(), success ? 1 : 0);
    QCOMPARE(vaultOnDisk(), sent);
    // No answer is taken twice.
    dialog->onLoginResponse(QStringLiteral("Dora"), true, QStringLiteral("ok"));
    QCOMPARE(finished.count(), success ? 1 : 0);
    QCOMPARE(vaultOnDisk(), sent);
}

void TestLoginDialog::focusInUsernameWhenTheFormAppears_data()
{
    QTest::addColumn<bool>("checked"); // else skipped before the dialog is shown
    QTest::newRow("after the launcher check") << true;
    QTest::newRow("without the launcher check") << false;
}

// The first keys typed into the form go to Username: none is lost, and Space does not tick "Remember me".
void TestLoginDialog::focusInUsernameWhenTheFormAppears()
{
    QFETCH(bool, checked);
    dialog.reset(new LoginDialog(nullptr));
    if (!checked)
        dialog->skipLauncherCheck();
    QVERIFY(WindowTest::showExposed(dialog.get()));
    QApplication::setActiveWindow(dialog.get());
    QTRY_VERIFY(dialog->isActiveWindow());
    if (checked)
        dialog->skipLauncherCheck();
    QCOMPARE(QApplication::focusWidget(), nameField());
    for (const char key : QByteArray("al ice"))
        QTest::keyClick(dialog->windowHandle(), key);
    QCOMPARE(nameField()->text(), QStringLiteral("al ice"));
    QVERIFY(!rememberBox()->isChecked());
    // A later end of a check moves nothing.
    passwordField()->setFocus();
    dialog->skipLauncherCheck();
    QCOMPARE(QApplication::focusWidget(), passwordField());
}

void TestLoginDialog::removedUsersLeaveTheCompleter()
{
    storeVault({{QStringLiteral("alice"), QStringLiteral("wonder")},
                {QStringLiteral("bob"), QStringLiteral("pie")}});
    openSignIn();
    auto* name = nameField();
    QCompleter* completer = name->completer();
    QVERIFY(completer);
    QCOMPARE(completer->caseSensitivity(), Qt::CaseInsensitive);
    QCOMPARE(completerNames(completer), (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));

    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("credButton")), Qt::LeftButton);
    auto* manage = dialog->findChild<CredentialsDialog*>();
    QVERIFY(manage);
    QTRY_VERIFY(manage->isVisible());
    QCOMPARE(manage->windowModality(), Qt::WindowModal);
    auto* list = manage->findChild<QListWidget*>(QStringLiteral("listWidget"));
    list->setCurrentRow(0);
    QTest::mouseClick(manage->findChild<QPushButton*>(QStringLiteral("removeButton")), Qt::LeftButton);
    manage->accept();

    QCOMPARE(completerNames(name->completer()), QStringList{QStringLiteral("bob")});
    QTest::keyClicks(name, QStringLiteral("alice"));
    QCOMPARE(passwordField()->text(), QString());
    QCOMPARE(vaultOnDisk(), (Stored{{QStringLiteral("bob"), QStringLiteral("pie")}}));
}

// Forgotten for good: the next start neither offers the name nor fills in its password.
void TestLoginDialog::removedUsersGoneAfterARestart()
{
    storeVault({{QStringLiteral("alice"), QStringLiteral("wonder")},
                {QStringLiteral("bob"), QStringLiteral("pie")}});
    openSignIn();
    auto* manage = removeStoredRow(0);
    QVERIFY(manage);
    manage->accept();

    // The launcher ends without another sign-in and starts again on the same root folder.
    dialog.reset();
    openSignIn();
    QCOMPARE(completerNames(nameField()->completer()), QStringList{QStringLiteral("bob")});
    manage = dialog->findChild<CredentialsDialog*>();
    QCOMPARE(listedNames(manage->findChild<QListWidget*>(QStringLiteral("listWidget"))),
             QStringList{QStringLiteral("bob")});
    QTest::keyClicks(nameField(), QStringLiteral("alice"));
    QCOMPARE(passwordField()->text(), QString());
    QCOMPARE(vaultOnDisk(), (Stored{{QStringLiteral("bob"), QStringLiteral("pie")}}));
    QVERIFY(!Fixtures::readFile(StorageUtil::getCredentialsPath()).contains("wonder"));
}

void TestLoginDialog::cancelledRemovalComesBack()
{
    storeVault({{QStringLiteral("alice"), QStringLiteral("wonder")},
                {QStringLiteral("bob"), QStringLiteral("pie")}});
    openSignIn();
    auto* manage = removeStoredRow(1);
    QVERIFY(manage);
    auto* list = manage->findChild<QListWidget*>(QStringLiteral("listWidget"));
    QCOMPARE(listedNames(list), QStringList{QStringLiteral("alice")});
    QSignalSpy removed(manage, &CredentialsDialog::credentialsRemoved);
    manage->reject();
    QCOMPARE(listedNames(list), (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));

    // The next OK carries nothing, and bob's password is still filled in.
    manage->open();
    manage->accept();
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).toStringList(), QStringList());
    QTest::keyClicks(nameField(), QStringLiteral("bob"));
    QCOMPARE(passwordField()->text(), QStringLiteral("pie"));

    // A stored sign-in refills the list with the vault's names.
    tickRemember();
    nameField()->setText(QStringLiteral("Cleo"));
    press();
    dialog->onLoginResponse(QStringLiteral("Cleo"), true, QString());
    QCOMPARE(listedNames(list),
             (QStringList{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("cleo")}));
    QCOMPARE(completerNames(nameField()->completer()),
             (QStringList{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("cleo")}));
}

void TestLoginDialog::closingRejects_data()
{
    QTest::addColumn<bool>("signIn");
    QTest::addColumn<bool>("escape"); // else the window's close request
    QTest::newRow("waiting, closed") << false << false;
    QTest::newRow("waiting, Escape") << false << true;
    QTest::newRow("sign-in, closed") << true << false;
    QTest::newRow("sign-in, Escape") << true << true;
}

void TestLoginDialog::closingRejects()
{
    QFETCH(bool, signIn);
    QFETCH(bool, escape);
    dialog.reset(new LoginDialog(nullptr));
    if (signIn)
        dialog->skipLauncherCheck();
    QVERIFY(WindowTest::showExposed(dialog.get()));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    if (escape)
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
    else
        QVERIFY(dialog->close());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    QVERIFY(!dialog->isVisible());
}

void TestLoginDialog::failedAnswerShownAsItCame_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("bold") << "<b>x</b>";
    QTest::newRow("image") << "<img src=\"https://tracker.example/pixel.png\">";
    QTest::newRow("entity") << "a &lt; b";
    QTest::newRow("network error") << "Error transferring https://api.example/<i>x</i> - server replied: ";
}

// The service's and the network's words are shown as they came, never read as markup.
void TestLoginDialog::failedAnswerShownAsItCame()
{
    QFETCH(QString, message);
    openSignIn();
    QTest::keyClicks(nameField(), QStringLiteral("carol"));
    QTest::keyClicks(passwordField(), QStringLiteral("nope-nope"));
    press();
    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"));
    dialog->onLoginResponse(QStringLiteral("carol"), false, message);
    QVERIFY(answer->seen);
    QCOMPARE(answer->title, QStringLiteral("Login failed"));
    QCOMPARE(answer->text, message);
    QCOMPARE(answer->shown, message);
}

void TestLoginDialog::clickWhileNamesListed_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("storedHere"); // by a sign-in of this dialog, which renews the list of names
    QTest::newRow("Password") << "passwordEntry" << false;
    QTest::newRow("Password, the name stored here") << "passwordEntry" << true;
    QTest::newRow("Sign in") << "button" << false;
    QTest::newRow("Remember me") << "checkBox" << false;
}

// Typing a stored name lists the stored names. A click elsewhere closes the list and does what it does
// without the list: a password typed next never lands in Username, and Sign in signs in.
void TestLoginDialog::clickWhileNamesListed()
{
    QFETCH(QString, target);
    QFETCH(bool, storedHere);
    if (!storedHere)
        storeVault({{QStringLiteral("ranger7"), QStringLiteral("s3cret")}});
    openSignIn();
    if (storedHere) {
        tickRemember();
        QTest::keyClicks(nameField(), QStringLiteral("ranger7"));
        QTest::keyClicks(passwordField(), QStringLiteral("s3cret"));
        press();
        dialog->onLoginResponse(QStringLiteral("ranger7"), true, QString());
        dialog->open();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get(), TestLimits::kHungMs));
    }
    activate();
    nameField()->setFocus();
    nameField()->clear();
    type("ranger7");
    QWidget* list = nameField()->completer()->popup();
    QTRY_VERIFY(list->isVisible());
    QSignalSpy attempts(dialog.get(), &LoginDialog::attemptLogin);

    auto* widget = dialog->findChild<QWidget*>(target);
    clickThroughWindow(widget, target == QLatin1String("checkBox") ? QPoint(8, 8) : QPoint(-1, -1));
    QTRY_VERIFY(!list->isVisible());
    if (target == QLatin1String("button")) {
        QCOMPARE(attempts.count(), 1);
        QCOMPARE(attempts.at(0).at(0).toString(), QStringLiteral("ranger7"));
        QCOMPARE(attempts.at(0).at(1).toString(), QStringLiteral("s3cret"));
        return;
    }
    QCOMPARE(attempts.count(), 0);
    if (target == QLatin1String("checkBox")) {
        // Ticked, and the keys stay in the field, as after a click on it without the list.
        QVERIFY(rememberBox()->isChecked());
        QCOMPARE(QApplication::focusWidget(), nameField());
        return;
    }
    QCOMPARE(QApplication::focusWidget(), widget);
    // What a hurried person types next.
    type("typed");
    QCOMPARE(nameField()->text(), QStringLiteral("ranger7"));
}

void TestLoginDialog::returnWhileNamesListed_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("pickRow"); // the name picked in the list with the arrow key first
    QTest::addColumn<int>("signIns");
    QTest::newRow("the stored name in full") << QByteArray("ranger7") << false << 1;
    QTest::newRow("a row picked") << QByteArray("ran") << true << 0;
}

// Return while the stored names are listed signs in, as without the list; a row picked in the list with the
// arrow keys is only taken into Username.
void TestLoginDialog::returnWhileNamesListed()
{
    QFETCH(QByteArray, typed);
    QFETCH(bool, pickRow);
    QFETCH(int, signIns);
    storeVault({{QStringLiteral("ranger7"), QStringLiteral("s3cret")}});
    openSignIn();
    activate();
    type(typed);
    QWidget* list = nameField()->completer()->popup();
    QTRY_VERIFY(list->isVisible());
    QSignalSpy attempts(dialog.get(), &LoginDialog::attemptLogin);
    if (pickRow)
        QTest::keyClick(dialog->windowHandle(), Qt::Key_Down);
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);
    QTRY_VERIFY(!list->isVisible());
    QCOMPARE(nameField()->text(), QStringLiteral("ranger7"));
    QCOMPARE(attempts.count(), signIns);
    if (signIns)
        QCOMPARE(attempts.at(0).at(1).toString(), QStringLiteral("s3cret"));
}

// A fast hand types while the launcher check runs: nothing happens, neither is "Remember me" ticked nor
// "Manage Stored Credentials" opened. Once the form is there, the keyboard reaches both again.
void TestLoginDialog::keysDuringTheCheckGoNowhere()
{
    dialog.reset(new LoginDialog(nullptr));
    QVERIFY(WindowTest::showExposed(dialog.get()));
    activate();
    for (const int key : {int(Qt::Key_Space), int(Qt::Key_Tab), int(Qt::Key_Space), int(Qt::Key_Return)})
        QTest::keyClick(dialog->windowHandle(), Qt::Key(key));
    QVERIFY(!rememberBox()->isChecked());
    QVERIFY(!dialog->findChild<CredentialsDialog*>()->isVisible());

    dialog->skipLauncherCheck();
    signInButton()->setFocus();
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Tab);
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Space);
    QVERIFY(rememberBox()->isChecked());
}

// Sign in clicked, refused: the focus never went on to "Remember me", and the right password typed as soon as
// the box is closed replaces the refused one and is sent with Return.
void TestLoginDialog::focusAfterARefusal()
{
    openSignIn();
    activate();
    type("carol\tnope-nope");
    QSignalSpy attempts(dialog.get(), &LoginDialog::attemptLogin);
    clickThroughWindow(signInButton());
    QCOMPARE(attempts.count(), 1);
    // A Space while the answer is on its way ticks nothing.
    QVERIFY(QApplication::focusWidget() != rememberBox());
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Space);
    QVERIFY(!rememberBox()->isChecked());

    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"));
    dialog->onLoginResponse(QStringLiteral("carol"), false, QStringLiteral("Wrong password"));
    QVERIFY(answer->pressed);
    // The dialog is active again once the box has gone.
    activate();
    QCOMPARE(QApplication::focusWidget(), passwordField());
    QCOMPARE(passwordField()->selectedText(), passwordField()->text());
    type("right");
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);
    QCOMPARE(attempts.count(), 2);
    QCOMPARE(attempts.at(1).at(0).toString(), QStringLiteral("carol"));
    QCOMPARE(attempts.at(1).at(1).toString(), QStringLiteral("right"));
    QVERIFY(!rememberBox()->isChecked());
}

void TestLoginDialog::focusAfterAnEmptyField_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QString>("field");
    QTest::newRow("no name") << QByteArray("\tpie") << "usernameEntry";
    QTest::newRow("no password") << QByteArray("bob") << "passwordEntry";
}

// The refusal of an empty field leaves the focus in that field, so what is typed next fills it.
void TestLoginDialog::focusAfterAnEmptyField()
{
    QFETCH(QByteArray, typed);
    QFETCH(QString, field);
    openSignIn();
    activate();
    type(typed);
    auto answer = WindowTest::answerNextModal(QStringLiteral("OK"));
    clickThroughWindow(signInButton());
    QVERIFY(answer->pressed);
    activate();
    QCOMPARE(QApplication::focusWidget(), dialog->findChild<QWidget*>(field));
}

// Back from the main window's exit: Username takes the keys with its text selected, so a new name typed at
// once replaces the last one and the kept password stays.
void TestLoginDialog::focusWhenTheFormComesBack()
{
    openSignIn();
    activate();
    type("alice\tpie");
    clickThroughWindow(signInButton());
    dialog->onLoginResponse(QStringLiteral("alice"), true, QString());
    QVERIFY(!dialog->isVisible());

    dialog->open();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get(), TestLimits::kHungMs));
    activate();
    QCOMPARE(QApplication::focusWidget(), nameField());
    QCOMPARE(nameField()->selectedText(), QStringLiteral("alice"));
    type("bob");
    QCOMPARE(nameField()->text(), QStringLiteral("bob"));
    QCOMPARE(passwordField()->text(), QStringLiteral("pie"));
}

// "Manage Stored Credentials" opened while a sign-in is on its way closes with the sign-in, as if cancelled.
void TestLoginDialog::credentialsDialogClosedBySignIn()
{
    const Stored both{{QStringLiteral("alice"), QStringLiteral("wonder")},
                      {QStringLiteral("bob"), QStringLiteral("pie")}};
    storeVault(both);
    openSignIn();
    QTest::keyClicks(nameField(), QStringLiteral("alice"));
    press();
    CredentialsDialog* manage = removeStoredRow(0);
    QVERIFY(manage);
    dialog->onLoginResponse(QStringLiteral("alice"), true, QString());
    QVERIFY(!dialog->isVisible());
    QVERIFY(!manage->isVisible());
    QCOMPARE(vaultOnDisk(), both);
    QCOMPARE(listedNames(manage->findChild<QListWidget*>(QStringLiteral("listWidget"))),
             (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
}

// Minimised during the check (with its update box), the dialog comes back when the form appears.
void TestLoginDialog::minimisedDialogBackWithTheForm()
{
    dialog.reset(new LoginDialog(nullptr));
    QVERIFY(WindowTest::showExposed(dialog.get()));
    dialog->showMinimized();
    QTRY_VERIFY(dialog->isMinimized());
    dialog->skipLauncherCheck();
    QTRY_VERIFY(!dialog->isMinimized());
    QVERIFY(dialog->isVisible());
    QTRY_VERIFY(dialog->isActiveWindow());
    QCOMPARE(QApplication::focusWidget(), nameField());
}

// "Manage Stored Credentials" opened while the check runs still takes the keys once the form appears, and
// Username takes them once it closes.
void TestLoginDialog::credentialsKeepTheKeyboardWhenTheFormAppears()
{
    dialog.reset(new LoginDialog(nullptr));
    QVERIFY(WindowTest::showExposed(dialog.get()));
    activate();
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("credButton")), Qt::LeftButton);
    auto* manage = dialog->findChild<CredentialsDialog*>();
    QTRY_VERIFY(manage->isActiveWindow());
    dialog->skipLauncherCheck();
    // The window activation that the form's appearance asks for is delivered.
    QCoreApplication::processEvents();
    QVERIFY(manage->isActiveWindow());
    QTest::keyClick(QApplication::activeWindow()->windowHandle(), Qt::Key_Escape);
    QVERIFY(!manage->isVisible());
    // The move of the form's appearance waited for it: the keys go to Username now.
    QCOMPARE(dialog->focusWidget(), nameField());
}

// A box brings back every window it stands above, down to the first, and the update box, minimised alone,
// comes back with the dialog: as under window managers that minimise a window without the ones it belongs to.
void TestLoginDialog::windowsComeBackTogether_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("refused while the dialog and the stored credentials are minimised") << "refused";
    QTest::newRow("the update box minimised alone, the dialog activated") << "activated";
    QTest::newRow("the update box and the dialog minimised, the dialog restored") << "restored";
}

void TestLoginDialog::windowsComeBackTogether()
{
    QFETCH(QString, road);
    if (road == QLatin1String("refused")) {
        openSignIn();
        QTest::keyClicks(nameField(), QStringLiteral("carol"));
        QTest::keyClicks(passwordField(), QStringLiteral("nope-nope"));
        press();
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("credButton")), Qt::LeftButton);
        auto* manage = dialog->findChild<CredentialsDialog*>();
        QTRY_VERIFY(manage->isVisible());
        dialog->showMinimized();
        manage->showMinimized();
        QTRY_VERIFY(dialog->isMinimized() && manage->isMinimized());
        auto failed = WindowTest::answerNextModal(QStringLiteral("OK"));
        dialog->onLoginResponse(QStringLiteral("carol"), false, QStringLiteral("Wrong password"));
        QVERIFY(failed->seen);
        QCOMPARE(failed->title, QStringLiteral("Login failed"));
        QVERIFY(!manage->isMinimized());
        QVERIFY(!dialog->isMinimized());
        QVERIFY(manage->isVisible() && dialog->isVisible());
        return;
    }
    dialog.reset(new LoginDialog(nullptr));
    QVERIFY(WindowTest::showExposed(dialog.get()));
    QMessageBox* box = ::updateBox();
    QVERIFY(box && box->isVisible());
    if (road == QLatin1String("restored"))
        dialog->showMinimized();
    box->showMinimized();
    QTRY_VERIFY(box->isMinimized());
    if (road == QLatin1String("restored")) {
        dialog->showNormal();
    } else {
        QApplication::setActiveWindow(box);
        QApplication::setActiveWindow(dialog.get());
        QTRY_VERIFY(dialog->isActiveWindow());
    }
    QTRY_VERIFY(!box->isMinimized());
    QVERIFY(box->isVisible());
    QVERIFY(!dialog->isMinimized());
}

// Under the dialog's style sheet, the buttons of "Manage Stored Credentials" are drawn in its ImpressBT, and
// the message boxes' in the application's font.
void TestLoginDialog::dialogButtonsDrawnInTheirFonts()
{
    openSignIn();
    const QString impress = QStringLiteral("ImpressBT");
    const QString plain = QFontInfo(QApplication::font()).family();
    QVERIFY(plain != impress);

    auto manage = WindowTest::answerNextModal(QStringLiteral("Cancel"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("credButton")), Qt::LeftButton);
    QTRY_VERIFY(manage->seen);
    QCOMPARE(manage->buttons, (QStringList{"OK", "Cancel", "Remove Selected"}));
    QCOMPARE(manage->buttonFonts, (QStringList{impress, impress, impress}));

    auto refusal = WindowTest::answerNextModal(QStringLiteral("OK"));
    press();
    QVERIFY(refusal->seen);
    QCOMPARE(refusal->title, QStringLiteral("Invalid credentials"));
    QCOMPARE(refusal->buttonFonts, QStringList{plain});

    QTest::keyClicks(nameField(), QStringLiteral("carol"));
    QTest::keyClicks(passwordField(), QStringLiteral("nope-nope"));
    press();
    auto failed = WindowTest::answerNextModal(QStringLiteral("OK"));
    dialog->onLoginResponse(QStringLiteral("carol"), false, QStringLiteral("Wrong password"));
    QVERIFY(failed->seen);
    QCOMPARE(failed->title, QStringLiteral("Login failed"));
    QCOMPARE(failed->buttonFonts, QStringList{plain});
}

// ---- the keyboard focus, road by road

namespace {

bool standsOnScreen(const QWidget* window)
{
    return window && window->isVisible() && !window->isMinimized();
}

// Each road under both window managers of settle().
void road(const char* tag, const char* steps, const char* name, const char* password)
{
    for (const bool activatesTheDialog : {false, true})
        QTest::addRow("%s%s", tag, activatesTheDialog ? ", the dialog activated" : "")
            << QString::fromLatin1(steps) << QString::fromLatin1(name) << QString::fromLatin1(password)
            << activatesTheDialog;
}

} // namespace

void TestLoginDialog::settle()
{
    QCoreApplication::processEvents();
    const bool dialogWasUp = wmUp.contains(dialog.get());
    QWidget* newest = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const bool up = standsOnScreen(window) && window->windowType() != Qt::Popup &&
                        window->windowType() != Qt::ToolTip;
        if (up && !wmUp.contains(window)) {
            wmUp.append(window);
            newest = window;
        }
        if (!up)
            wmUp.removeAll(window);
    }
    QWidget* target = wmActive;
    if (newest) {
        target = newest;
    } else if (!standsOnScreen(wmActive) && wmActivatesTheDialog) {
        target = dialogWasUp ? dialog.get() : nullptr;
        if (target && !standsOnScreen(target)) {
            QApplication::setActiveWindow(target);
            QCoreApplication::processEvents();
            target = nullptr;
        }
    } else if (!standsOnScreen(wmActive)) {
        target = standsOnScreen(wmActiveParent) ? wmActiveParent.data() : nullptr;
        if (!target && standsOnScreen(dialog.get()))
            target = dialog.get();
    }
    if (QApplication::activeWindow() != target)
        QApplication::setActiveWindow(target);
    // The launcher's own activation of one of its windows, asked for once it has seen the above, is
    // honoured.
    QCoreApplication::processEvents();
    if (QWidget* asked = QApplication::activeWindow(); asked != target && standsOnScreen(asked))
        target = asked;
    wmActive = target;
    wmActiveParent = target && target->parentWidget() ? target->parentWidget()->window() : nullptr;
}

void TestLoginDialog::press(Qt::Key key)
{
    if (QWidget* window = QApplication::activeWindow())
        QTest::keyClick(window->windowHandle(), key);
    settle();
}

void TestLoginDialog::pressChar(char key)
{
    if (QWidget* window = QApplication::activeWindow())
        QTest::keyClick(window->windowHandle(), key);
    settle();
}

void TestLoginDialog::clickIn(QWidget* widget, QPoint at)
{
    if (at == QPoint(-1, -1))
        at = widget->rect().center();
    QWidget* window = widget->window();
    wmActive = window;
    wmActiveParent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    QApplication::setActiveWindow(window);
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, widget->mapTo(window, at));
    settle();
}

void TestLoginDialog::answerNextBox(const QString& how)
{
    boxAnswer = how;
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (boxAnswer.isEmpty()) {
            timer->deleteLater();
            return;
        }
        if (!box || !box->isVisible())
            return;
        settle();
        const QString how = std::exchange(boxAnswer, QString());
        boxSeen = box->text();
        if (how == QLatin1String("ok")) {
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            if (ok)
                clickIn(ok);
        } else {
            press(how == QLatin1String("return") ? Qt::Key_Return : Qt::Key_Escape);
        }
        if (box->isVisible()) {
            // The keys went elsewhere: the box is closed all the same, so the road ends.
            boxStuck = true;
            box->reject();
        }
        timer->deleteLater();
    });
    timer->start(10);
}

void TestLoginDialog::walk(const QString& step)
{
    const QString what = step.section(QLatin1Char('>'), 0, 0);
    const QString box = step.section(QLatin1Char('>'), 1);
    if (!box.isEmpty())
        answerNextBox(box);
    auto* manage = dialog->findChild<CredentialsDialog*>();
    if (what.startsWith(QLatin1String("type:"))) {
        for (const char key : what.mid(5).toLatin1())
            pressChar(key);
    } else if (what == QLatin1String("tab")) {
        press(Qt::Key_Tab);
    } else if (what == QLatin1String("backtab")) {
        press(Qt::Key_Backtab);
    } else if (what == QLatin1String("return")) {
        press(Qt::Key_Return);
    } else if (what == QLatin1String("escape")) {
        press(Qt::Key_Escape);
    } else if (what == QLatin1String("space")) {
        press(Qt::Key_Space);
    } else if (what == QLatin1String("signin")) {
        clickIn(signInButton());
    } else if (what == QLatin1String("remember")) {
        clickIn(rememberBox(), QPoint(8, 8));
    } else if (what == QLatin1String("manage")) {
        clickIn(dialog->findChild<QPushButton*>(QStringLiteral("credButton")));
    } else if (what == QLatin1String("ok") || what == QLatin1String("cancel")) {
        auto* buttons = manage->findChild<QDialogButtonBox*>();
        clickIn(
            buttons->button(what == QLatin1String("ok") ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel));
    } else if (what == QLatin1String("refuse")) {
        dialog->onLoginResponse(sentName, false, QStringLiteral("Wrong password"));
    } else if (what == QLatin1String("accept")) {
        dialog->onLoginResponse(sentName, true, QString());
    } else if (what == QLatin1String("exit")) {
        dialog->open();
    } else if (what == QLatin1String("minimise")) {
        dialog->showMinimized();
    } else if (what == QLatin1String("restore")) {
        dialog->showNormal();
        wmActive = dialog.get();
    } else if (what == QLatin1String("away")) {
        if (!elsewhere)
            elsewhere.reset(new QWidget);
        elsewhere->show();
        elsewhere->activateWindow();
    } else if (what == QLatin1String("back")) {
        clickIn(dialog.get(), QPoint(600, 200));
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
    }
    settle();
    QVERIFY2(box.isEmpty() || !boxSeen.isEmpty(), qPrintable(step + QStringLiteral(": no box came")));
    QVERIFY2(!boxStuck, qPrintable(step + QStringLiteral(": the keys did not reach the box")));
    boxAnswer.clear();
    boxSeen.clear();
}

void TestLoginDialog::focusRoads_data()
{
    // Each road starts when the form appears after the check, with the dialog active; it ends with "zq"
    // typed and Return. Steps: type:TEXT, tab, backtab, return, escape, space (keys, to the active window);
    // signin, remember, manage (clicks on Sign in, "Remember me" and "Manage Stored Credentials"), ok,
    // cancel (clicks on the buttons of "Manage Stored Credentials"); refuse, accept (the answer to a
    // sign-in); exit (the main window's exit shows the dialog again); minimise, restore; away (another
    // window is activated), back (a click on the dialog's background). "STEP>how" answers the box that STEP
    // raises: ok, return or escape.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("name");     // Username at the end
    QTest::addColumn<QString>("password"); // Password at the end; Return signs in with both, or names the
                                           // empty one
    QTest::addColumn<bool>("activatesTheDialog"); // the window manager of settle()

    road("the form appears", "", "zq", "");
    road("Tab", "type:carol tab", "carol", "zq");
    road("Tab back", "tab type:pie backtab type:car", "carzq", "pie");
    road("a click back into the window", "type:carol tab type:pi away back", "carol", "pizq");
    road("restored in the middle of the password", "type:carol tab type:pi minimise restore", "carol",
         "pizq");
    road("restored in the middle of the name", "tab type:pie backtab type:car minimise restore", "carzq",
         "pie");
    road("restored twice, clicked back", "type:carol tab type:pi minimise restore away back minimise restore",
         "carol", "pizq");
    road("refused, OK", "type:carol tab type:nope signin refuse>ok", "carol", "zq");
    road("refused, Return", "type:carol tab type:nope return refuse>return", "carol", "zq");
    road("refused, Escape", "type:carol tab type:nope signin refuse>escape", "carol", "zq");
    road("refused, then restored", "type:carol tab type:nope signin refuse>return minimise restore", "carol",
         "zq");
    road("refused, then clicked back", "type:carol tab type:nope signin refuse>return away back", "carol",
         "zq");
    road("no name, OK", "tab type:pie signin>ok", "zq", "pie");
    road("no name, Escape", "tab type:pie return>escape", "zq", "pie");
    road("no password, Return", "type:bob return>return", "bob", "zq");
    road("no password, then restored", "type:bob signin>ok minimise restore", "bob", "zq");
    road("Remember me clicked in the password", "type:carol tab type:pi remember", "carol", "pizq");
    road("Remember me clicked, restored", "type:carol tab type:pi remember minimise restore", "carol",
         "pizq");
    road("stored credentials cancelled in the password", "type:carol tab type:pi manage cancel", "carol",
         "pizq");
    road("stored credentials OK in the password", "type:carol tab type:pi manage ok", "carol", "pizq");
    road("stored credentials Escape in the name", "tab type:pie backtab type:car manage escape", "carzq",
         "pie");
    road("stored credentials by the keyboard, Escape", "type:carol tab type:pie tab tab tab space escape",
         "carolzq", "pie");
    road("stored credentials, then restored", "type:carol tab type:pi manage escape minimise restore",
         "carol", "pizq");
    road("refused with stored credentials open, Return, Escape",
         "type:carol tab type:nope signin manage refuse>return escape", "carol", "zq");
    road("refused with stored credentials open, OK, Return",
         "type:carol tab type:nope signin manage refuse>ok return", "carol", "zq");
    road("refused with stored credentials open, Escape, Cancel",
         "type:carol tab type:nope signin manage refuse>escape cancel", "carol", "zq");
    road("signed in, Exit", "type:carol tab type:pie signin accept exit", "zq", "pie");
    road("signed in by Return, Exit", "type:carol tab type:pie return accept exit", "zq", "pie");
    road("signed in, Exit, restored", "type:carol tab type:pie signin accept exit minimise restore", "zq",
         "pie");
    road("signed in, Exit, clicked back", "type:carol tab type:pie signin accept exit away back", "zq",
         "pie");
    road("signed in with stored credentials open, Exit", "type:carol tab type:pie signin manage accept exit",
         "zq", "pie");
    road("signed in, Exit, refused",
         "type:carol tab type:pie signin accept exit tab type:x signin refuse>return", "carol", "zq");
    road("signed in while minimised, Exit", "type:carol tab type:pie signin minimise accept exit", "zq",
         "pie");
    road("refused while minimised, Return", "type:carol tab type:nope signin minimise refuse>return", "carol",
         "zq");
    road("refused while minimised, OK", "type:carol tab type:nope signin minimise refuse>ok", "carol", "zq");
}

// Wherever something other than the form comes and goes, the next key lands where the person was typing,
// and Return signs in with what the fields show.
void TestLoginDialog::focusRoads()
{
    QFETCH(QString, steps);
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(bool, activatesTheDialog);
    wmActivatesTheDialog = activatesTheDialog;
    boxStuck = false;
    dialog.reset(new LoginDialog(nullptr));
    connect(dialog.get(), &LoginDialog::attemptLogin, this, [this](const QString& user) { sentName = user; });
    QVERIFY(WindowTest::showExposed(dialog.get()));
    wmUp.clear();
    settle();
    // Clicked, the dialog is active below its update box.
    clickIn(dialog.get(), QPoint(600, 200));
    QCOMPARE(QApplication::activeWindow(), dialog.get());
    dialog->skipLauncherCheck();
    settle();
    for (const QString& step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        walk(step);
        if (QTest::currentTestFailed())
            return;
    }

    walk(QStringLiteral("type:zq"));
    QCOMPARE(nameField()->text(), name);
    QCOMPARE(passwordField()->text(), password);
    QSignalSpy attempts(dialog.get(), &LoginDialog::attemptLogin);
    const bool complete = !name.isEmpty() && !password.isEmpty();
    walk(complete ? QStringLiteral("return") : QStringLiteral("return>ok"));
    if (complete) {
        QCOMPARE(attempts.count(), 1);
        QCOMPARE(attempts.at(0).at(0).toString(), name);
        QCOMPARE(attempts.at(0).at(1).toString(), password);
    } else {
        QCOMPARE(attempts.count(), 0);
    }
    QVERIFY(!dialog->findChild<CredentialsDialog*>()->isVisible());
    elsewhere.reset();
}

void TestLoginDialog::keysStayInAnotherProgram_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("the check ends") << "check";
    QTest::newRow("the check ends, the dialog minimised") << "minimised";
}

// While the person types in another program, the form that appears at the end of the check stands on screen
// without the keys; they go to Username, its text selected, once the person comes to it. (The offscreen
// window system activates every window it maps, so a window shown anew is left to the end-to-end tests.)
void TestLoginDialog::keysStayInAnotherProgram()
{
    QFETCH(QString, road);
    const auto answerBack = qScopeGuard([] { WindowKeys::setElsewhereQuestion({}); });
    dialog.reset(new LoginDialog(nullptr));
    QVERIFY(WindowTest::showExposed(dialog.get()));
    activate();
    // The other program's window, active: the window system's answer.
    elsewhere.reset(new QWidget);
    elsewhere->show();
    QApplication::setActiveWindow(elsewhere.get());
    QTRY_VERIFY(elsewhere->isActiveWindow());
    WindowKeys::setElsewhereQuestion([this] { return elsewhere && elsewhere->isActiveWindow(); });
    if (road == QLatin1String("minimised")) {
        dialog->showMinimized();
        QTRY_VERIFY(dialog->isMinimized());
    }

    dialog->skipLauncherCheck();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(dialog->isVisible());
    // Restored, a window would take the keys from most window managers: it waits for the person.
    QCOMPARE(dialog->isMinimized(), road == QLatin1String("minimised"));
    QCOMPARE(QApplication::activeWindow(), elsewhere.get());
    QVERIFY(!nameField()->hasFocus());

    QApplication::setActiveWindow(dialog.get());
    QTRY_VERIFY(dialog->isActiveWindow());
    QCOMPARE(QApplication::focusWidget(), nameField());
    QCOMPARE(nameField()->selectedText(), nameField()->text());
    type("zq");
    QCOMPARE(nameField()->text(), QStringLiteral("zq"));
    // Once: a later activation leaves the keys where the person put them.
    passwordField()->setFocus();
    QApplication::setActiveWindow(elsewhere.get());
    QTRY_VERIFY(elsewhere->isActiveWindow());
    QApplication::setActiveWindow(dialog.get());
    QTRY_VERIFY(dialog->isActiveWindow());
    QCOMPARE(QApplication::focusWidget(), passwordField());
    elsewhere.reset();
}

BRINDLEMOOR_TEST_MAIN(TestLoginDialog)
#include "test_logindialog.moc"
