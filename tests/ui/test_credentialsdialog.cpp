/*
 * Drives CredentialsDialog with real clicks and keys under QtTest, checking its layout and the
 * names it reports through credentialsRemoved. Each test fills a dialog with setUsers, opens it
 * and watches the signal with a QSignalSpy. partsOf finds the widgets by object name, removeUser
 * selects a row by clicking it and presses Remove Selected, and listed reads the rows back. The
 * tests expect one emission per OK, carrying the removals made since the last report, and none on
 * Cancel.
 */
#include "credentialsdialog.h"
#include "testenv.h"
#include "windowtest.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

class TestCredentialsDialog : public QObject
{
    Q_OBJECT

private slots:
    void form();
    void okWithoutRemovalReportsNothing();
    void removalsReportedInOrderOnce();
    void cancelThenRefillRestoresUsers();
    void removalLeavesNothingSelected_data();
    void removalLeavesNothingSelected();
    void noUsers();

private:
    // Widgets found by object name; any pointer is null when its widget is absent, and only form
    // checks for that before use.
    struct Parts
    {
        QListWidget* list;
        QPushButton* remove;
        QPushButton* ok;
        QPushButton* cancel;
    };
    static Parts partsOf(CredentialsDialog& dialog);
    static void removeUser(const Parts& parts, const QString& name);
    static QStringList listed(const Parts& parts);
};

TestCredentialsDialog::Parts TestCredentialsDialog::partsOf(CredentialsDialog& dialog)
{
    // Without the button box, ok and cancel come back null instead of dereferencing a missing box.
    auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
    return {dialog.findChild<QListWidget*>("listWidget"), dialog.findChild<QPushButton*>("removeButton"),
            box ? box->button(QDialogButtonBox::Ok) : nullptr,
            box ? box->button(QDialogButtonBox::Cancel) : nullptr};
}

// Selects the user's row with a click, then presses "Remove Selected".
void TestCredentialsDialog::removeUser(const Parts& parts, const QString& name)
{
    const QList<QListWidgetItem*> found = parts.list->findItems(name, Qt::MatchExactly);
    // Exactly one row must match, so a missing or duplicated name fails here before any click.
    QCOMPARE(found.size(), 1);
    const QRect rect = parts.list->visualItemRect(found.first());
    QTest::mouseClick(parts.list->viewport(), Qt::LeftButton, {}, rect.center());
    // The click must have selected exactly this row, so Remove acts on it and not on a row left
    // selected earlier.
    QCOMPARE(parts.list->selectedItems(), found);
    QTest::mouseClick(parts.remove, Qt::LeftButton);
}

QStringList TestCredentialsDialog::listed(const Parts& parts)
{
    QStringList names;
    // Rows are read top to bottom, so comparisons check order as well as content.
    for (int row = 0; row < parts.list->count(); ++row)
        names << parts.list->item(row)->text();
    return names;
}

void TestCredentialsDialog::form()
{
    CredentialsDialog dialog(nullptr);
    const Parts parts = partsOf(dialog);
    // Every later check dereferences these pointers, so all four must be found first.
    QVERIFY(parts.list && parts.remove && parts.ok && parts.cancel);
    QCOMPARE(dialog.objectName(), "CredentialsDialog");
    QCOMPARE(dialog.windowTitle(), "Dialog");
    QCOMPARE(dialog.size(), QSize(440, 342));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
    QCOMPARE(box->geometry(), QRect(30, 240, 341, 32));
    QCOMPARE(box->font().family(), "ImpressBT");
    QCOMPARE(box->orientation(), Qt::Horizontal);
    QCOMPARE(parts.list->geometry(), QRect(10, 10, 371, 221));
    QCOMPARE(parts.list->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(parts.remove->geometry(), QRect(10, 245, 131, 24));
    QCOMPARE(parts.remove->font().family(), "ImpressBT");
    QCOMPARE(parts.remove->text(), "Remove Selected");
}

void TestCredentialsDialog::okWithoutRemovalReportsNothing()
{
    CredentialsDialog dialog(nullptr);
    dialog.setUsers({"alice", "bob"});
    const Parts parts = partsOf(dialog);
    QSignalSpy spy(&dialog, &CredentialsDialog::credentialsRemoved);
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, TestLimits::kHungMs));
    QTest::mouseClick(parts.ok, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // OK with nothing removed still emits once, with an empty list.
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList());
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void TestCredentialsDialog::removalsReportedInOrderOnce()
{
    CredentialsDialog dialog(nullptr);
    dialog.setUsers({"alice", "bob", "carol"});
    const Parts parts = partsOf(dialog);
    QSignalSpy spy(&dialog, &CredentialsDialog::credentialsRemoved);
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, TestLimits::kHungMs));
    removeUser(parts, "carol");
    removeUser(parts, "alice");
    QCOMPARE(listed(parts), QStringList{"bob"});
    // Removals are held back until OK; the Remove clicks alone emit nothing.
    QCOMPARE(spy.count(), 0);
    QTest::mouseClick(parts.ok, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // The report follows the order of removal, carol before alice, not the order of the list.
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList({"carol", "alice"}));

    // The names were reported; the next OK carries none of them.
    dialog.open();
    QTest::mouseClick(parts.ok, Qt::LeftButton);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toStringList(), QStringList());
}

void TestCredentialsDialog::cancelThenRefillRestoresUsers()
{
    CredentialsDialog dialog(nullptr);
    const QStringList users{"alice", "bob"};
    // What the owner does with a rejected dialog.
    connect(&dialog, &QDialog::rejected, &dialog, [&] { dialog.setUsers(users); });
    dialog.setUsers(users);
    const Parts parts = partsOf(dialog);
    QSignalSpy spy(&dialog, &CredentialsDialog::credentialsRemoved);
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, TestLimits::kHungMs));
    removeUser(parts, "alice");
    QCOMPARE(listed(parts), QStringList{"bob"});
    QTest::mouseClick(parts.cancel, Qt::LeftButton);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(listed(parts), users);

    dialog.open();
    QTest::mouseClick(parts.ok, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // The removal undone by Cancel is not carried into the next OK.
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList());
}

void TestCredentialsDialog::removalLeavesNothingSelected_data()
{
    QTest::addColumn<bool>("returnKey"); // else a second click on "Remove Selected"
    QTest::newRow("a second click") << false;
    QTest::newRow("Return on the button") << true;
}

// After a removal the list points at no other name, so a hurried second press forgets nobody else.
void TestCredentialsDialog::removalLeavesNothingSelected()
{
    QFETCH(bool, returnKey);
    CredentialsDialog dialog(nullptr);
    dialog.setUsers({"alice", "bob", "carol"});
    const Parts parts = partsOf(dialog);
    QSignalSpy spy(&dialog, &CredentialsDialog::credentialsRemoved);
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, TestLimits::kHungMs));
    // Makes the dialog active so keyboard focus is real and focusWidget is meaningful for the
    // Return row.
    QApplication::setActiveWindow(&dialog);
    removeUser(parts, "bob");
    QCOMPARE(parts.list->selectedItems(), QList<QListWidgetItem*>());
    if (returnKey) {
        // The Return row depends on the focus staying on the remove button after the mouse click.
        QCOMPARE(QApplication::focusWidget(), parts.remove);
        QTest::keyClick(parts.remove, Qt::Key_Return);
    } else {
        QTest::mouseClick(parts.remove, Qt::LeftButton);
    }
    // The second press, with nothing selected, removed no one: alice and carol remain in order.
    QCOMPARE(listed(parts), QStringList({"alice", "carol"}));
    QVERIFY(dialog.isVisible());
    QTest::mouseClick(parts.ok, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // Only bob is reported, so the second press added no name.
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList{"bob"});
}

void TestCredentialsDialog::noUsers()
{
    CredentialsDialog dialog(nullptr);
    dialog.setUsers({"alice"});
    // The second setUsers replaces the first list rather than adding to it, leaving no rows.
    dialog.setUsers({});
    const Parts parts = partsOf(dialog);
    QCOMPARE(parts.list->count(), 0);
    QSignalSpy spy(&dialog, &CredentialsDialog::credentialsRemoved);
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, TestLimits::kHungMs));
    // Remove with an empty list and no selection changes nothing, and OK still emits once with an
    // empty list.
    QTest::mouseClick(parts.remove, Qt::LeftButton);
    QTest::mouseClick(parts.ok, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList());
}

// The test environment's macro supplies main for this test object.
BRINDLEMOOR_TEST_MAIN(TestCredentialsDialog)
#include "test_credentialsdialog.moc"
