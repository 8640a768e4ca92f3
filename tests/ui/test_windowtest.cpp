/*
 * Tests the WindowTest helpers that other suites use to drive windows. answerNextModal watches for
 * the next modal window, presses the named button, and records what it saw: class, title, raw and
 * shown text, button labels, and whether it pressed. Each test arms the answer before the blocking
 * exec() or static box call, because that call does not return until the box closes. The image and
 * label helpers are checked against small known inputs.
 */
#include "testenv.h"
#include "windowtest.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

// The window helpers other suites rely on: a helper that answers a box wrongly would let them pass.
class TestWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void answersStaticMessageBox_data();
    void answersStaticMessageBox();
    void answersDialogExec();
    void answersWindowModalOpen();
    void noModalWithinTimeout();
    void imageDifferenceFindsPixel();
    void labelShows_data();
    void labelShows();
};

// Each row pairs the button to press with whether the helper should report having pressed it.
void TestWindowTest::answersStaticMessageBox_data()
{
    QTest::addColumn<QString>("press");
    QTest::addColumn<bool>("pressed");
    QTest::newRow("named button") << "OK" << true;
    // A box without the named button is dismissed, so the test goes on instead of hanging.
    QTest::newRow("no such button") << "Retry" << false;
}

void TestWindowTest::answersStaticMessageBox()
{
    QFETCH(QString, press);
    QFETCH(bool, pressed);
    // Armed before warning(), because that call blocks in its own event loop; arming it afterwards
    // would never run while the box is open.
    auto answer = WindowTest::answerNextModal(press);
    const int returned = QMessageBox::warning(nullptr, "Error", "Could not start <b>the game</b>.");
    QVERIFY(answer->seen);
    QCOMPARE(answer->pressed, pressed);
    QCOMPARE(answer->className, "QMessageBox");
    QCOMPARE(answer->title, "Error");
    QCOMPARE(answer->text, "Could not start <b>the game</b>.");
    // The static box leaves the format to the text, which looks like markup.
    QCOMPARE(answer->shown, "Could not start the game.");
    // With default buttons the static warning box offers only OK, so the recorded list has one
    // entry.
    QCOMPARE(answer->buttons, QStringList{"OK"});
    // In the "no such button" row the box is dismissed rather than pressed, so its return value is
    // not checked.
    if (pressed)
        QCOMPARE(returned, int(QMessageBox::Ok));
}

void TestWindowTest::answersDialogExec()
{
    QDialog dialog;
    dialog.setWindowTitle("Pick");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    (new QVBoxLayout(&dialog))->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    // One answer covers one modal window; the second exec() below needs its own answerNextModal
    // call.
    auto accepted = WindowTest::answerNextModal("OK");
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(accepted->className, "QDialog");
    QCOMPARE(accepted->title, "Pick");
    QCOMPARE(accepted->buttons, QStringList({"OK", "Cancel"}));
    auto rejected = WindowTest::answerNextModal("Cancel");
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QVERIFY(rejected->pressed);
}

// A dialog opened window-modal over its owner, as the login dialog opens the stored-credentials dialog.
void TestWindowTest::answersWindowModalOpen()
{
    QWidget owner;
    QVERIFY(WindowTest::showExposed(&owner));
    auto* dialog = new QDialog(&owner);
    dialog->setWindowTitle("Stored");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QSignalSpy accepted(dialog, &QDialog::accepted);
    auto answer = WindowTest::answerNextModal("OK");
    // open() returns at once, unlike exec(), so the seen flag is waited for with QTRY instead of
    // being checked directly.
    dialog->open();
    QTRY_VERIFY(answer->seen);
    QCOMPARE(answer->title, "Stored");
    // A count of one shows the press travelled through the button box's accepted connection to
    // accept().
    QCOMPARE(accepted.count(), 1);
}

void TestWindowTest::noModalWithinTimeout()
{
    // The watch gives up after 100 ms; the 300 ms wait passes that limit with no modal window
    // shown.
    auto answer = WindowTest::answerNextModal("OK", 100);
    QTest::qWait(300);
    QVERIFY(!answer->seen);
    // The helper has given up: a box shown now is not answered by it.
    QDialog dialog;
    // The dialog closes itself after 300 ms; if the helper were still watching, it would mark seen
    // and the check below would fail.
    QTimer::singleShot(300, &dialog, &QDialog::accept);
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QVERIFY(!answer->seen);
}

void TestWindowTest::imageDifferenceFindsPixel()
{
    const QImage base = WindowTest::solidPixmap(QSize(8, 6), Qt::white).toImage();
    // Identical images give an empty string, which means no difference.
    QCOMPARE(WindowTest::imageDifference(base, base), QString());
    const QImage dot = WindowTest::drawnOver(base, WindowTest::solidPixmap(QSize(1, 1), Qt::black), {5, 4});
    // The single black pixel at (5, 4) is reported with actual ARGB first, then expected.
    QCOMPARE(WindowTest::imageDifference(dot, base), "pixel (5, 4) is #ff000000, expected #ffffffff");
    // Sizes are compared before pixels; cropping one row gives 8x6 against 8x5.
    QCOMPARE(WindowTest::imageDifference(base, base.copy(0, 0, 8, 5)), "size 8x6, expected 8x5");
}

void TestWindowTest::labelShows_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("shown");
    // PlainText shows tags literally. AutoText renders text that looks like markup, so "<b>x</b>"
    // becomes "x" and the entity decodes, but leaves "a < b" as it is. RichText collapses the
    // double space as HTML does.
    QTest::newRow("markup, plain") << "<b>x</b>" << int(Qt::PlainText) << "<b>x</b>";
    QTest::newRow("markup, left to decide") << "<b>x</b>" << int(Qt::AutoText) << "x";
    QTest::newRow("entity, left to decide") << "a &lt; b" << int(Qt::AutoText) << "a < b";
    QTest::newRow("no markup, left to decide") << "a < b" << int(Qt::AutoText) << "a < b";
    QTest::newRow("no markup, rich") << "a  b" << int(Qt::RichText) << "a b";
}

void TestWindowTest::labelShows()
{
    QFETCH(QString, text);
    QFETCH(int, format);
    QFETCH(QString, shown);
    QLabel label(text);
    // The table stores the format as an int, so it is cast back here.
    label.setTextFormat(Qt::TextFormat(format));
    QCOMPARE(WindowTest::labelShows(&label), shown);
}

BRINDLEMOOR_TEST_MAIN(TestWindowTest)
#include "test_windowtest.moc"
