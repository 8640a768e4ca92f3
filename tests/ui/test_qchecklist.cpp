/*
 * Tests the check-list combo box. Rows are added with a label, user data and a check state. The
 * tests then check the combined state that globalCheckState reports, the summary text in its
 * read-only field, the signal sent on changes, and how presses, keys and current-row moves act on
 * the open popup. The helpers in the anonymous namespace build rows from integer states. They also
 * send mouse buttons to whichever popup is active, as the window system would. Each slot ending in
 * _data supplies the rows for the slot of the same name without that suffix.
 */
#include "qchecklist.h"
#include "testenv.h"
#include "windowtest.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleOptionComboBox>
#include <QtTest>

// QtTest runs each private slot in the order it is declared.
class TestQCheckList : public QObject
{
    Q_OBJECT

private slots:
    void summary_data();
    void summary();
    void stateSetThroughModel_data();
    void stateSetThroughModel();
    void changesEmitGlobalState();
    void pressOnRowTogglesAndListStaysOpen();
    void textFieldOpensListAndCannotBeEdited();
    void clicksThroughTheWindowSystem_data();
    void clicksThroughTheWindowSystem();
    void fieldShowsTheStart_data();
    void fieldShowsTheStart();
    void summaryStaysWhenCurrentRowMoves_data();
    void summaryStaysWhenCurrentRowMoves();
    void returnInFieldAddsNoRow_data();
    void returnInFieldAddsNoRow();
};

namespace {

// Labels are taken by row index, so no data row may give more than three states.
const QStringList kLabels{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")};

// Each label serves as both the shown text and the user data. Each integer is cast to
// Qt::CheckState: 0 is unchecked, 1 is partly checked and 2 is checked.
void addRows(QCheckList& list, const QList<int>& states)
{
    for (int row = 0; row < states.size(); ++row)
        list.addCheckItem(kLabels.at(row), kLabels.at(row), Qt::CheckState(states.at(row)));
}

// A press or release as the mouse gives it: while the list is open, its popup has the pointer, wherever the
// pointer is.
void sendButton(bool press, QWidget* target, QPoint pos)
{
    // The position is made global first, so it can be expressed again relative to whichever widget
    // ends up receiving the button.
    const QPoint global = target->mapToGlobal(pos);
    // While a popup is open, Qt sends all mouse input to it, so a click aimed at the field or at
    // the outside button goes to the popup, as a real pointer's would.
    QWidget* receiver = QApplication::activePopupWidget();
    if (!receiver)
        receiver = target->window();
    // The event is given to the QWindow rather than the widget, so it goes through Qt's
    // window-system dispatch, including popup grabbing and closing.
    QWindow* window = receiver->windowHandle();
    const QPoint local = receiver->mapFromGlobal(global);
    if (press)
        QTest::mousePress(window, Qt::LeftButton, {}, local);
    else
        QTest::mouseRelease(window, Qt::LeftButton, {}, local);
}

void clickAt(QWidget* target, QPoint pos)
{
    // Press and release are routed separately. If the press opens or closes the popup, the release
    // goes to whatever holds the pointer afterwards.
    sendButton(true, target, pos);
    sendButton(false, target, pos);
}

} // namespace

void TestQCheckList::summary_data()
{
    // Columns: the integer state of each row, the global state expected, and the field's expected
    // text.
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<int>("global");
    QTest::addColumn<QString>("text");
    // With no rows the global state is 3, the same value as when any row is partly checked, and
    // the field stays empty.
    QTest::newRow("no rows") << QList<int>{} << 3 << QString();
    QTest::newRow("one checked") << QList<int>{2} << 2 << "alice";
    // The combo box would put the first row's label in the field; the summary must win.
    QTest::newRow("one unchecked") << QList<int>{0} << 0 << "No user selected";
    // Checked and unchecked rows together give 1. The text lists only the checked labels, in row
    // order.
    QTest::newRow("checked, unchecked") << QList<int>{2, 0} << 1 << "alice";
    QTest::newRow("unchecked, checked") << QList<int>{0, 2} << 1 << "bob";
    // Checked labels are joined by a comma and a space.
    QTest::newRow("all checked") << QList<int>{2, 2, 2} << 2 << "alice, bob, carol";
    QTest::newRow("all unchecked") << QList<int>{0, 0} << 0 << "No user selected";
    // One partly checked row is enough for 3 and an empty field, even with another row checked.
    QTest::newRow("one partly checked") << QList<int>{2, 1, 0} << 3 << QString();
}

void TestQCheckList::summary()
{
    QFETCH(QList<int>, states);
    QFETCH(int, global);
    QFETCH(QString, text);
    QCheckList list(nullptr);
    addRows(list, states);
    // The global state is compared before the text, so a failure shows which of the two went
    // wrong.
    QCOMPARE(list.globalCheckState(), global);
    QCOMPARE(list.lineEdit()->text(), text);
    QCOMPARE(list.itemModel->rowCount(), states.size());
    for (int row = 0; row < states.size(); ++row) {
        const QStandardItem* item = list.itemModel->item(row);
        // The user data is read from Qt::UserRole + 1, which is where addCheckItem's second
        // argument is expected.
        QCOMPARE(item->data(Qt::UserRole + 1).toString(), kLabels.at(row));
        // Rows are only user-checkable and enabled, without ItemIsSelectable.
        QCOMPARE(item->flags(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
}

void TestQCheckList::stateSetThroughModel_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("global");
    QTest::addColumn<QString>("text");
    // Setting the state through the model gives the same 3 and empty field as a partly checked row
    // added with addCheckItem.
    QTest::newRow("partly checked") << QVariant(int(Qt::PartiallyChecked)) << 3 << QString();
    // A value that converts to no integer counts as unchecked and gives no label.
    QTest::newRow("not a number") << QVariant(QStringLiteral("yes")) << 1 << "alice";
    // A string that converts to an integer counts as that state, so "2" makes the second row
    // checked.
    QTest::newRow("number as text") << QVariant(QStringLiteral("2")) << 2 << "alice, bob";
    QTest::newRow("unchecked") << QVariant(int(Qt::Unchecked)) << 1 << "alice";
}

void TestQCheckList::stateSetThroughModel()
{
    QFETCH(QVariant, value);
    QFETCH(int, global);
    QFETCH(QString, text);
    QCheckList list(nullptr);
    addRows(list, {2, 2});
    // This bypasses addCheckItem and writes to the model directly, so the list has to follow the
    // model's own data changes.
    list.itemModel->item(1)->setData(value, Qt::CheckStateRole);
    QCOMPARE(list.globalCheckState(), global);
    QCOMPARE(list.lineEdit()->text(), text);
}

void TestQCheckList::changesEmitGlobalState()
{
    QCheckList list(nullptr);
    QSignalSpy spy(&list, &QCheckList::globalCheckStateChanged);
    addRows(list, {2, 0});
    // Adding rows emits nothing, even though the state moves from 3 (no rows) to 1 (mixed).
    QCOMPARE(spy.count(), 0);

    // Three changes, each to a new global state. With the rows at {2,0}, checking row 1 gives
    // {2,2} and 2. Unchecking row 0 gives {0,2} and 1. Making row 1 partly checked gives {0,1} and
    // 3.
    list.itemModel->item(1)->setCheckState(Qt::Checked);
    list.itemModel->setData(list.itemModel->index(0, 0), int(Qt::Unchecked), Qt::CheckStateRole);
    list.itemModel->item(1)->setCheckState(Qt::PartiallyChecked);
    QCOMPARE(spy.count(), 3);
    QCOMPARE(spy.at(0).at(0).toInt(), 2);
    QCOMPARE(spy.at(1).at(0).toInt(), 1);
    QCOMPARE(spy.at(2).at(0).toInt(), 3);
}

void TestQCheckList::pressOnRowTogglesAndListStaysOpen()
{
    QCheckList list(nullptr);
    addRows(list, {2, 0, 1});
    // The list is shown and exposed before showPopup, so the popup has a window to open from.
    QVERIFY(WindowTest::showExposed(&list));
    list.showPopup();
    QAbstractItemView* view = list.view();
    QTRY_VERIFY(view->isVisible());

    // A press on each label toggles its row once: checked goes off, unchecked and partly checked go on.
    const QList<int> expected{0, 2, 2};
    for (int row = 0; row < 3; ++row) {
        const QRect rect = view->visualRect(list.itemModel->index(row, 0));
        // The click lands four pixels in from the row's right edge, on the label, away from the
        // check box tried below.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(rect.right() - 4, rect.center().y()));
        QCOMPARE(list.itemModel->item(row)->data(Qt::CheckStateRole).toInt(), expected.at(row));
        // The view stays visible after every press, so toggling a row never closes the list.
        QVERIFY(view->isVisible());
    }
    // The rows are now {0,2,2}, so the summary lists the second and third labels.
    QCOMPARE(list.lineEdit()->text(), "bob, carol");

    // A click on a check box is the delegate's: it too toggles its row once.
    QStyleOptionViewItem option;
    // Builds the option a row with a check indicator would get, so the style can say where row 0's
    // box is drawn.
    option.initFrom(view);
    option.rect = view->visualRect(list.itemModel->index(0, 0));
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box = view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view);
    // An invalid rectangle would mean the style draws no box there, and the click below would test
    // nothing.
    QVERIFY(box.isValid());
    QSignalSpy pressed(view, &QAbstractItemView::pressed);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, box.center());
    // pressed staying at 0 shows the view's own press handling did not run, so the delegate alone
    // toggles the row and it is not toggled twice.
    QCOMPARE(pressed.count(), 0);
    // Row 0 was made 0 in the loop above, so one toggle brings it back to 2.
    QCOMPARE(list.itemModel->item(0)->data(Qt::CheckStateRole).toInt(), 2);
    QVERIFY(view->isVisible());
}

void TestQCheckList::textFieldOpensListAndCannotBeEdited()
{
    QCheckList list(nullptr);
    addRows(list, {2, 0});
    QVERIFY(WindowTest::showExposed(&list));
    QLineEdit* field = list.lineEdit();
    QVERIFY(field->isReadOnly());

    // Typed keys leave the text alone; it stays the summary of the checked rows.
    QTest::keyClicks(field, "mallory");
    QCOMPARE(field->text(), "alice");
    // Neither selectAll nor a double-click selects anything in the field.
    field->selectAll();
    QVERIFY(!field->hasSelectedText());
    QTest::mouseDClick(field, Qt::LeftButton);
    QVERIFY(!field->hasSelectedText());
    // The list is closed before the single click, so its visibility afterwards shows that the
    // click opened it.
    list.hidePopup();
    QTRY_VERIFY(!list.view()->isVisible());

    QTest::mouseClick(field, Qt::LeftButton);
    QTRY_VERIFY(list.view()->isVisible());
    QCOMPARE(field->text(), "alice");
}

void TestQCheckList::clicksThroughTheWindowSystem_data()
{
    // Columns: the clicks in order, whether the list should be open at the end, and the first
    // row's final state.
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("aliceState");
    QTest::newRow("text") << QStringList{"text"} << true << 2;
    // The release of the press that opened the list reaches the popup, yet only the click on the
    // row toggles the first row from 2 to 0.
    QTest::newRow("text, a row's label") << QStringList{"text", "row"} << true << 0;
    // A second click on the row toggles it back to 2.
    QTest::newRow("text, a row's label twice") << QStringList{"text", "row", "row"} << true << 2;
    // A second click on the field closes the list, and a third opens it again.
    QTest::newRow("text, text") << QStringList{"text", "text"} << false << 2;
    QTest::newRow("text, text, text") << QStringList{"text", "text", "text"} << true << 2;
    QTest::newRow("text, Escape") << QStringList{"text", "Escape"} << false << 2;
    QTest::newRow("text, outside") << QStringList{"text", "outside"} << false << 2;
    // The arrow opens the list as the field does, and a click on the field then closes it.
    QTest::newRow("arrow") << QStringList{"arrow"} << true << 2;
    QTest::newRow("arrow, text") << QStringList{"arrow", "text"} << false << 2;
}

// Clicks go through the window system, as a mouse's do: once the list is open, its popup gets the release of
// the press that opened it.
void TestQCheckList::clicksThroughTheWindowSystem()
{
    QFETCH(QStringList, clicks);
    QFETCH(bool, open);
    QFETCH(int, aliceState);

    QWidget window;
    window.resize(400, 300);
    QCheckList list(&window);
    // A fixed geometry keeps the field, the arrow and the outside button apart at known places.
    list.setGeometry(20, 20, 130, 24);
    addRows(list, {2, 0});
    QPushButton outside(QStringLiteral("outside"), &window);
    outside.setGeometry(250, 20, 120, 30);
    QVERIFY(WindowTest::showExposed(&window));
    QAbstractItemView* view = list.view();

    for (const QString& click : qAsConst(clicks)) {
        if (click == QLatin1String("text")) {
            clickAt(list.lineEdit(), list.lineEdit()->rect().center());
        } else if (click == QLatin1String("arrow")) {
            QStyleOptionComboBox option;
            option.initFrom(&list);
            // editable is set so the style works out the arrow rectangle for a combo box with a
            // line edit, which this one has.
            option.editable = true;
            const QRect arrow =
                list.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, &list);
            clickAt(&list, arrow.center());
        } else if (click == QLatin1String("row")) {
            const QRect rect = view->visualRect(list.itemModel->index(0, 0));
            // Like pressOnRowTogglesAndListStaysOpen, the click lands on the label near the right
            // edge, not on the check box.
            clickAt(view->viewport(), QPoint(rect.right() - 4, rect.center().y()));
        } else if (click == QLatin1String("Escape")) {
            QTest::keyClick(view, Qt::Key_Escape);
        } else {
            clickAt(&outside, outside.rect().center());
        }
        // Lets queued events such as the popup being shown or hidden run before the next click.
        QCoreApplication::processEvents();
    }
    QCOMPARE(view->isVisible(), open);
    QCOMPARE(list.itemModel->item(0)->data(Qt::CheckStateRole).toInt(), aliceState);
    // The second row is unchecked, so the field shows the first label when that row is checked and
    // the empty-summary text when it is not.
    QCOMPARE(list.lineEdit()->text(), aliceState == 2 ? "alice" : "No user selected");
}

void TestQCheckList::fieldShowsTheStart_data()
{
    // road names the way the text reaches the field; text is what the field should then show.
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("text");
    const QString longName = QStringLiteral("bartholomew-the-very-patient-one");
    QTest::newRow("a row added") << "added" << longName;
    QTest::newRow("none checked") << "none checked"
                                  << "No user selected";
    // The model and press roads both start with a short checked row and the long unchecked one,
    // then check the long one.
    QTest::newRow("checked through the model") << "model" << QStringLiteral("alice, ") + longName;
    QTest::newRow("pressed in the list") << "pressed" << QStringLiteral("alice, ") + longName;
    QTest::newRow("Tab into the field") << "Tab" << longName;
}

// A text wider than the field shows its beginning, as a line edit of the same size shows it from the start.
void TestQCheckList::fieldShowsTheStart()
{
    QFETCH(QString, road);
    QFETCH(QString, text);

    QWidget window;
    window.resize(300, 200);
    QPushButton before(QStringLiteral("before"), &window);
    // The button is created before the list, so it comes first in the focus chain and Tab from it
    // reaches the list's field.
    before.setGeometry(150, 10, 100, 30);
    QCheckList list(&window);
    list.setGeometry(10, 10, 100, 24);
    const QString longName = QStringLiteral("bartholomew-the-very-patient-one");
    QVERIFY(WindowTest::showExposed(&window));
    if (road == QLatin1String("added") || road == QLatin1String("Tab")) {
        list.addCheckItem(longName, longName, Qt::Checked);
    } else if (road == QLatin1String("none checked")) {
        list.addCheckItem(longName, longName, Qt::Checked);
        // The row is unchecked after being added, so the field has to switch from the long label
        // to the empty-summary text.
        list.itemModel->item(0)->setData(int(Qt::Unchecked), Qt::CheckStateRole);
    } else {
        list.addCheckItem(QStringLiteral("alice"), QStringLiteral("alice"), Qt::Checked);
        list.addCheckItem(longName, longName, Qt::Unchecked);
        if (road == QLatin1String("model")) {
            list.itemModel->item(1)->setData(int(Qt::Checked), Qt::CheckStateRole);
        } else {
            list.showPopup();
            QTRY_VERIFY(list.view()->isVisible());
            const QRect rect = list.view()->visualRect(list.itemModel->index(1, 0));
            // Here the click is at the row's centre. Whether that reaches the label or the box, it
            // should toggle the row once.
            QTest::mouseClick(list.view()->viewport(), Qt::LeftButton, {}, rect.center());
            list.hidePopup();
        }
    }
    if (road == QLatin1String("Tab")) {
        before.setFocus(Qt::OtherFocusReason);
        QTest::keyClick(&before, Qt::Key_Tab);
        QTRY_VERIFY(list.lineEdit()->hasFocus());
    }
    // Without focus, so no cursor is drawn.
    before.setFocus(Qt::OtherFocusReason);
    QLineEdit* field = list.lineEdit();
    QCOMPARE(field->text(), text);
    // Guards the premise: if the text fit the field, the two images would match whatever part of
    // the text was shown.
    QVERIFY(field->fontMetrics().horizontalAdvance(text) > field->width());

    // The same text in a plain line edit of the field's size, from its start.
    QLineEdit reference(&window);
    // No frame, read-only and the field's font, so the scroll position is the only thing left that
    // could differ.
    reference.setFrame(false);
    reference.setReadOnly(true);
    reference.setFont(field->font());
    reference.setGeometry(QRect(QPoint(10, 100), field->size()));
    reference.setText(text);
    // Cursor position 0 scrolls a line edit to the start of its text.
    reference.setCursorPosition(0);
    reference.show();
    // An empty string from imageDifference is what every image comparison in these tests takes as
    // a match.
    QCOMPARE(WindowTest::imageDifference(WindowTest::grabImage(field), WindowTest::grabImage(&reference)),
             QString());
}

void TestQCheckList::summaryStaysWhenCurrentRowMoves_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("wheel") << "wheel";
    QTest::newRow("arrow key") << "arrow key";
    QTest::newRow("Return in the list") << "Return in the list";
    QTest::newRow("Return on the current row") << "Return on the current row";
    QTest::newRow("from code") << "from code";
}

// The combo box puts its current row's label into the field whenever that row moves or is chosen again;
// the field must go on showing who is checked.
void TestQCheckList::summaryStaysWhenCurrentRowMoves()
{
    QFETCH(QString, how);
    QCheckList list(nullptr);
    addRows(list, {2, 0, 2});
    QVERIFY(WindowTest::showExposed(&list));
    QCOMPARE(list.lineEdit()->text(), "alice, carol");
    if (how == QLatin1String("wheel")) {
        // One wheel notch towards the user: -120 in the vertical angle delta is the standard step,
        // which a combo box takes as a move to the next row.
        QWheelEvent wheel(QPointF(5, 5), QPointF(list.mapToGlobal(QPoint(5, 5))), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&list, &wheel);
    } else if (how == QLatin1String("arrow key")) {
        QTest::keyClick(&list, Qt::Key_Down);
    } else if (how.startsWith(QLatin1String("Return"))) {
        list.showPopup();
        QTRY_VERIFY(list.view()->isVisible());
        // Down then Return chooses row 1. Return alone chooses the current row 0 again.
        if (how == QLatin1String("Return in the list"))
            QTest::keyClick(list.view(), Qt::Key_Down);
        QTest::keyClick(list.view(), Qt::Key_Return);
    } else {
        list.setCurrentIndex(2);
    }
    // Only Return on the current row leaves the current index at 0. Every other way moves it off
    // row 0, yet the summary must not change.
    QCOMPARE(list.currentIndex() == 0, how == QLatin1String("Return on the current row"));
    QCOMPARE(list.lineEdit()->text(), "alice, carol");
    // No route changes a check state: the rows stay {2,0,2}, so choosing a row by key or by code
    // does not toggle it.
    for (int row = 0; row < 3; ++row)
        QCOMPARE(list.itemModel->item(row)->data(Qt::CheckStateRole).toInt(), row == 1 ? 0 : 2);
}

// Rows are accounts: Return in the field must not make its summary text one.
void TestQCheckList::returnInFieldAddsNoRow_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QString>("text");
    QTest::newRow("two checked") << QList<int>{2, 0, 2} << "alice, carol";
    QTest::newRow("none checked") << QList<int>{0, 0} << "No user selected";
}

void TestQCheckList::returnInFieldAddsNoRow()
{
    QFETCH(QList<int>, states);
    QFETCH(QString, text);
    QCheckList list(nullptr);
    addRows(list, states);
    QVERIFY(WindowTest::showExposed(&list));
    // Both Return and keypad Enter are tried, since an editable QComboBox commits the field's text
    // on either.
    QTest::keyClick(list.lineEdit(), Qt::Key_Return);
    QTest::keyClick(list.lineEdit(), Qt::Key_Enter);
    // The row count stays as added, and the field keeps its summary in both the checked and the
    // none-checked case.
    QCOMPARE(list.itemModel->rowCount(), states.size());
    QCOMPARE(list.lineEdit()->text(), text);
}

BRINDLEMOOR_TEST_MAIN(TestQCheckList)
#include "test_qchecklist.moc"
