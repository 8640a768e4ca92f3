/*
 * Shows the remembered user names and collects the ones taken out with the remove button, then
 * reports them in one credentialsRemoved signal when the dialog is accepted. setUsers refills the
 * list and forgets any removals not yet reported.
 */
#include "credentialsdialog.h"

#include "stylesheetfonts.h"
#include "ui_credentialsdialog.h"

CredentialsDialog::CredentialsDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_CredentialsDialog)
{
    ui->setupUi(this);
    StyleSheetFonts::keepButtonBoxFonts(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(ui->removeButton, &QPushButton::clicked, this, &CredentialsDialog::removeClicked);
    // Tied to accepted rather than to a button's click, so any accept() reports the removals.
    connect(this, &QDialog::accepted, this, &CredentialsDialog::okClicked);
}

CredentialsDialog::~CredentialsDialog()
{
    delete ui;
}

void CredentialsDialog::setUsers(const QStringList& users)
{
    ui->listWidget->clear();
    ui->listWidget->addItems(users);
    removed.clear();
}

void CredentialsDialog::removeClicked()
{
    const QList<QListWidgetItem*> selected = ui->listWidget->selectedItems();
    for (QListWidgetItem* item : selected) {
        removed << item->text();
        delete ui->listWidget->takeItem(ui->listWidget->row(item));
    }
    // The list would move the selection on to a neighbour, which the next press would forget as well.
    ui->listWidget->clearSelection();
    ui->listWidget->setCurrentItem(nullptr);
}

void CredentialsDialog::okClicked()
{
    // The signal gets the full list, and the clear that follows means a later OK with no new
    // removals reports an empty list.
    const QStringList users = removed;
    emit credentialsRemoved(users);
    removed.clear();
}
