#pragma once

#include <QDialog>
#include <QStringList>

class Ui_CredentialsDialog;

// Lists the users whose passwords are remembered; on OK it reports the ones taken out of the list. The
// vault itself is its owner's business.
class CredentialsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CredentialsDialog(QWidget* parent);
    ~CredentialsDialog() override;

    void setUsers(const QStringList& users);

signals:
    void credentialsRemoved(QStringList users);

private slots:
    void removeClicked();
    void okClicked();

private:
    Ui_CredentialsDialog* ui;
    QStringList removed;
};
