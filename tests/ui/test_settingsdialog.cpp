/*
 * Tests the per-server settings dialog. It checks the layout and fonts, the title for a server
 * key, the labels of choice ids, which choices are offered and selected from the stored file, and
 * what OK and Cancel write. It also checks saving when the store is gone, when another thread is
 * recording patches, and when the file cannot be written. Each test function starts from a reset
 * root folder. runAndPress runs the dialog modally and presses a named button. main also serves as
 * the child program for the read-only case: with that one argument it only builds an application
 * and saves; otherwise it sets up the test environment, the local HTTPS service and the network
 * thread around QTest::qExec.
 */
#include "fixtures.h"
#include "gameserverinfo.h"
#include "httpsservice.h"
#include "isolatedprocess.h"
#include "networkfixture.h"
#include "patchtestutil.h"
#include "serverlistworker.h"
#include "serviceurls.h"
#include "settings.h"
#include "settingsdialog.h"
#include "storageutil.h"
#include "testenv.h"
#include "testlimits.h"
#include "windowtest.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>

namespace {

// The child that saves as an ordinary account runs this test program with this argument.
const char* const kReadOnlyChild = "--save-into-read-only-folder";

// Finds the combo box by object name; the result is null if no child has that name.
QComboBox* box(QDialog& dialog, const char* name)
{
    return dialog.findChild<QComboBox*>(QLatin1String(name));
}

QStringList texts(QComboBox* box)
{
    QStringList all;
    for (int i = 0; i < box->count(); ++i)
        all << box->itemText(i);
    return all;
}

// Reads the settings file again on each call, so the tests see what is on disk, not what a store
// holds.
QJsonObject settingsRoot()
{
    return QJsonDocument::fromJson(Fixtures::readFile(StorageUtil::getSettingsPath())).object();
}

QJsonObject storedServer(const QString& key)
{
    return settingsRoot().value("servers").toObject().value(key).toObject();
}

// Runs the dialog modally and presses the named button in it.
QSharedPointer<WindowTest::ModalAnswer> runAndPress(QDialog& dialog, const QString& button)
{
    // The answer is armed before exec, because exec blocks until the named button has been
    // pressed.
    auto answer = WindowTest::answerNextModal(button);
    dialog.exec();
    return answer;
}

// The child's side: OK on a store whose folder it may not write.
int saveIntoReadOnlyFolder()
{
    Settings store(nullptr, StorageUtil::getSettingsPath());
    SettingsDialog dialog(nullptr, &store, QStringLiteral("fizzwick"));
    // The quality is moved to index 1, so OK has a change to write.
    box(dialog, "qualityBox")->setCurrentIndex(1);
    auto answer = runAndPress(dialog, QStringLiteral("OK"));
    // Exit code 2 means OK was never pressed, and 3 means the dialog stayed open or was not
    // accepted. 0 is the only success main's caller accepts.
    if (!answer->pressed)
        return 2;
    return dialog.isVisible() || dialog.result() != QDialog::Accepted ? 3 : 0;
}

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init before each test function, so every test starts from an empty root folder.
    void init();
    void form();
    void buttonsKeepTheBoxFont_data();
    void buttonsKeepTheBoxFont();
    void title_data();
    void title();
    void choiceLabels_data();
    void choiceLabels();
    void selectionsAndWhatOkWrites_data();
    void selectionsAndWhatOkWrites();
    void cancelLeavesFileAlone();
    void storeGoneWritesNothing();
    void okWhilePatchesRecord();
    void okWhenFileCannotBeWritten();
};

void TestSettingsDialog::init()
{
    PatchTestUtil::resetRootFolder();
}

void TestSettingsDialog::form()
{
    Settings store(nullptr, StorageUtil::getSettingsPath());
    SettingsDialog dialog(nullptr, &store, QStringLiteral("fizzwick"));
    QCOMPARE(dialog.objectName(), "SettingsDialog");
    QCOMPARE(dialog.size(), QSize(400, 240));
    QVERIFY(dialog.isModal());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(dialog.minimumSize(), QSize(0, 0));

    auto* mainLayout = qobject_cast<QVBoxLayout*>(dialog.layout());
    QVERIFY(mainLayout);
    QCOMPARE(mainLayout->objectName(), "mainLayout");
    // The outer layout's margins: 15 left and right, 10 top and bottom.
    QCOMPARE(mainLayout->contentsMargins(), QMargins(15, 10, 15, 10));
    auto* form = dialog.findChild<QFormLayout*>("formLayout");
    QVERIFY(form);
    QCOMPARE(form->horizontalSpacing(), 12);
    QCOMPARE(form->verticalSpacing(), 12);

    const QList<QPair<QString, QString>> rows{
        {"qualityLabel", "qualityBox"}, {"languageLabel", "languageBox"}, {"graphicsLabel", "graphicsBox"}};
    const QStringList labels{"Texture Quality", "Language", "Graphics Backend"};
    for (int row = 0; row < rows.size(); ++row) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        auto* field = qobject_cast<QComboBox*>(form->itemAt(row, QFormLayout::FieldRole)->widget());
        QVERIFY(label && field);
        QCOMPARE(label->objectName(), rows.at(row).first);
        QCOMPARE(field->objectName(), rows.at(row).second);
        QCOMPARE(label->text(), labels.at(row));
        for (QWidget* widget : {static_cast<QWidget*>(label), static_cast<QWidget*>(field)}) {
            QCOMPARE(widget->font().family(), "ImpressBT");
            QCOMPARE(widget->font().pointSize(), 12);
        }
    }
    // Item 1 of the main layout is the spacer between the form and the buttons, and item 2 is the
    // button box.
    auto* spacer = mainLayout->itemAt(1)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(20, 40));
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    auto* buttons = qobject_cast<QDialogButtonBox*>(mainLayout->itemAt(2)->widget());
    QVERIFY(buttons);
    QCOMPARE(buttons->objectName(), "buttonBox");
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QCOMPARE(buttons->font().family(), "ImpressBT");
}

void TestSettingsDialog::buttonsKeepTheBoxFont_data()
{
    QTest::addColumn<QString>("aboveSheet"); // the style sheet of the widget the dialog is opened from
    QTest::newRow("no style sheet above") << "";
    QTest::newRow("a style sheet above") << "#serverItem { border: none; }";
    QTest::newRow("a list's style sheet above") << "QListView::item { margin-left: 18px; }";
}

// Opened from a widget under a style sheet (a server list item), OK and Cancel are drawn in the box's font
// as they are when opened from the main window.
void TestSettingsDialog::buttonsKeepTheBoxFont()
{
    QFETCH(QString, aboveSheet);
    QWidget opener;
    // The opener's style sheet cascades to the dialog's children, so the buttons must keep the box
    // font under each of these sheets.
    opener.setStyleSheet(aboveSheet);
    Settings store(nullptr, StorageUtil::getSettingsPath());
    SettingsDialog dialog(&opener, &store, QStringLiteral("fizzwick"));
    QVERIFY(WindowTest::showExposed(&dialog));
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    QVERIFY(buttons);
    // Only OK and Cancel are in the box.
    QCOMPARE(buttons->buttons().size(), 2);
    for (QAbstractButton* button : buttons->buttons())
        QCOMPARE(button->font().family(), "ImpressBT");
}

void TestSettingsDialog::title_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("title");
    // Known keys have fixed titles. Any other key gets its first letter upper-cased followed by "
    // Settings".
    QTest::newRow("plumtart") << "plumtart"
                              << "Plum Tart Settings";
    QTest::newRow("wumbletransfer") << "wumbletransfer"
                                    << "Wumble Transfer Settings";
    QTest::newRow("other key") << "fizzwick"
                               << "Fizzwick Settings";
}

void TestSettingsDialog::title()
{
    QFETCH(QString, key);
    QFETCH(QString, title);
    Settings store(nullptr, StorageUtil::getSettingsPath());
    SettingsDialog dialog(nullptr, &store, key);
    QCOMPARE(dialog.windowTitle(), title);
}

void TestSettingsDialog::choiceLabels_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("label");
    QTest::newRow("opengl") << "opengl"
                            << "OpenGL";
    QTest::newRow("directx7") << "directx7"
                              << "DirectX 7";
    QTest::newRow("directx8") << "directx8"
                              << "DirectX 8";
    QTest::newRow("directx9") << "directx9"
                              << "DirectX 9";
    QTest::newRow("metal") << "metal"
                           << "Metal";
    // Fixed labels match exactly; anything else only has its first letter upper-cased.
    QTest::newRow("OPENGL") << "OPENGL"
                            << "OPENGL";
    QTest::newRow("directx10") << "directx10"
                               << "Directx10";
    QTest::newRow("english") << "english"
                             << "English";
    // Upper-casing works beyond ASCII.
    QTest::newRow("non-ASCII first letter") << QString::fromUtf8("élevé") << QString::fromUtf8("Élevé");
    // An empty id gives an empty label.
    QTest::newRow("empty") << ""
                           << "";
}

void TestSettingsDialog::choiceLabels()
{
    QFETCH(QString, id);
    QFETCH(QString, label);
    QCOMPARE(SettingsDialog::choiceLabel(id), label);
}

void TestSettingsDialog::selectionsAndWhatOkWrites_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("stored"); // the server's object; empty: none
    QTest::addColumn<QStringList>("shown"); // quality, language, backend ids selected
    QTest::addColumn<QList<bool>>("enabled");

    const QList<bool> allEnabled{true, true, true};
    // With nothing stored, each box selects its default: low, english and metal.
    QTest::newRow("nothing stored") << "fizzwick" << QByteArray() << QStringList{"low", "english", "metal"}
                                    << allEnabled;
    QTest::newRow("stored choices") << "fizzwick"
                                    << "{'textureQuality':'high','language':'japanese',"
                                       "'graphicsBackend':'opengl','extra':[1]}"_json
                                    << QStringList{"high", "japanese", "opengl"} << allEnabled;
    // For this key the stored values are not among the offered choices, so each falls back to its
    // default, and the quality box is disabled.
    QTest::newRow("no longer offered")
        << "plumtart"
        << "{'textureQuality':'high','language':'japanese',"
           "'graphicsBackend':'directx9'}"_json
        << QStringList{"low", "english", "metal"} << QList<bool>{false, true, true};
    // Matching is exact, so a stored value in another case selects the default.
    QTest::newRow("differs in case") << "fizzwick"
                                     << "{'textureQuality':'High','language':'JAPANESE',"
                                        "'graphicsBackend':'OpenGL'}"_json
                                     << QStringList{"low", "english", "metal"} << allEnabled;
    // Values that are not strings are ignored and the defaults selected.
    QTest::newRow("not strings")
        << "fizzwick"
        << "{'textureQuality':2,'language':true,'graphicsBackend':{'a':'opengl'}}"_json
        << QStringList{"low", "english", "metal"} << allEnabled;
    QTest::newRow("empty strings") << "fizzwick"
                                   << "{'textureQuality':'','language':'','graphicsBackend':''}"_json
                                   << QStringList{"low", "english", "metal"} << allEnabled;
    // This key offers a single quality, so that box is disabled. The stored language is still
    // selected.
    QTest::newRow("one quality offered")
        << "hailpuff"
        << "{'language':'french'}"_json << QStringList{"low", "french", "metal"}
        << QList<bool>{false, true, true};
    // A key with nothing known about it disables quality and language; the backend box stays
    // enabled.
    QTest::newRow("key without facts") << "nowhere" << QByteArray() << QStringList{"low", "english", "metal"}
                                       << QList<bool>{false, false, true};
}

void TestSettingsDialog::selectionsAndWhatOkWrites()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, stored);
    QFETCH(QStringList, shown);
    QFETCH(QList<bool>, enabled);

    // Another server and installedVersions are stored too, so OK can be shown to leave them alone.
    QJsonObject servers{{"other", QJsonObject{{"language", "german"}}}};
    if (!stored.isEmpty())
        servers.insert(key, QJsonDocument::fromJson(stored).object());
    const QJsonObject root{{"servers", servers}, {"installedVersions", QJsonObject{{"other", "v1"}}}};
    QVERIFY(Fixtures::writeFile(StorageUtil::getSettingsPath(), QJsonDocument(root).toJson()));

    Settings store(nullptr, StorageUtil::getSettingsPath());
    SettingsDialog dialog(nullptr, &store, key);
    const QList<QComboBox*> boxes{box(dialog, "qualityBox"), box(dialog, "languageBox"),
                                  box(dialog, "graphicsBox")};
    for (int i = 0; i < boxes.size(); ++i) {
        QCOMPARE(boxes.at(i)->currentData().toString(), shown.at(i));
        QCOMPARE(boxes.at(i)->isEnabled(), enabled.at(i));
    }
    // Every key in the data offers Metal then OpenGL as backends.
    QCOMPARE(texts(boxes.at(2)), QStringList({"Metal", "OpenGL"}));
    if (key == QLatin1String("fizzwick")) {
        QCOMPARE(texts(boxes.at(0)), QStringList({"Low", "High"}));
        QCOMPARE(texts(boxes.at(1)), QStringList({"English", "Japanese"}));
    }

    auto answer = runAndPress(dialog, QStringLiteral("OK"));
    QVERIFY(answer->pressed);
    // The expected object is the stored one with the three choices set, so extra fields such as
    // extra survive. With nothing stored, it is just the three choices.
    QJsonObject expected = QJsonDocument::fromJson(stored).object();
    expected.insert("textureQuality", shown.at(0));
    expected.insert("language", shown.at(1));
    expected.insert("graphicsBackend", shown.at(2));
    QCOMPARE(storedServer(key), expected);
    QJsonObject expectedRoot = root;
    servers.insert(key, expected);
    expectedRoot.insert("servers", servers);
    // The whole file compares equal, so only this server's entry has changed.
    QCOMPARE(settingsRoot(), expectedRoot);
}

void TestSettingsDialog::cancelLeavesFileAlone()
{
    // Unusual spacing, so that any rewrite of the file shows.
    const QByteArray content = "{ 'servers' : { 'fizzwick' : { 'textureQuality' : 'high' } } }\n"_json;
    QVERIFY(Fixtures::writeFile(StorageUtil::getSettingsPath(), content));
    Settings store(nullptr, StorageUtil::getSettingsPath());
    SettingsDialog dialog(nullptr, &store, QStringLiteral("fizzwick"));
    QComboBox* quality = box(dialog, "qualityBox");
    // The stored quality is selected on opening.
    QCOMPARE(quality->currentData().toString(), "high");

    quality->setCurrentIndex(quality->findData("low"));
    // Index 1 of the language box differs from the default english, so Cancel has a change to
    // throw away.
    box(dialog, "languageBox")->setCurrentIndex(1);
    auto answer = runAndPress(dialog, QStringLiteral("Cancel"));
    QVERIFY(answer->pressed);
    // The button box shows OK before Cancel.
    QCOMPARE(answer->buttons, QStringList({"OK", "Cancel"}));
    // The file is byte-identical, so Cancel did not rewrite it.
    QCOMPARE(Fixtures::readFile(StorageUtil::getSettingsPath()), content);
    // What the store holds is shown again.
    QCOMPARE(quality->currentData().toString(), "high");
    QCOMPARE(box(dialog, "languageBox")->currentData().toString(), "english");
}

void TestSettingsDialog::storeGoneWritesNothing()
{
    const QByteArray content = "{'servers':{}}"_json;
    QVERIFY(Fixtures::writeFile(StorageUtil::getSettingsPath(), content));
    auto store = std::make_unique<Settings>(nullptr, StorageUtil::getSettingsPath());
    SettingsDialog dialog(nullptr, store.get(), QStringLiteral("fizzwick"));
    // The store is destroyed while the dialog still refers to it. OK must still be pressable and
    // leave the file byte-identical.
    store.reset();
    QVERIFY(runAndPress(dialog, QStringLiteral("OK"))->pressed);
    QCOMPARE(Fixtures::readFile(StorageUtil::getSettingsPath()), content);
}

// OK on the window's store while the server-list worker records finished patches from the network thread:
// the dialog saves re-read under the settings-file mutex, so neither side loses the other's changes.
void TestSettingsDialog::okWhilePatchesRecord()
{
    using namespace PatchTestUtil;
    HttpsService& service = TestService::instance();
    service.clearRoutes();
    // Twelve servers give the worker twelve patch records to write while the dialog saves.
    const int servers = 12;
    QJsonArray list;
    for (int i = 0; i < servers; ++i) {
        const QString name = QStringLiteral("server%1").arg(i);
        const QByteArray content = name.toUtf8();
        // Each server entry points at one shared icon and at its own manifest.
        list.append(QJsonObject{{"id", name},
                                {"name", name},
                                {"status", "UP"},
                                {"neutralIcon", service.url("/icon.png").toString()},
                                {"hoverIcon", service.url("/icon.png").toString()},
                                {"clickedIcon", service.url("/icon.png").toString()},
                                {"disabledIcon", service.url("/icon.png").toString()},
                                {"manifestUrl", service.url("/manifests/" + name + ".json").toString()}});
        // Each server's single file is served under the SHA-256 of its content.
        service.route("GET", ("/blobs/" + sha256Hex(content)).toUtf8(), Route::text(content));
        // The manifest lists that file and carries the version "v" + name, which installedVersions
        // should end up holding.
        const QJsonObject served = manifest(2, QJsonArray{entry(name + ".bin", content)},
                                            service.url("/blobs/").toString(), QString(), "v" + name);
        service.route("GET", ("/manifests/" + name + ".json").toUtf8(),
                      Route::json(QJsonDocument(served).toJson()));
    }
    // The server list the worker fetches first.
    service.route("GET", "/api/v2/launcher/games", Route::json(QJsonDocument(list).toJson()));

    // The window's store, read before any patch was recorded.
    Settings store(nullptr, StorageUtil::getSettingsPath());
    // The worker has no parent; it is deleted through NetworkFixture::runOn below.
    ServerListWorker* worker = new ServerListWorker(nullptr);
    int enabled = 0;
    int done = 0;
    int failed = 0;
    QObject window;
    // No tiles are made, so the icons are deleted here.
    connect(worker, &ServerListWorker::createWidget, &window,
            [](QVector<QPixmap*> icons, int, bool, const GameServerInfo&) { qDeleteAll(icons); });
    connect(worker, &ServerListWorker::enableServer, &window, [&](int, bool, bool) { ++enabled; });
    connect(worker, &ServerListWorker::patchDone, &window, [&] { ++done; });
    connect(worker, &ServerListWorker::patchError, &window, [&](int) { ++failed; });
    // Queued, so fetchServers runs from the worker's event loop rather than from this call.
    QMetaObject::invokeMethod(worker, &ServerListWorker::fetchServers, Qt::QueuedConnection);
    // Every server must be enabled before patching starts.
    QTRY_COMPARE_WITH_TIMEOUT(enabled, servers, TestLimits::kHungMs);

    int started = 0;
    int saves = 0;
    QString lastQuality;
    QElapsedTimer timer;
    timer.start();
    // The loop runs until every patch has finished or failed and at least two saves are made,
    // bounded by kHungMs.
    while ((done + failed < servers || saves < 2) && timer.elapsed() < TestLimits::kHungMs) {
        // One patch at a time: the next starts only after the previous one has finished or failed,
        // and dialogs keep saving in between.
        if (started == done + failed && started < servers) {
            const int index = started++;
            QMetaObject::invokeMethod(
                worker, [worker, index] { worker->patch(index); }, Qt::QueuedConnection);
        }
        // A new dialog each turn, all over the same store, which was read before any patch was
        // recorded.
        SettingsDialog dialog(nullptr, &store, QStringLiteral("fizzwick"));
        QComboBox* quality = box(dialog, "qualityBox");
        // Alternates quality 0 and 1, so each save differs from the one before.
        quality->setCurrentIndex(saves % 2);
        lastQuality = quality->currentData().toString();
        QVERIFY(runAndPress(dialog, QStringLiteral("OK"))->pressed);
        ++saves;
    }
    // The worker is deleted through runOn, which is given the worker to run this on.
    NetworkFixture::runOn(worker, [worker] { delete worker; });
    QCOMPARE(failed, 0);
    QCOMPARE(done, servers);

    const QJsonObject root = settingsRoot();
    // The last quality saved is the one kept.
    QCOMPARE(root.value("servers").toObject().value("fizzwick").toObject().value("textureQuality").toString(),
             lastQuality);
    QJsonObject versions;
    for (int i = 0; i < servers; ++i)
        versions.insert(QStringLiteral("server%1").arg(i), QStringLiteral("vserver%1").arg(i));
    // Every patch's version survives, although the dialog saved from a store read before any of
    // them.
    QCOMPARE(root.value("installedVersions").toObject(), versions);
    // installedFiles holds one entry per server.
    QCOMPARE(root.value("installedFiles").toObject().size(), servers);
}

// As an ordinary account in a folder it may not write: the old file stays whole, the failure is logged and
// OK still closes the dialog.
void TestSettingsDialog::okWhenFileCannotBeWritten()
{
    // The child is this same test program.
    IsolatedProcess child(QCoreApplication::applicationFilePath());
    const QString folder = child.rootFolder();
    QVERIFY(QDir().mkpath(folder));
    const QByteArray content = "{'servers':{'fizzwick':{'textureQuality':'low','keep':true}}}"_json;
    QVERIFY(Fixtures::writeFile(folder + "settings.json", content));
    // Read and execute bits only, with no write bit for anyone.
    const QFileDevice::Permissions readable = QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ReadOther | QFileDevice::ExeOwner |
                                              QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // Home, data home and the root folder become read-only but still enterable, so the child can
    // read the file but cannot create one beside it.
    for (const QString& path : {child.home(), child.dataHome(), folder})
        QVERIFY(QFile::setPermissions(path, readable));
    // The file itself keeps only its read bits.
    QVERIFY(QFile::setPermissions(folder + "settings.json", readable & ~QFileDevice::ExeOwner &
                                                                ~QFileDevice::ExeGroup &
                                                                ~QFileDevice::ExeOther));

    // The argument makes main take its child branch and run saveIntoReadOnlyFolder.
    QVERIFY(child.startAsOrdinaryUser({kReadOnlyChild}));
    QVERIFY(child.waitForFinished(TestLimits::kHungMs));
    const QByteArray errors = child.standardError();
    QCOMPARE(child.exitCode(), 0);
    // The failure is logged on standard error, and the child still exits with 0, so OK closed the
    // dialog.
    QVERIFY2(errors.contains("Failed to save settings to file"), errors.constData());
    QCOMPARE(Fixtures::readFile(folder + "settings.json"), content);
    // No temporary or backup file is left beside the settings file.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
}

int main(int argc, char** argv)
{
    // The child branch builds only an application. It skips the test environment, the HTTPS
    // service and the network thread.
    if (argc == 2 && qstrcmp(argv[1], kReadOnlyChild) == 0) {
        QApplication app(argc, argv);
        return saveIntoReadOnlyFolder();
    }
    TestEnv::prepare();
    TestService::instance();
    QApplication app(argc, argv);
    ServiceUrls::installTrustedRoots();
    // Queued signals carrying these types across threads need them registered first, as the
    // worker's signals do.
    qRegisterMetaType<QVector<QPixmap*>>("QVector<QPixmap*>");
    qRegisterMetaType<GameServerInfo>("GameServerInfo");
    // The network thread is started before the tests and stopped after them.
    NetworkFixture::start();
    TestSettingsDialog test;
    const int result = QTest::qExec(&test, argc, argv);
    NetworkFixture::stop();
    return result;
}

#include "test_settingsdialog.moc"
