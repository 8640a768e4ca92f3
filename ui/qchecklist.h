#pragma once

#include <QComboBox>
#include <QModelIndex>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

// A combo box whose drop-down list holds one check box per row; its read-only text field sums up what is
// checked.
class QCheckList : public QComboBox
{
    Q_OBJECT

public:
    // Draws the rows as item-view rows with their check boxes.
    class QCheckListStyledItemDelegate : public QStyledItemDelegate
    {
    public:
        using QStyledItemDelegate::QStyledItemDelegate;
        ~QCheckListStyledItemDelegate() override;
        void paint(QPainter* painter, const QStyleOptionViewItem& option,
                   const QModelIndex& index) const override;
    };

    explicit QCheckList(QWidget* parent);
    ~QCheckList() override;

    QStandardItem* addCheckItem(const QString& label, const QVariant& data, Qt::CheckState state);
    void updateText();
    // 0 all unchecked, 1 mixed, 2 all checked, 3 no rows or a row neither checked nor unchecked.
    int globalCheckState();

    bool eventFilter(QObject* watched, QEvent* event) override;

    QStandardItemModel* itemModel;
    QString noneCheckedText;
    QString indeterminateText;

signals:
    void globalCheckStateChanged(int state);

private slots:
    void on_modelDataChanged();
    void on_itemPressed(QModelIndex index);

private:
    // Set by a press on the text field that opened the list: that press's release must not close it.
    bool keepOpenOnRelease = false;
};
