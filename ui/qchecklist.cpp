#include "qchecklist.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QLineEdit>

namespace {

constexpr int kDataRole = Qt::UserRole + 1;

// A check state that converts to no integer counts as unchecked.
int checkStateOf(const QStandardItem* item)
{
    bool ok = false;
    const int state = item->data(Qt::CheckStateRole).toInt(&ok);
    return ok ? state : int(Qt::Unchecked);
}

} // namespace

QCheckList::QCheckListStyledItemDelegate::~QCheckListStyledItemDelegate() = default;

void QCheckList::QCheckListStyledItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                                     const QModelIndex& index) const
{
    // The current row's highlight covers its text, not its check box.
    QStyleOptionViewItem rowOption(option);
    rowOption.showDecorationSelected = false;
    QStyledItemDelegate::paint(painter, rowOption, index);
}

QCheckList::QCheckList(QWidget* parent)
    : QComboBox(parent)
{
    itemModel = new QStandardItemModel();
    setModel(itemModel);
    noneCheckedText = QStringLiteral("No user selected");
    setEditable(true);
    // Return in the field would otherwise add the summary text as a row of its own.
    setInsertPolicy(QComboBox::NoInsert);
    lineEdit()->setReadOnly(true);
    lineEdit()->installEventFilter(this);
    // The open list takes the mouse; it must see the release of the press that opened it.
    view()->window()->installEventFilter(this);
    setItemDelegate(new QCheckListStyledItemDelegate(this));
    // Any selection goes at once, and the cursor back to the start, so a text too long for the field
    // shows its beginning (Tab into the field selects all and puts the cursor at the end).
    QLineEdit* field = lineEdit();
    connect(field, &QLineEdit::selectionChanged, field, [field] {
        field->deselect();
        field->setCursorPosition(0);
    });
    connect(view(), &QAbstractItemView::pressed, this, &QCheckList::on_itemPressed);
    connect(itemModel, &QStandardItemModel::dataChanged, this, &QCheckList::on_modelDataChanged);
    // The wheel, the arrow keys and Return in the list move or choose the current row, and the combo box
    // then puts that row's label into the field: the summary of what is checked goes back at once.
    connect(this, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &QCheckList::updateText);
    connect(this, QOverload<int>::of(&QComboBox::activated), this, &QCheckList::updateText);
}

QCheckList::~QCheckList()
{
    delete itemModel;
}

QStandardItem* QCheckList::addCheckItem(const QString& label, const QVariant& data, Qt::CheckState state)
{
    QStandardItem* item = new QStandardItem(label);
    item->setData(int(state), Qt::CheckStateRole);
    item->setData(data, kDataRole);
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    itemModel->appendRow(item);
    // The combo box puts the first row's label into the field as its current row; the summary replaces it.
    updateText();
    return item;
}

int QCheckList::globalCheckState()
{
    const int rows = itemModel->rowCount();
    if (rows == 0)
        return 3;
    int checkedRows = 0;
    int uncheckedRows = 0;
    for (int row = 0; row < rows; ++row) {
        const int state = checkStateOf(itemModel->item(row));
        if (state == Qt::Checked)
            ++checkedRows;
        else if (state == Qt::Unchecked)
            ++uncheckedRows;
        else
            return 3;
    }
    if (checkedRows == rows)
        return 2;
    if (uncheckedRows == rows)
        return 0;
    return 1;
}

void QCheckList::updateText()
{
    QString text;
    switch (globalCheckState()) {
    case 1:
    case 2: {
        QStringList labels;
        for (int row = 0; row < itemModel->rowCount(); ++row) {
            const QStandardItem* item = itemModel->item(row);
            bool ok = false;
            if (item->data(Qt::CheckStateRole).toInt(&ok) == Qt::Checked && ok)
                labels << item->data(Qt::DisplayRole).toString();
        }
        text = labels.join(QLatin1String(", "));
        break;
    }
    case 0:
        text = noneCheckedText;
        break;
    default:
        text = indeterminateText;
    }
    lineEdit()->setText(text);
    // The field scrolls to keep its cursor in view; at the start, the beginning of the text shows.
    lineEdit()->setCursorPosition(0);
}

void QCheckList::on_modelDataChanged()
{
    updateText();
    emit globalCheckStateChanged(globalCheckState());
}

void QCheckList::on_itemPressed(QModelIndex index)
{
    QStandardItem* item = itemModel->itemFromIndex(index);
    if (!item)
        return;
    const int next = checkStateOf(item) == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    item->setData(next, Qt::CheckStateRole);
}

bool QCheckList::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lineEdit() && event->type() == QEvent::MouseButtonPress) {
        showPopup();
        keepOpenOnRelease = true;
        return true;
    }
    if (watched != view()->window())
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
        // The button goes up over the field, outside the list, which would close the list at once.
        if (keepOpenOnRelease) {
            keepOpenOnRelease = false;
            return true;
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::Hide:
        keepOpenOnRelease = false;
        break;
    default:
        break;
    }
    return false;
}
