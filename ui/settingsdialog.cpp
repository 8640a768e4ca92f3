/*
 * Runs the settings dialog for one game server. The constructor copies that server's stored JSON
 * object and fills three combo boxes from the choices ServerUtil reports for the server. OK writes
 * the selected ids into the copy and saves the store under the file mutex. Cancel reloads the copy
 * from the store and refills the boxes, so the dialog shows the stored values again.
 */
#include "settingsdialog.h"

#include "serverutil.h"
#include "stylesheetfonts.h"
#include "ui_settingsdialog.h"

#include <QMutexLocker>

namespace {

// Keys inside the server's settings object; the stored values are choice ids, not the labels the
// boxes show.
const char* const kQuality = "textureQuality";
const char* const kLanguage = "language";
const char* const kGraphics = "graphicsBackend";

} // namespace

QString SettingsDialog::choiceLabel(const QString& id)
{
    // Ids with a fixed spelling; any other id shows with its first letter upper-cased, e.g. "low"
    // becomes "Low", and an empty id stays empty.
    static const QHash<QString, QString> fixed{{QStringLiteral("opengl"), QStringLiteral("OpenGL")},
                                               {QStringLiteral("directx7"), QStringLiteral("DirectX 7")},
                                               {QStringLiteral("directx8"), QStringLiteral("DirectX 8")},
                                               {QStringLiteral("directx9"), QStringLiteral("DirectX 9")},
                                               {QStringLiteral("metal"), QStringLiteral("Metal")}};
    const auto found = fixed.constFind(id);
    if (found != fixed.constEnd())
        return found.value();
    QString label = id;
    if (!label.isEmpty())
        label[0] = label.at(0).toUpper();
    return label;
}

namespace {

// Fills the box with labelled ids and selects current, else fallback; if neither is offered, the
// box keeps the first item selected. A box with fewer than two choices is disabled.
void populate(QComboBox* box, const QStringList& ids, const QString& current, const QString& fallback)
{
    box->clear();
    for (const QString& id : ids)
        box->addItem(SettingsDialog::choiceLabel(id), id);
    int selected = box->findData(current, Qt::UserRole, Qt::MatchCaseSensitive);
    if (selected < 0)
        selected = box->findData(fallback, Qt::UserRole, Qt::MatchCaseSensitive);
    if (selected >= 0)
        box->setCurrentIndex(selected);
    box->setEnabled(box->count() >= 2);
}

} // namespace

SettingsDialog::SettingsDialog(QWidget* parent, QPointer<Settings> settings, const QString& gameserver)
    : QDialog(parent)
    , ui(new Ui_SettingsDialog)
    , settings(settings)
    , gameserver(gameserver)
    , serverSettings(settings ? settings->serverSettings(gameserver) : QJsonObject())
{
    ui->setupUi(this);
    StyleSheetFonts::keepButtonBoxFonts(this);
    setModal(true);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(ServerUtil::getDisplayName(gameserver) + QLatin1String(" Settings"));
    connect(this, &QDialog::accepted, this, &SettingsDialog::saveSettings);
    connect(this, &QDialog::rejected, this, &SettingsDialog::resetSettings);
    initializeSelections();
}

SettingsDialog::~SettingsDialog()
{
    delete ui;
}

void SettingsDialog::initializeSelections()
{
    const QString low = QStringLiteral("low");
    const QString english = QStringLiteral("english");
    const QStringList backends = ServerUtil::availableGraphicsBackends(gameserver);
    // With no backends offered, first is a null string, so neither lookup matches and the graphics
    // box stays empty and disabled.
    const QString first = backends.isEmpty() ? QString() : backends.first();
    // A stored value that is not a string counts as absent.
    populate(ui->qualityBox, ServerUtil::availableQualities(gameserver),
             serverSettings.value(QLatin1String(kQuality)).toString(low), low);
    populate(ui->languageBox, ServerUtil::availableLanguages(gameserver),
             serverSettings.value(QLatin1String(kLanguage)).toString(english), english);
    populate(ui->graphicsBox, backends, serverSettings.value(QLatin1String(kGraphics)).toString(first),
             first);
}

void SettingsDialog::saveSettings()
{
    if (!settings)
        return;
    // An empty box stores an empty string, because its current data is an invalid variant.
    serverSettings.insert(QLatin1String(kQuality), ui->qualityBox->currentData(Qt::UserRole).toString());
    serverSettings.insert(QLatin1String(kLanguage), ui->languageBox->currentData(Qt::UserRole).toString());
    serverSettings.insert(QLatin1String(kGraphics), ui->graphicsBox->currentData(Qt::UserRole).toString());
    // Re-read under the file mutex so a change saved meanwhile by another store is kept.
    QMutexLocker lock(Settings::fileMutex());
    // Reading first brings in other servers' entries from disk; then only this server's object is
    // replaced.
    settings->read();
    settings->setServerSettings(gameserver, serverSettings);
    settings->save();
}

void SettingsDialog::resetSettings()
{
    if (settings)
        serverSettings = settings->serverSettings(gameserver);
    initializeSelections();
}
