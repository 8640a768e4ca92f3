#pragma once

#include "settings.h"

#include <QDialog>
#include <QJsonObject>
#include <QPointer>
#include <QString>

class Ui_SettingsDialog;

// Texture quality, language and graphics backend of one game server, chosen from what the server offers
// and written back through the given store on OK.
class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    SettingsDialog(QWidget* parent, QPointer<Settings> settings, const QString& gameserver);
    ~SettingsDialog() override;

    // The text a choice box shows for an id.
    static QString choiceLabel(const QString& id);

private slots:
    void initializeSelections();
    void saveSettings();
    void resetSettings();

private:
    Ui_SettingsDialog* ui;
    QPointer<Settings> settings;
    QString gameserver;
    QJsonObject serverSettings;
};
