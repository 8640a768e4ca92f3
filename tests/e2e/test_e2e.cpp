// The launcher a user starts: the real program of a copy of the built bundle, on an X display of its own
// with a window manager, against the local HTTPS service with the demo content, driven from outside by
// typed keys and mouse clicks at the windows' fixed geometry. Every failed step leaves a screenshot.
#include "democontent.h"
#include "desktop.h"
#include "fixtures.h"
#include "httpsservice.h"
#include "isolatedprocess.h"
#include "testenv.h"
#include "testlimits.h"
#include "zipwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <functional>
#include <memory>

namespace {

const int kWindowMs = TestLimits::kHungMs; // a window to come up or go
const int kRoadMs = TestLimits::kHungMs;   // a patch, a sign-in, an update to finish
// A request that gets no data for this long ends: a launcher that, closed, waited for its stalled download
// would end only then, while a close ends it at once on any machine that runs the suite.
const int kTransferTimeoutMs = 60000;
const QString kLoginTitle = QStringLiteral("Brindlemoor - Login");
const QString kMainTitle = QStringLiteral("Brindlemoor \\| 2\\.4\\.2");
const QString kExecutable = QStringLiteral("brindlemoor-launcher");

// Inside the login dialog.
const QPoint kUsernameField(185, 235);
const QPoint kPasswordField(185, 303);
const QPoint kRememberMe(50, 338);
const QPoint kSignInButton(190, 370);
const QPoint kCredentialsButton(735, 25);
// Inside "Manage Stored Credentials".
const QPoint kCredentialsCancel(330, 256);
// Inside the main window.
const QPoint kMainButton(990, 580);
const QPoint kExitButton(1215, 40);
const QRect kProgressBar(910, 550, 161, 41);
const QRect kAccountPicker(970, 34, 130, 24);
QPoint serverRow(int row)
{
    return QPoint(80, 16 + 48 + row * 102);
}

QByteArray sha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// Every file below folder, relative, sorted.
QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

bool copyTree(const QString& from, const QString& toParent)
{
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, toParent}) == 0;
}

int runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(TestLimits::kHungMs))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

bool processAlive(qint64 pid)
{
    const QByteArray stat = Fixtures::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    return pid > 0 && !stat.isEmpty() && !stat.contains(") Z ");
}

QStringList commandLine(qint64 pid)
{
    QStringList args;
    for (const QByteArray& part : Fixtures::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0'))
        if (!part.isEmpty())
            args.append(QString::fromLocal8Bit(part));
    return args;
}

// The environment a process was started with, as "NAME=value" entries, sorted.
QStringList environmentOf(qint64 pid)
{
    QStringList entries;
    for (const QByteArray& entry :
         Fixtures::readFile(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0'))
        if (!entry.isEmpty())
            entries.append(QString::fromLocal8Bit(entry));
    entries.sort();
    return entries;
}

QStringList entriesOf(const QProcessEnvironment& environment)
{
    QStringList entries = environment.toStringList();
    entries.sort();
    return entries;
}

// The processes that run a program of the installation's Applications folder, the moved-aside bundle's too.
QList<qint64> launchersIn(const QString& applications)
{
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && processAlive(pid) &&
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().startsWith(applications + '/'))
            pids.append(pid);
    }
    return pids;
}

// Lines a clean shut-down never leaves: threads, timers or objects still alive when the process ends.
const QRegularExpression kShutdownTrouble(
    QStringLiteral("QThread|QTimer|QBasicTimer|[Tt]imers? cannot|QObject::|QSocketNotifier|QWaitCondition|"
                   "still running|[Ll]eak"));

} // namespace

#define STEP(condition, what)                                                                                \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            QFAIL(qPrintable(QStringLiteral("%1 failed; screenshot %2").arg(what, screenshot(what))));       \
        checkpoint(what);                                                                                    \
    } while (false)

// One installation of the launcher: a copy of the built bundle in an Applications folder of its own and a
// home of its own, pointed at the service.
class Installation
{
public:
    explicit Installation(const QString& bundleSource)
    {
        QDir().mkpath(applications());
        ok = copyTree(bundleSource, applications());
        process = std::make_unique<IsolatedProcess>(executable());
    }

    QString applications() const { return dir.path() + QStringLiteral("/Applications"); }
    QString bundle() const { return applications() + QStringLiteral("/Brindlemoor.app"); }
    QString executable() const { return bundle() + QStringLiteral("/Contents/MacOS/") + kExecutable; }
    QString root() const { return process->rootFolder(); }

    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/brindlemoor-e2e-XXXXXX")};
    bool ok = false;
    std::unique_ptr<IsolatedProcess> process;
};

class EndToEndTest : public QObject
{
    Q_OBJECT

    Desktop desktop;
    HttpsService service;
    DemoContent::Options content;
    QString shots;
    int step = 0;

    // A failed step leaves a picture of the whole screen.
    QString screenshot(const QString& what)
    {
        QString name = QString::fromLatin1(QTest::currentTestFunction());
        if (QTest::currentDataTag())
            name += QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag());
        name = QStringLiteral("%1-%2-%3.png").arg(name).arg(++step, 2, 10, QLatin1Char('0')).arg(what);
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9.-]+")), QStringLiteral("-"));
        const QString path = shots + QLatin1Char('/') + name;
        return desktop.screenshot(path) ? path : QStringLiteral("(no screenshot)");
    }

    // Pictures of steps that passed too, for a person who wants to look: BRINDLEMOOR_E2E_KEEP_SCREENSHOTS=1.
    void checkpoint(const QString& what)
    {
        if (qEnvironmentVariableIsSet("BRINDLEMOOR_E2E_KEEP_SCREENSHOTS"))
            screenshot(what);
    }

    void prepare(Installation& install, bool serviceUp = true)
    {
        QVERIFY2(install.ok, "the built bundle could not be copied");
        QProcessEnvironment& env = install.process->environment();
        env = desktop.environmentFor(env);
        if (serviceUp) {
            for (const char* host :
                 {"BRINDLEMOOR_API_HOST", "BRINDLEMOOR_CONTENT_HOST", "BRINDLEMOOR_RAW_HOST"})
                env.insert(QLatin1String(host), service.hostPort());
        }
        env.insert(QStringLiteral("BRINDLEMOOR_RAW_ACCOUNT"), QStringLiteral("brindlemoor"));
        env.insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), HttpsService::caCertificatePath());
    }

    bool logHas(const Installation& install, const QByteArray& text) const
    {
        return install.process->log().contains(text);
    }

    // A click on the server's row, and the window has selected it.
    bool selectServer(const Installation& install, const QString& window, int row, const QString& key)
    {
        const QByteArray selected = "gameserver selected: \"" + key.toUtf8() + '"';
        return desktop.click(window, serverRow(row).x(), serverRow(row).y()) &&
               Desktop::waitFor([&] { return logHas(install, selected); }, kWindowMs);
    }

    // Selects the server's row, presses the main button and waits for the game to start: the record of its
    // first start, or an empty one when a step failed (that step leaves a screenshot).
    QJsonObject playServer(const Installation& install, const QString& window, int row, const QString& key)
    {
        QString failed;
        if (!selectServer(install, window, row, key))
            failed = QStringLiteral("select the server");
        else if (!desktop.click(window, kMainButton.x(), kMainButton.y()))
            failed = QStringLiteral("press the main button");
        else if (!Desktop::waitFor([&] { return !gameStarts(install, key).isEmpty(); }, kRoadMs))
            failed = QStringLiteral("game started");
        if (!failed.isEmpty()) {
            qWarning("%s failed; screenshot %s", qPrintable(failed), qPrintable(screenshot(failed)));
            return {};
        }
        checkpoint(QStringLiteral("game started"));
        return gameStarts(install, key).first();
    }

    // The demo service's sign-in (any name, the password "moor"), whose answers for the names that `held`
    // picks wait at the gate.
    static Route signInHeldFor(const std::function<bool(const QString&)>& held,
                               const QByteArray& gate = "slow")
    {
        Route route;
        route.handler = [held, gate](const RecordedRequest& request) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QString user = body.value(QStringLiteral("username")).toString();
            Route answer = Route::json(R"({"success": false, "message": "Wrong password"})");
            if (body.value(QStringLiteral("password")).toString() == QLatin1String("moor")) {
                answer = Route::json(R"({"success": true, "message": "Welcome"})");
                answer.headers.append(
                    qMakePair(QByteArray("Set-Cookie"),
                              "bm_session=" + user.toLower().toUtf8().toHex() + "; Path=/api"));
            }
            if (held(user))
                answer.gate = gate;
            return answer;
        };
        return route;
    }

    // The installation's launcher started without the check, against a sign-in whose answers for `slowUser`
    // wait at the gate "slow": its login dialog once in the sign-in look, else an empty string.
    QString startWithSlowSignIn(Installation& install, const QString& slowUser)
    {
        service.route("POST", "/api/Launcher/Login",
                      signInHeldFor([slowUser](const QString& user) { return user == slowUser; }));
        service.clearRequests();
        install.process->start({QStringLiteral("--no-update")});
        const qint64 pid = install.process->processId();
        const QString dialog = waitForLoginDialog(pid);
        return !dialog.isEmpty() && waitForSignInLook(pid) ? dialog : QString();
    }

    // The installation's launcher started against a check held at the gate "check": its login dialog once
    // the update box stands over it, else an empty string.
    // The rows of a road walked under this run's window manager and under fluxbox, which minimises a window
    // without the dialogs that stand above it.
    static void windowManagerRows()
    {
        QTest::addColumn<int>("windowManager"); // Desktop::WindowManager; -1 this run's own
        QTest::newRow("this run's window manager") << -1;
        QTest::newRow("fluxbox") << int(Desktop::WindowManager::Fluxbox);
    }

    QString startWithHeldCheck(Installation& install)
    {
        Route held = Route::text("2.4.2");
        held.gate = "check";
        service.route("GET", "/api/Launcher/Version", held);
        install.process->start();
        const qint64 pid = install.process->processId();
        const QString dialog = waitForLoginDialog(pid);
        return !dialog.isEmpty() && !waitForUpdateBox(pid, dialog).isEmpty() ? dialog : QString();
    }

    // The name and password of the last sign-in the service received.
    QStringList lastSignIn() const
    {
        const QList<RecordedRequest> logins = service.requests("/api/Launcher/Login");
        if (logins.isEmpty())
            return {};
        const QJsonObject body = QJsonDocument::fromJson(logins.last().body).object();
        return {body.value(QStringLiteral("username")).toString(),
                body.value(QStringLiteral("password")).toString()};
    }

    QString waitForLoginDialog(qint64 pid)
    {
        QString found;
        Desktop::waitFor(
            [&] {
                for (const QString& window : desktop.windows(kLoginTitle)) {
                    if (pid <= 0 || desktop.pid(window) == pid)
                        found = window;
                }
                return !found.isEmpty();
            },
            kWindowMs);
        return found;
    }

    // The launcher's window over its login dialog while the check runs: the update box, or an empty string.
    QString waitForUpdateBox(qint64 pid, const QString& dialog)
    {
        QString box;
        Desktop::waitFor(
            [&] {
                for (const QString& window : desktop.windowsOfPid(pid)) {
                    if (window != dialog && desktop.geometry(window).intersects(desktop.geometry(dialog)))
                        box = window;
                }
                return !box.isEmpty();
            },
            kWindowMs);
        return box;
    }

    // The sign-in look: the update box is gone and the login dialog is the program's only window.
    bool waitForSignInLook(qint64 pid)
    {
        return Desktop::waitFor(
            [&] {
                const QStringList windows = desktop.windowsOfPid(pid);
                return windows.size() == 1 && desktop.title(windows.first()) == kLoginTitle;
            },
            kWindowMs);
    }

    QString activeWindow() const
    {
        return QString::fromLatin1(desktop.xdotool({QStringLiteral("getactivewindow")}));
    }

    // The window is on the screen and has the keys.
    bool waitForActive(const QString& window)
    {
        return Desktop::waitFor(
            [&] {
                return activeWindow() == window && desktop.windows(QStringLiteral(".*")).contains(window);
            },
            kWindowMs);
    }

    bool minimise(const QString& window, qint64 pid)
    {
        bool minimised = false;
        desktop.xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), window}, &minimised);
        return minimised && Desktop::waitFor([&] { return desktop.windowsOfPid(pid).isEmpty(); }, kWindowMs);
    }

    bool typeInto(const QString& window, const QPoint& field, const QString& text)
    {
        return desktop.click(window, field.x(), field.y()) && desktop.key(QStringLiteral("ctrl+a")) &&
               desktop.key(QStringLiteral("BackSpace")) && (text.isEmpty() || desktop.type(text));
    }

    // The name, Tab, the password and Return, typed at once wherever the focus is; a stored name's password
    // comes from the vault.
    bool typeSignIn(const QString& user, const QString& password)
    {
        return desktop.type(user) && desktop.key(QStringLiteral("Tab")) &&
               (password.isEmpty() || desktop.type(password)) && desktop.key(QStringLiteral("Return"));
    }

    // A name and password typed at once where the keys are sign in with them: the main window, or an empty
    // string.
    QString signInAtOnce()
    {
        if (!typeSignIn(QStringLiteral("Alice"), QStringLiteral("moor")))
            return {};
        const QString window = desktop.waitForWindow(kMainTitle, kWindowMs);
        return lastSignIn() == QStringList{"Alice", "moor"} ? window : QString();
    }

    // The main window's exit button, and the login dialog that comes back.
    QString exitToLogin(const QString& window, qint64 pid)
    {
        return desktop.click(window, kExitButton.x(), kExitButton.y()) ? waitForLoginDialog(pid) : QString();
    }

    bool signIn(const QString& dialog, const QString& user, const QString& password, bool remember)
    {
        return typeInto(dialog, kUsernameField, user) && typeInto(dialog, kPasswordField, password) &&
               (!remember || desktop.click(dialog, kRememberMe.x(), kRememberMe.y())) &&
               desktop.click(dialog, kSignInButton.x(), kSignInButton.y());
    }

    // Starts the installation's launcher, waits for the sign-in look and signs in.
    QString startAndSignIn(Installation& install, const QStringList& args, const QString& user)
    {
        install.process->start(args);
        const qint64 pid = install.process->processId();
        const QString dialog = waitForLoginDialog(pid);
        if (dialog.isEmpty() || !waitForSignInLook(pid) ||
            !signIn(dialog, user, QStringLiteral("moor"), false))
            return {};
        return desktop.waitForWindow(kMainTitle, kWindowMs);
    }

    bool waitForServers(const Installation& install, int count)
    {
        return Desktop::waitFor([&] { return install.process->log().count("updating widget..") >= count; },
                                kRoadMs);
    }

    // The share of the area's pixels in one of the colours.
    double share(const QString& window, const QRect& area, const QList<QRgb>& colours)
    {
        const QRect frame = desktop.geometry(window);
        const QString path = shots + QStringLiteral("/.probe.png");
        if (!frame.isValid() || !desktop.screenshot(path, area.translated(frame.topLeft())))
            return 0;
        const QImage image(path);
        QFile::remove(path);
        int hits = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                for (QRgb colour : colours) {
                    if (qAbs(qRed(pixel) - qRed(colour)) + qAbs(qGreen(pixel) - qGreen(colour)) +
                            qAbs(qBlue(pixel) - qBlue(colour)) <
                        24) {
                        ++hits;
                        break;
                    }
                }
            }
        }
        return image.isNull() ? 0 : double(hits) / (image.width() * image.height());
    }

    QImage grab(const QString& window, const QRect& area)
    {
        const QRect frame = desktop.geometry(window);
        const QString path = shots + QStringLiteral("/.probe.png");
        if (!frame.isValid() || !desktop.screenshot(path, area.translated(frame.topLeft())))
            return {};
        QImage image(path);
        QFile::remove(path);
        return image;
    }

    // The game records of a server's demo game program, one per start.
    QList<QJsonObject> gameStarts(const Installation& install, const QString& key)
    {
        QList<QJsonObject> starts;
        const QByteArray text =
            Fixtures::readFile(install.root() + key + QStringLiteral("/data/launches.log"));
        for (const QByteArray& line : text.split('\n')) {
            if (!line.isEmpty())
                starts.append(QJsonDocument::fromJson(line).object());
        }
        return starts;
    }

    void endGames(const Installation& install, const QString& key)
    {
        for (const QJsonObject& start : gameStarts(install, key)) {
            const qint64 pid = start.value(QStringLiteral("pid")).toVariant().toLongLong();
            if (pid > 0)
                ::kill(pid_t(pid), SIGTERM);
        }
    }

    // The files of the manifest that apply here (this platform, texture quality "low"), each whole.
    QStringList manifestMismatches(const Installation& install, const QString& key)
    {
        QStringList wrong;
        for (const DemoContent::GameFile& file : DemoContent::gameFiles(key, content)) {
            const bool applies = (file.platform.isEmpty() || file.platform == QLatin1String("mac_x86_64")) &&
                                 (file.quality.isEmpty() || file.quality == QLatin1String("low"));
            const QString path = install.root() + key + QLatin1Char('/') + file.target;
            if (applies != QFileInfo::exists(path) ||
                (applies &&
                 sha256(path) != QCryptographicHash::hash(file.content, QCryptographicHash::Sha256)))
                wrong.append(file.target);
        }
        return wrong;
    }

    QStringList expectedFiles(const QString& key)
    {
        QStringList files;
        for (const DemoContent::GameFile& file : DemoContent::gameFiles(key, content)) {
            if ((file.platform.isEmpty() || file.platform == QLatin1String("mac_x86_64")) &&
                (file.quality.isEmpty() || file.quality == QLatin1String("low")))
                files.append(file.target);
        }
        files.sort();
        return files;
    }

    bool closeWindow(const QString& window)
    {
        return desktop.activate(window) && desktop.key(QStringLiteral("alt+F4"));
    }

    bool waitForExit(IsolatedProcess& process, int timeoutMs)
    {
        return Desktop::waitFor([&] { return !process.isRunning(); }, timeoutMs) &&
               process.waitForFinished(TestLimits::kHungMs);
    }

    // Closed in the middle of a download or a check that never ends by itself, the launcher ends without
    // waiting for either.
    bool endsWithoutWaiting(IsolatedProcess& process)
    {
        QElapsedTimer timer;
        timer.start();
        return waitForExit(process, kRoadMs) && timer.elapsed() < kTransferTimeoutMs;
    }

    // A copy of the built bundle with a marker file, signed with key, zipped as the service serves it.
    QByteArray updateBundle(const QString& work, const QString& key, const QByteArray& marker)
    {
        const QString parent = work + QStringLiteral("/offer");
        QDir().mkpath(parent);
        if (!copyTree(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR), parent))
            return {};
        const QString bundle = parent + QStringLiteral("/Brindlemoor.app");
        QDir().mkpath(bundle + QStringLiteral("/Contents/Resources"));
        if (!Fixtures::writeFile(bundle + QStringLiteral("/Contents/Resources/marker.txt"), marker) ||
            runTool(QStringLiteral(BRINDLEMOOR_CODESIGN_PATH), {QStringLiteral("sign"), key, bundle}) != 0)
            return {};
        ZipWriter zip;
        return zip.addTree(parent, QByteArray()) ? zip.archive() : QByteArray();
    }

    void offerLauncher(const QString& version, const QByteArray& zip)
    {
        DemoContent::Options offer = content;
        offer.launcherVersion = version;
        offer.launcherBundleZip = zip;
        service.clearRoutes();
        QVERIFY(DemoContent::addRoutes(service, offer));
    }

    // Over the box's place the screen shows the box, not the dialog's waiting background, and the box's text
    // is drawn there.
    bool boxShowsOver(const QString& dialog, const QString& box)
    {
        const QImage background(QStringLiteral(BRINDLEMOOR_SOURCE_DIR "/resources/images/init.png"));
        const QRect inDialog = desktop.geometry(box).translated(-desktop.geometry(dialog).topLeft()) &
                               QRect(QPoint(0, 0), background.size());
        if (background.isNull() || inDialog.isEmpty())
            return false;
        const QImage behind = background.copy(inDialog).convertToFormat(QImage::Format_RGB32);
        const QImage seen = grab(dialog, inDialog).convertToFormat(QImage::Format_RGB32);
        if (seen.size() != behind.size())
            return false;
        int same = 0, dark = 0;
        for (int y = 0; y < seen.height(); ++y) {
            for (int x = 0; x < seen.width(); ++x) {
                const QRgb a = seen.pixel(x, y), b = behind.pixel(x, y);
                if (qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b)) < 24)
                    ++same;
                else if (qGray(a) < 64)
                    ++dark;
            }
        }
        // A line of text covers some hundred pixels that the background does not have there.
        return same < seen.width() * seen.height() / 2 && dark >= 100;
    }

    // The box stands above the dialog in the screen's stacking order (their frames', under a window manager).
    bool stacksAbove(const QString& box, const QString& dialog)
    {
        const int boxAt = desktop.stackingIndex(box);
        return boxAt >= 0 && desktop.stackingIndex(dialog) >= 0 && boxAt > desktop.stackingIndex(dialog);
    }

    // A display of its own with this window manager for the row; the next test's init() brings back the
    // run's.
    bool useDesktop(Desktop::WindowManager windowManager)
    {
        desktop.stop();
        return desktop.start(windowManager);
    }

    // The window manager's way to close a dialog, or, where none runs, Escape typed into it.
    bool closeDialog(const QString& dialog)
    {
        if (desktop.windowManager() != Desktop::WindowManager::None)
            return closeWindow(dialog);
        bool focused = false;
        desktop.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog}, &focused);
        return focused && desktop.key(QStringLiteral("Escape"));
    }

    // The window's _MOTIF_WM_HINTS as the window manager reads them: flags, functions, decorations, ...
    QList<quint32> motifHints(const QString& window) const
    {
        QProcess xprop;
        xprop.setProcessEnvironment(desktop.environmentFor(QProcessEnvironment::systemEnvironment()));
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("-notype"),
                                              QStringLiteral("_MOTIF_WM_HINTS")});
        if (!xprop.waitForFinished(kWindowMs) || xprop.exitCode() != 0)
            return {};
        // "_MOTIF_WM_HINTS = 0x1, 0x6, 0x0, 0x0, 0x0"
        const QString out = QString::fromLatin1(xprop.readAllStandardOutput());
        const int equals = out.indexOf(QLatin1Char('='));
        if (equals < 0)
            return {};
        QList<quint32> values;
        for (const QString& field : out.mid(equals + 1).split(QLatin1Char(','))) {
            bool ok = false;
            const quint32 value = field.trimmed().toUInt(&ok, 0);
            if (!ok)
                return {};
            values.append(value);
        }
        return values;
    }

    // A terminal of another program, where a person types on while the launcher works: every line typed
    // reaches its file.
    struct Terminal
    {
        QTemporaryDir dir;
        QProcess process;
        QString window;
        QString file() const { return dir.path() + QStringLiteral("/typed.txt"); }
        ~Terminal()
        {
            process.terminate();
            if (!process.waitForFinished(TestLimits::kHungMs))
                process.kill(), process.waitForFinished(TestLimits::kHungMs);
        }
    };

    bool openTerminal(Terminal& terminal)
    {
        const QString title = QStringLiteral("Typing elsewhere");
        terminal.process.setProcessEnvironment(
            desktop.environmentFor(QProcessEnvironment::systemEnvironment()));
        terminal.process.start(QStringLiteral("xterm"),
                               {QStringLiteral("-title"), title, QStringLiteral("-geometry"),
                                QStringLiteral("60x10+900+600"), QStringLiteral("-e"), QStringLiteral("sh"),
                                QStringLiteral("-c"), QStringLiteral("cat > \"$0\""), terminal.file()});
        terminal.window = desktop.waitForWindow(title, kWindowMs);
        return !terminal.window.isEmpty() && desktop.activate(terminal.window) &&
               waitForActive(terminal.window);
    }

    // Lines typed into the terminal, and the terminal has written them.
    bool typeInTerminal(const Terminal& terminal, const QString& line, const QByteArray& expected)
    {
        return desktop.type(line) && desktop.key(QStringLiteral("Return")) &&
               Desktop::waitFor([&] { return Fixtures::readFile(terminal.file()) == expected; }, kWindowMs);
    }

    // The window asks for attention: the window manager's state or the urgency hint.
    bool demandsAttention(const QString& window) const
    {
        QProcess xprop;
        xprop.setProcessEnvironment(desktop.environmentFor(QProcessEnvironment::systemEnvironment()));
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_STATE"),
                                              QStringLiteral("WM_HINTS")});
        if (!xprop.waitForFinished(kWindowMs) || xprop.exitCode() != 0)
            return false;
        const QByteArray out = xprop.readAllStandardOutput();
        return out.contains("_NET_WM_STATE_DEMANDS_ATTENTION") || out.contains("urgency");
    }

private slots:
    void initTestCase()
    {
        shots = qEnvironmentVariable("BRINDLEMOOR_E2E_SCREENSHOTS",
                                     QDir::currentPath() + QStringLiteral("/e2e-screenshots"));
        QVERIFY(QDir().mkpath(shots));
        QVERIFY2(desktop.start(), qPrintable(desktop.error()));
        QVERIFY(service.start());
        content.gameProgram = QStringLiteral(BRINDLEMOOR_DEMOGAME_PATH);
        content.fileDelayMs = 300;
        QVERIFY(DemoContent::addRoutes(service, content));
    }

    void init()
    {
        step = 0;
        if (desktop.display().isEmpty() || desktop.windowManager() != Desktop::fromEnvironment()) {
            desktop.stop();
            QVERIFY2(desktop.start(), qPrintable(desktop.error()));
        }
        service.clearRoutes();
        QVERIFY(DemoContent::addRoutes(service, content));
    }

    void cleanupTestCase() { service.stop(); }

    // Start, sign in with "Remember me", patch a server, play, leave, the password filled in from the vault,
    // close.
    void signInPatchAndPlay()
    {
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        // The chosen language and backend reach the game.
        const QString key = QStringLiteral("fizzwick");
        QDir().mkpath(install.root());
        QVERIFY(Fixtures::writeFile(
            install.root() + QStringLiteral("settings.json"),
            R"({'servers': {'fizzwick': {'language': 'japanese', 'graphicsBackend': 'opengl'}}})"_json));

        IsolatedProcess& launcher = *install.process;
        launcher.start();
        const qint64 pid = launcher.processId();
        const QString dialog = waitForLoginDialog(pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog shown"));
        STEP(desktop.geometry(dialog).size() == QSize(840, 473), QStringLiteral("login dialog 840 x 473"));
        STEP(Desktop::waitFor([&] { return logHas(install, "Expected launcher version: \"2.4.2\""); },
                              kRoadMs),
             QStringLiteral("launcher check answered"));
        STEP(waitForSignInLook(pid), QStringLiteral("sign-in look after the check"));
        const QImage emptyPassword = grab(dialog, QRect(48, 292, 270, 22));

        STEP(signIn(dialog, QStringLiteral("Alice"), QStringLiteral("moor"), true),
             QStringLiteral("sign in"));
        const QString window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("main window shown"));
        STEP(desktop.windows(kLoginTitle).isEmpty(), QStringLiteral("login dialog hidden"));
        STEP(desktop.geometry(window).size() == QSize(1270, 635), QStringLiteral("main window 1270 x 635"));
        STEP(waitForServers(install, 4), QStringLiteral("four servers listed"));
        const QByteArray vault = Fixtures::readFile(install.root() + QStringLiteral("cred.json"));
        STEP(!vault.isEmpty() && !vault.contains("moor") && !vault.contains("alice"),
             QStringLiteral("password stored, not in the clear"));

        STEP(selectServer(install, window, 3, QStringLiteral("fizzwick")),
             QStringLiteral("fourth server selected"));
        STEP(desktop.click(window, kMainButton.x(), kMainButton.y()),
             QStringLiteral("press the main button"));
        // The bar's grey ground or its green chunk stands where the main button was.
        STEP(Desktop::waitFor(
                 [&] {
                     return share(window, kProgressBar, {qRgb(0xdd, 0xdd, 0xdd), qRgb(0x01, 0xd3, 0x28)}) >
                            0.5;
                 },
                 kWindowMs),
             QStringLiteral("progress shown"));
        STEP(Desktop::waitFor([&] { return !gameStarts(install, key).isEmpty(); }, kRoadMs),
             QStringLiteral("game started"));

        STEP(manifestMismatches(install, key).isEmpty(),
             QStringLiteral("files match the manifest: ") +
                 manifestMismatches(install, key).join(QLatin1Char(' ')));
        const QJsonObject settings =
            QJsonDocument::fromJson(Fixtures::readFile(install.root() + QStringLiteral("settings.json")))
                .object();
        QCOMPARE(settings.value(QStringLiteral("installedVersions")).toObject().value(key).toString(),
                 DemoContent::manifestVersion(key));

        const QJsonObject start = gameStarts(install, key).first();
        const QStringList args = start.value(QStringLiteral("arguments")).toVariant().toStringList();
        QCOMPARE(args.size(), 3);
        QVERIFY2(args.at(0).startsWith(QStringLiteral("demo-alice-fizzwick-")), qPrintable(args.at(0)));
        QCOMPARE(args.at(1), QStringLiteral("127.0.0.1:7004"));
        QCOMPARE(args.at(2), QStringLiteral("japanese"));
        QCOMPARE(start.value(QStringLiteral("graphicsBackend")).toString(), QStringLiteral("opengl"));
        QCOMPARE(start.value(QStringLiteral("workingFolder")).toString(),
                 install.root() + key + QStringLiteral("/data"));
        // One start for the one checked account.
        QTest::qWait(3500);
        QCOMPARE(gameStarts(install, key).size(), 1);
        endGames(install, key);
        STEP(desktop.waitForNoWindow(QStringLiteral("Brindlemoor demo game"), kWindowMs),
             QStringLiteral("game window gone"));

        STEP(desktop.click(window, kExitButton.x(), kExitButton.y()),
             QStringLiteral("press the exit button"));
        const QString again = waitForLoginDialog(pid);
        STEP(!again.isEmpty(), QStringLiteral("login dialog back"));
        STEP(desktop.windows(kMainTitle).isEmpty(), QStringLiteral("main window hidden"));
        // With the password field emptied, typing the stored name fills it in (masked).
        STEP(typeInto(again, kPasswordField, QString()), QStringLiteral("empty the password"));
        STEP(typeInto(again, kUsernameField, QStringLiteral("ALICE")),
             QStringLiteral("type the stored name"));
        STEP(Desktop::waitFor([&] { return grab(again, QRect(48, 292, 270, 22)) != emptyPassword; },
                              kWindowMs),
             QStringLiteral("password filled in"));

        // A click beside the fields closes the completer's list of stored names, then the dialog is closed.
        STEP(desktop.click(again, 600, 120), QStringLiteral("close the completer"));
        STEP(closeWindow(again), QStringLiteral("close the login dialog"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
        const QString log = QString::fromUtf8(launcher.log());
        const QString stderrText = QString::fromLocal8Bit(launcher.standardError());
        QVERIFY2(!log.contains(kShutdownTrouble), qPrintable(log.right(2000)));
        QVERIFY2(!stderrText.contains(kShutdownTrouble), qPrintable(stderrText.right(2000)));
        // Neither the password (as a word: the log names Brindlemoor), nor the token, nor the session cookie.
        for (const QString& secret :
             {QStringLiteral("\\bmoor\\b"), QStringLiteral("demo-alice"), QStringLiteral("bm_session")})
            QVERIFY2(!log.contains(QRegularExpression(secret)), qPrintable(secret));
    }

    // A wrong password: the service's message in the "Login failed" box, nothing stored.
    void wrongPassword()
    {
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        launcher.start({QStringLiteral("--no-update")});
        const qint64 pid = launcher.processId();
        const QString dialog = waitForLoginDialog(pid);
        STEP(!dialog.isEmpty() && waitForSignInLook(pid), QStringLiteral("login dialog in the sign-in look"));
        STEP(!logHas(install, "Checking launcher version"),
             QStringLiteral("no launcher check under --no-update"));
        STEP(signIn(dialog, QStringLiteral("bob"), QStringLiteral("cheese"), true),
             QStringLiteral("sign in"));
        const QString box = desktop.waitForWindow(QStringLiteral("Login failed"), kWindowMs);
        STEP(!box.isEmpty(), QStringLiteral("Login failed box"));
        QCOMPARE(desktop.pid(box), pid);
        STEP(desktop.activate(box) && desktop.key(QStringLiteral("Return")), QStringLiteral("press Ok"));
        STEP(desktop.waitForNoWindow(QStringLiteral("Login failed"), kWindowMs),
             QStringLiteral("box closed"));
        STEP(!desktop.windows(kLoginTitle).isEmpty() && desktop.windows(kMainTitle).isEmpty(),
             QStringLiteral("still signing in"));
        QVERIFY(!QFile::exists(install.root() + QStringLiteral("cred.json")) ||
                !Fixtures::readFile(install.root() + QStringLiteral("cred.json")).contains("credentials"));
        // The request carried what was typed.
        bool sent = false;
        for (const RecordedRequest& request : service.requests("/api/Launcher/Login"))
            sent = sent || QJsonDocument::fromJson(request.body).object().value(QStringLiteral("password")) ==
                               QStringLiteral("cheese");
        QVERIFY(sent);
        STEP(desktop.activate(dialog) && desktop.key(QStringLiteral("Escape")), QStringLiteral("Escape"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // The service down: the check fails over to the sign-in look, and the server list's "Network Error" box
    // names the failure.
    void serviceDown()
    {
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install, false);
        IsolatedProcess& launcher = *install.process;
        launcher.start();
        const qint64 pid = launcher.processId();
        const QString box = desktop.waitForWindow(QStringLiteral("Network Error : .+"), kRoadMs);
        STEP(!box.isEmpty(), QStringLiteral("Network Error box"));
        QCOMPARE(desktop.pid(box), pid);
        QVERIFY2(desktop.title(box).contains(QStringLiteral("refused")), qPrintable(desktop.title(box)));
        STEP(Desktop::waitFor([&] { return logHas(install, "Failed to connect for launcher version: "); },
                              kRoadMs),
             QStringLiteral("launcher check failed"));
        STEP(desktop.activate(box) && desktop.key(QStringLiteral("Return")), QStringLiteral("press Ok"));
        STEP(waitForSignInLook(pid), QStringLiteral("sign-in look"));
        STEP(closeWindow(waitForLoginDialog(pid)), QStringLiteral("close the login dialog"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // While the check waits, "Checking for launcher updates..." stands above the login dialog, where a person
    // sees it, also after a click on the dialog. When the form appears, the keys typed at once go to
    // Username.
    void updateBoxAboveDialogThenTyping()
    {
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        Route slow = Route::text("2.4.2");
        slow.delayMs = 8000;
        service.route("GET", "/api/Launcher/Version", slow);
        IsolatedProcess& launcher = *install.process;
        launcher.start();
        const qint64 pid = launcher.processId();
        const QString dialog = waitForLoginDialog(pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog shown"));
        const QString box = waitForUpdateBox(pid, dialog);
        STEP(!box.isEmpty(), QStringLiteral("update box shown"));
        const auto boxShows = [&] { return boxShowsOver(dialog, box); };
        STEP(Desktop::waitFor(boxShows, kWindowMs), QStringLiteral("update box above the login dialog"));
        // What the box asks of the window manager: moving only, no close, minimise or maximise. Openbox
        // draws its buttons all the same; window managers that take their buttons from these hints do not.
        const QList<quint32> hints = motifHints(box);
        QVERIFY2(hints.size() >= 2, "no _MOTIF_WM_HINTS on the update box");
        const quint32 kFunctionsGiven = 0x1, kAll = 0x1, kMinimise = 0x8, kMaximise = 0x10, kClose = 0x20;
        QVERIFY(hints.at(0) & kFunctionsGiven);
        QCOMPARE(hints.at(1) & (kAll | kMinimise | kMaximise | kClose), 0u);
        // Clicks on the dialog, the second one on the already active dialog, beside every widget.
        STEP(desktop.click(dialog, 600, 120) && desktop.click(dialog, 420, 300),
             QStringLiteral("click the dialog"));
        QTest::qWait(500);
        STEP(boxShows(), QStringLiteral("update box still above the dialog after the clicks"));
        // Openbox draws a minimise button on the box whatever the box asks, and it takes the dialog along;
        // window managers that keep to what the box asks minimise the dialog, and the box goes with it.
        STEP(minimise(desktop.windowManager() == Desktop::WindowManager::Openbox ? box : dialog, pid),
             QStringLiteral("update box and dialog minimised"));

        // The form comes back on the screen, active, when the check ends.
        STEP(waitForSignInLook(pid), QStringLiteral("sign-in look after the check"));
        STEP(desktop.xdotool({QStringLiteral("getactivewindow")}) == dialog.toLatin1(),
             QStringLiteral("login dialog active"));
        STEP(typeSignIn(QStringLiteral("Alice"), QStringLiteral("moor")), QStringLiteral("type at once"));
        const QString window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("signed in with what was typed"));
        const QList<RecordedRequest> logins = service.requests("/api/Launcher/Login");
        QVERIFY(!logins.isEmpty());
        QCOMPARE(QJsonDocument::fromJson(logins.last().body).object().value(QStringLiteral("username")),
                 QStringLiteral("Alice"));
        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // A window manager still coming up as the launcher starts may map the update box after the check has
    // hidden it (an answer that comes at once): the launcher hides it again, so that no empty box stays on
    // the screen.
    void updateBoxMappedAfterTheCheckGoesAgain()
    {
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        const auto releaseAll = qScopeGuard([this] { service.release("check"); });
        Route held = Route::text("2.4.2");
        held.gate = "check";
        service.route("GET", "/api/Launcher/Version", held);
        IsolatedProcess& launcher = *install.process;
        launcher.start();
        const qint64 pid = launcher.processId();
        const QString dialog = waitForLoginDialog(pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog shown"));
        const QString box = waitForUpdateBox(pid, dialog);
        STEP(!box.isEmpty(), QStringLiteral("update box shown"));
        service.release("check");
        STEP(waitForSignInLook(pid), QStringLiteral("sign-in look after the check"));
        bool mapped = false;
        desktop.xdotool({QStringLiteral("windowmap"), QStringLiteral("--sync"), box}, &mapped);
        STEP(mapped, QStringLiteral("update box mapped again"));
        STEP(waitForSignInLook(pid), QStringLiteral("update box gone again"));
        STEP(closeWindow(dialog), QStringLiteral("close the login dialog"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // Where no window manager keeps the update box above the login dialog, or where one comes up after the
    // launcher (a session's), the box still stands above the dialog, its text on the screen, during the check
    // and during the download of a new launcher.
    void updateBoxAboveDialogWhateverStacks_data()
    {
        QTest::addColumn<bool>("windowManagerLate"); // else none at all
        QTest::addColumn<bool>("downloading");
        QTest::newRow("no window manager, the check") << false << false;
        QTest::newRow("no window manager, the download") << false << true;
        QTest::newRow("window manager after the launcher, the check") << true << false;
        QTest::newRow("window manager after the launcher, the download") << true << true;
    }

    void updateBoxAboveDialogWhateverStacks()
    {
        QFETCH(bool, windowManagerLate);
        QFETCH(bool, downloading);
        const auto releaseAll = qScopeGuard([this] { service.release("held"); });
        QVERIFY2(useDesktop(Desktop::WindowManager::None), qPrintable(desktop.error()));
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        Route held = Route::text(downloading ? "2.4.3" : "2.4.2");
        if (downloading) {
            // A download that never comes: what is served after the release is no bundle, and the launcher
            // goes on as it is.
            service.route("GET", "/api/Launcher/Version", held);
            held = Route::text("no bundle");
            held.gate = "held";
            service.route("GET", "/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip", held);
        } else {
            held.gate = "held";
            service.route("GET", "/api/Launcher/Version", held);
        }
        IsolatedProcess& launcher = *install.process;
        launcher.start();
        const qint64 pid = launcher.processId();
        const QString dialog = waitForLoginDialog(pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog shown"));
        const QString box = waitForUpdateBox(pid, dialog);
        STEP(!box.isEmpty(), QStringLiteral("update box shown"));
        if (downloading)
            STEP(Desktop::waitFor([&] { return logHas(install, "Downloading launcher version \"2.4.3\""); },
                                  kRoadMs),
                 QStringLiteral("new launcher downloading"));
        if (windowManagerLate)
            STEP(desktop.startWindowManager(Desktop::fromEnvironment()),
                 QStringLiteral("window manager up after the launcher: ") + desktop.error());
        STEP(Desktop::waitFor([&] { return stacksAbove(box, dialog); }, kWindowMs),
             QStringLiteral("update box above the dialog in the stacking order"));
        STEP(Desktop::waitFor([&] { return boxShowsOver(dialog, box); }, kWindowMs),
             QStringLiteral("update box on the screen above the dialog"));
        checkpoint(downloading ? QStringLiteral("downloading") : QStringLiteral("checking"));

        service.release("held");
        STEP(waitForSignInLook(pid), QStringLiteral("sign-in look after the check"));
        STEP(closeDialog(waitForLoginDialog(pid)), QStringLiteral("close the login dialog"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // A box brings back every window it stands above, down to the first: under window managers that minimise
    // a window without the dialogs that stand above it (fluxbox) and under this run's.
    void chainBroughtBack_data() { windowManagerRows(); }

    void chainBroughtBack()
    {
        QFETCH(int, windowManager);
        const auto releaseAll = qScopeGuard([this] { service.release("slow"); });
        if (windowManager >= 0)
            QVERIFY2(useDesktop(Desktop::WindowManager(windowManager)), qPrintable(desktop.error()));
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        const QString dialog = startWithSlowSignIn(install, QStringLiteral("Slowpoke"));
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog in the sign-in look"));
        STEP(typeSignIn(QStringLiteral("Slowpoke"), QStringLiteral("nope")),
             QStringLiteral("a slow sign-in"));
        STEP(Desktop::waitFor([&] { return lastSignIn().value(0) == QLatin1String("Slowpoke"); }, kWindowMs),
             QStringLiteral("slow sign-in sent"));
        STEP(desktop.click(dialog, kCredentialsButton.x(), kCredentialsButton.y()) &&
                 !desktop.waitForWindow(QStringLiteral("Dialog"), kWindowMs).isEmpty(),
             QStringLiteral("Manage Stored Credentials opened"));
        bool minimised = false;
        desktop.xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), dialog}, &minimised);
        STEP(minimised && Desktop::waitFor([&] { return desktop.windows(kLoginTitle).isEmpty(); }, kWindowMs),
             QStringLiteral("login dialog minimised"));
        service.release("slow");
        const QString box = desktop.waitForWindow(QStringLiteral("Login failed"), kWindowMs);
        STEP(!box.isEmpty(), QStringLiteral("Login failed box"));
        STEP(waitForActive(box), QStringLiteral("box active"));
        const QString manage = desktop.waitForWindow(QStringLiteral("Dialog"), kWindowMs);
        STEP(!manage.isEmpty() && !desktop.windows(kLoginTitle).isEmpty(),
             QStringLiteral("stored credentials and login dialog back with the box"));
        STEP(stacksAbove(box, manage) && stacksAbove(manage, dialog),
             QStringLiteral("box above the stored credentials above the dialog"));
        STEP(desktop.key(QStringLiteral("Return")) &&
                 desktop.waitForNoWindow(QStringLiteral("Login failed"), kWindowMs),
             QStringLiteral("box closed with Return"));
        STEP(waitForActive(manage) && desktop.key(QStringLiteral("Escape")) &&
                 desktop.waitForNoWindow(QStringLiteral("Dialog"), kWindowMs),
             QStringLiteral("stored credentials closed with Escape"));
        STEP(waitForActive(dialog) && desktop.type(QStringLiteral("moor")) &&
                 desktop.key(QStringLiteral("Return")),
             QStringLiteral("the right password typed at once"));
        const QString window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("signed in"));
        QCOMPARE(lastSignIn(), (QStringList{"Slowpoke", "moor"}));
        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // The update box, minimised alone (where a window manager offers that), comes back above the dialog when
    // the dialog is activated.
    void updateBoxBackWithTheDialog_data() { windowManagerRows(); }

    void updateBoxBackWithTheDialog()
    {
        QFETCH(int, windowManager);
        const auto releaseAll = qScopeGuard([this] { service.release("check"); });
        if (windowManager >= 0)
            QVERIFY2(useDesktop(Desktop::WindowManager(windowManager)), qPrintable(desktop.error()));
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        const QString dialog = startWithHeldCheck(install);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog checking"));
        const qint64 pid = launcher.processId();
        const QString box = waitForUpdateBox(pid, dialog);
        STEP(!box.isEmpty(), QStringLiteral("update box shown"));
        bool minimised = false;
        desktop.xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), box}, &minimised);
        STEP(minimised &&
                 Desktop::waitFor([&] { return !desktop.windowsOfPid(pid).contains(box); }, kWindowMs),
             QStringLiteral("update box minimised"));
        STEP(desktop.activate(dialog) &&
                 Desktop::waitFor([&] { return desktop.windowsOfPid(pid).contains(dialog); }, kWindowMs),
             QStringLiteral("dialog activated"));
        STEP(Desktop::waitFor(
                 [&] { return desktop.windowsOfPid(pid).contains(box) && stacksAbove(box, dialog); },
                 kWindowMs),
             QStringLiteral("update box back above the dialog"));
        STEP(Desktop::waitFor([&] { return boxShowsOver(dialog, box); }, kWindowMs),
             QStringLiteral("update box on the screen above the dialog"));
        service.release("check");
        STEP(waitForSignInLook(pid), QStringLiteral("sign-in look after the check"));
        STEP(closeWindow(dialog), QStringLiteral("close the login dialog"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // A click on the account picker's text opens its list, and the list stays open for ticking accounts until
    // Escape: the press used to open it and the release to close it again.
    void pickerTextOpensList()
    {
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        const QString window =
            startAndSignIn(install, {QStringLiteral("--no-update")}, QStringLiteral("dora"));
        STEP(!window.isEmpty(), QStringLiteral("signed in"));
        const qint64 pid = launcher.processId();
        // The open list is a window of its own, just below the picker.
        auto listWindow = [&] {
            const QRect picker = kAccountPicker.translated(desktop.geometry(window).topLeft());
            for (const QString& found : desktop.windowsOfPid(pid)) {
                const QRect place = desktop.geometry(found);
                if (found != window && place.isValid() && qAbs(place.top() - picker.bottom()) < 8 &&
                    place.intersects(picker.adjusted(0, 0, 0, 16)))
                    return found;
            }
            return QString();
        };
        const QImage ticked = grab(window, kAccountPicker);
        const QPoint text = kAccountPicker.topLeft() + QPoint(30, kAccountPicker.height() / 2);
        STEP(desktop.click(window, text.x(), text.y()), QStringLiteral("click the picker's text"));
        STEP(Desktop::waitFor([&] { return !listWindow().isEmpty(); }, kWindowMs),
             QStringLiteral("list open"));
        // Longer than a double-click, after which the toolkit closes a list on any release.
        QTest::qWait(1000);
        const QString list = listWindow();
        STEP(!list.isEmpty(), QStringLiteral("list still open"));

        // A click on the account's row unticks it and leaves the list open.
        const QRect row = desktop.geometry(list);
        // The list is a popup, which the window manager does not activate: the mouse only moves and clicks.
        bool clicked = desktop.moveMouse(list, row.width() - 30, row.height() / 2);
        if (clicked)
            desktop.xdotool({QStringLiteral("click"), QStringLiteral("1")}, &clicked);
        STEP(clicked, QStringLiteral("click the account's row"));
        STEP(Desktop::waitFor([&] { return grab(window, kAccountPicker) != ticked; }, kWindowMs),
             QStringLiteral("account unticked"));
        QTest::qWait(500);
        STEP(!listWindow().isEmpty(), QStringLiteral("list open after the row"));
        STEP(desktop.key(QStringLiteral("Escape")), QStringLiteral("Escape"));
        STEP(Desktop::waitFor([&] { return listWindow().isEmpty(); }, kWindowMs),
             QStringLiteral("list closed"));

        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // A hurried person against a slow service: Sign in pressed twice, another name typed and Sign in pressed
    // again before the first answer. Only the first account signs in, and the game starts with its token.
    // Then its stored password is removed, and it stays removed after a restart.
    void hurriedSignInThenForget()
    {
        service.route("POST", "/api/Launcher/Login", signInHeldFor([](const QString&) { return true; }));
        const auto releaseAll = qScopeGuard([this] { service.release("slow"); });
        service.clearRequests();

        const QString key = QStringLiteral("fizzwick");
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        launcher.start({QStringLiteral("--no-update")});
        const qint64 pid = launcher.processId();
        QString dialog = waitForLoginDialog(pid);
        STEP(!dialog.isEmpty() && waitForSignInLook(pid), QStringLiteral("login dialog in the sign-in look"));
        const QImage emptyPassword = grab(dialog, QRect(48, 292, 270, 22));
        STEP(signIn(dialog, QStringLiteral("first"), QStringLiteral("moor"), true),
             QStringLiteral("sign in"));
        // Beside the first click: the pointer has to move for the click to go.
        STEP(desktop.click(dialog, kSignInButton.x() + 30, kSignInButton.y()),
             QStringLiteral("sign in again"));
        STEP(typeInto(dialog, kUsernameField, QStringLiteral("second")) &&
                 desktop.click(dialog, kSignInButton.x(), kSignInButton.y()) &&
                 desktop.key(QStringLiteral("Return")),
             QStringLiteral("another name, sign in once more"));
        checkpoint(QStringLiteral("waiting for the answer"));
        QTest::qWait(500);
        QCOMPARE(service.requests("/api/Launcher/Login").size(), 1);
        service.release("slow");

        const QString window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("main window shown"));
        STEP(waitForServers(install, 4), QStringLiteral("four servers listed"));
        const QJsonObject start = playServer(install, window, 3, key);
        QVERIFY(!start.isEmpty());
        const QStringList args = start.value(QStringLiteral("arguments")).toVariant().toStringList();
        QVERIFY(!args.isEmpty());
        QVERIFY2(args.at(0).startsWith(QStringLiteral("demo-first-fizzwick-")), qPrintable(args.at(0)));
        endGames(install, key);

        dialog = exitToLogin(window, pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog back"));
        STEP(desktop.click(dialog, kCredentialsButton.x(), kCredentialsButton.y()),
             QStringLiteral("Manage Stored Credentials"));
        const QString manage = desktop.waitForWindow(QStringLiteral("Dialog"), kWindowMs);
        STEP(!manage.isEmpty(), QStringLiteral("stored credentials listed"));
        // The first row, "Remove Selected", then Return: the removal left nothing selected for it.
        STEP(desktop.click(manage, 60, 20) && desktop.click(manage, 75, 257) &&
                 desktop.key(QStringLiteral("Return")),
             QStringLiteral("remove the stored name"));
        STEP(!desktop.windows(QStringLiteral("Dialog")).isEmpty() && desktop.click(manage, 244, 256) &&
                 desktop.waitForNoWindow(QStringLiteral("Dialog"), kWindowMs),
             QStringLiteral("removal confirmed with OK"));
        STEP(closeWindow(dialog), QStringLiteral("close the login dialog"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());

        launcher.start({QStringLiteral("--no-update")});
        dialog = waitForLoginDialog(launcher.processId());
        STEP(!dialog.isEmpty() && waitForSignInLook(launcher.processId()),
             QStringLiteral("started again, sign-in look"));
        STEP(typeInto(dialog, kUsernameField, QStringLiteral("first")),
             QStringLiteral("type the removed name"));
        QTest::qWait(500);
        STEP(grab(dialog, QRect(48, 292, 270, 22)) == emptyPassword, QStringLiteral("no password filled in"));
        // The pointer leaves the field: a later road's first click there would not move it, and a click that
        // does not move the pointer is not sent.
        STEP(desktop.moveMouse(dialog, 600, 120) && closeWindow(dialog),
             QStringLiteral("close the login dialog"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended again"));
    }

    // A fast hand that types without looking: a refused password replaced as soon as its box is closed, a new
    // name typed as soon as the form is back after Exit, a click straight on Password while the list of
    // stored names is open, and "Manage Stored Credentials" opened while a sign-in is on its way.
    void fastHandAtTheForm()
    {
        const auto releaseAll = qScopeGuard([this] { service.release("slow"); });
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        QString dialog = startWithSlowSignIn(install, QStringLiteral("Slowpoke"));
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog in the sign-in look"));
        IsolatedProcess& launcher = *install.process;
        const qint64 pid = launcher.processId();

        // Refused, the box closed with Return, the right password typed at once and Return.
        STEP(desktop.type(QStringLiteral("ranger7")) && desktop.key(QStringLiteral("Tab")) &&
                 desktop.type(QStringLiteral("nope")) &&
                 desktop.click(dialog, kRememberMe.x(), kRememberMe.y()) &&
                 desktop.click(dialog, kSignInButton.x(), kSignInButton.y()),
             QStringLiteral("sign in with a wrong password"));
        const QString box = desktop.waitForWindow(QStringLiteral("Login failed"), kWindowMs);
        STEP(!box.isEmpty(), QStringLiteral("Login failed box"));
        STEP(desktop.key(QStringLiteral("Return")) &&
                 desktop.waitForNoWindow(QStringLiteral("Login failed"), kWindowMs),
             QStringLiteral("box closed with Return"));
        STEP(desktop.type(QStringLiteral("moor")) && desktop.key(QStringLiteral("Return")),
             QStringLiteral("the right password typed at once"));
        QString window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("signed in with the right password"));
        QCOMPARE(lastSignIn(), (QStringList{"ranger7", "moor"}));

        // After Exit a new name typed at once, Tab, its password, Return.
        dialog = exitToLogin(window, pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog back"));
        STEP(typeSignIn(QStringLiteral("Newbie"), QStringLiteral("moor")),
             QStringLiteral("a new name typed at once"));
        window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("signed in with the new name"));
        QCOMPARE(lastSignIn(), (QStringList{"Newbie", "moor"}));

        // The stored name typed lists the stored names; a click straight on Password, then the password.
        dialog = exitToLogin(window, pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog back again"));
        STEP(desktop.type(QStringLiteral("ranger7")), QStringLiteral("type the stored name"));
        STEP(Desktop::waitFor([&] { return desktop.windowsOfPid(pid).size() == 2; }, kWindowMs),
             QStringLiteral("stored names listed"));
        STEP(desktop.click(dialog, kPasswordField.x(), kPasswordField.y()) &&
                 desktop.key(QStringLiteral("ctrl+a")) && desktop.type(QStringLiteral("moor")) &&
                 desktop.key(QStringLiteral("Return")),
             QStringLiteral("click on Password, type the password"));
        window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("signed in as the stored name"));
        QCOMPARE(lastSignIn(), (QStringList{"ranger7", "moor"}));

        // "Manage Stored Credentials" opened while a slow sign-in is on its way goes with the sign-in.
        dialog = exitToLogin(window, pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog back once more"));
        STEP(typeSignIn(QStringLiteral("Slowpoke"), QStringLiteral("moor")),
             QStringLiteral("a slow sign-in"));
        STEP(Desktop::waitFor([&] { return lastSignIn().value(0) == QLatin1String("Slowpoke"); }, kWindowMs),
             QStringLiteral("slow sign-in sent"));
        STEP(desktop.click(dialog, kCredentialsButton.x(), kCredentialsButton.y()) &&
                 !desktop.waitForWindow(QStringLiteral("Dialog"), kWindowMs).isEmpty(),
             QStringLiteral("Manage Stored Credentials opened"));
        service.release("slow");
        window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("signed in slowly"));
        STEP(desktop.waitForNoWindow(QStringLiteral("Dialog"), kWindowMs),
             QStringLiteral("stored credentials closed with the sign-in"));
        const QRect screen(QPoint(0, 0), QSize(1440, 960));
        STEP(screen.contains(desktop.geometry(window)), QStringLiteral("main window on the screen"));
        dialog = exitToLogin(window, pid);
        STEP(!dialog.isEmpty() && desktop.windows(QStringLiteral("Dialog")).isEmpty(),
             QStringLiteral("login dialog back alone"));
        // Closed with the sign-in as if cancelled, it opens again.
        STEP(desktop.click(dialog, kCredentialsButton.x(), kCredentialsButton.y()),
             QStringLiteral("Manage Stored Credentials"));
        const QString manage = desktop.waitForWindow(QStringLiteral("Dialog"), kWindowMs);
        STEP(!manage.isEmpty(), QStringLiteral("stored credentials listed"));
        STEP(desktop.key(QStringLiteral("Escape")) &&
                 desktop.waitForNoWindow(QStringLiteral("Dialog"), kWindowMs),
             QStringLiteral("stored credentials cancelled"));
        STEP(desktop.moveMouse(dialog, 600, 120) && closeWindow(dialog),
             QStringLiteral("close the login dialog"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // Windows that come and go above the form leave the keys where the person was typing.
    void focusThroughWindowsAbove_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("minimised and restored in the middle of the password") << "minimise";
        QTest::newRow("stored credentials cancelled in the middle of the password") << "manage";
        QTest::newRow("refused while the stored credentials are open") << "refused";
    }

    void focusThroughWindowsAbove()
    {
        QFETCH(QString, road);
        const auto releaseAll = qScopeGuard([this] { service.release("slow"); });
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        const QString dialog = startWithSlowSignIn(install, QStringLiteral("Slowpoke"));
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog in the sign-in look"));
        IsolatedProcess& launcher = *install.process;
        const qint64 pid = launcher.processId();

        if (road == QLatin1String("refused")) {
            // A slow refusal comes while "Manage Stored Credentials" is open; its box closed with Return,
            // that dialog with Escape, and the right password typed at once.
            STEP(typeSignIn(QStringLiteral("Slowpoke"), QStringLiteral("nope")),
                 QStringLiteral("a slow sign-in"));
            STEP(Desktop::waitFor([&] { return lastSignIn().value(0) == QLatin1String("Slowpoke"); },
                                  kWindowMs),
                 QStringLiteral("slow sign-in sent"));
            STEP(desktop.click(dialog, kCredentialsButton.x(), kCredentialsButton.y()) &&
                     !desktop.waitForWindow(QStringLiteral("Dialog"), kWindowMs).isEmpty(),
                 QStringLiteral("Manage Stored Credentials opened during the sign-in"));
            service.release("slow");
            STEP(!desktop.waitForWindow(QStringLiteral("Login failed"), kWindowMs).isEmpty(),
                 QStringLiteral("Login failed box"));
            STEP(desktop.key(QStringLiteral("Return")) &&
                     desktop.waitForNoWindow(QStringLiteral("Login failed"), kWindowMs),
                 QStringLiteral("box closed with Return"));
            STEP(desktop.key(QStringLiteral("Escape")) &&
                     desktop.waitForNoWindow(QStringLiteral("Dialog"), kWindowMs),
                 QStringLiteral("stored credentials closed with Escape"));
            STEP(desktop.type(QStringLiteral("moor")) && desktop.key(QStringLiteral("Return")),
                 QStringLiteral("the right password typed at once"));
        } else {
            STEP(desktop.type(QStringLiteral("Slowpoke")) && desktop.key(QStringLiteral("Tab")) &&
                     desktop.type(QStringLiteral("mo")),
                 QStringLiteral("name and half the password"));
            if (road == QLatin1String("minimise")) {
                bool minimised = false;
                desktop.xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), dialog},
                                &minimised);
                STEP(minimised &&
                         Desktop::waitFor([&] { return desktop.windowsOfPid(pid).isEmpty(); }, kWindowMs),
                     QStringLiteral("dialog minimised"));
                STEP(desktop.activate(dialog) &&
                         Desktop::waitFor([&] { return !desktop.windows(kLoginTitle).isEmpty(); }, kWindowMs),
                     QStringLiteral("dialog restored"));
            } else {
                STEP(desktop.click(dialog, kCredentialsButton.x(), kCredentialsButton.y()),
                     QStringLiteral("Manage Stored Credentials"));
                const QString manage = desktop.waitForWindow(QStringLiteral("Dialog"), kWindowMs);
                STEP(!manage.isEmpty(), QStringLiteral("stored credentials listed"));
                STEP(desktop.click(manage, kCredentialsCancel.x(), kCredentialsCancel.y()) &&
                         desktop.waitForNoWindow(QStringLiteral("Dialog"), kWindowMs),
                     QStringLiteral("stored credentials cancelled"));
            }
            STEP(desktop.type(QStringLiteral("or")) && desktop.key(QStringLiteral("Return")),
                 QStringLiteral("the rest of the password, Return"));
        }
        service.release("slow");
        const QString window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("signed in"));
        QCOMPARE(lastSignIn(), (QStringList{"Slowpoke", "moor"}));
        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // The second sign-in of a run, as a new user meets it: every window the launcher brings back stands on
    // the screen, active, with the keys where they belong, whatever state it was left in.
    void secondSignIn_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("minimised while the sign-in is answered, then Exit") << "minimised";
        QTest::newRow("a sign-in that closes the stored credentials, Exit, a new name at once") << "manage";
        QTest::newRow("Exit, sign in again, Space") << "space";
        QTest::newRow("refused while minimised") << "refused";
    }

    void secondSignIn()
    {
        QFETCH(QString, road);
        const auto releaseAll = qScopeGuard([this] {
            service.release("slow");
            service.release("again");
        });
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        QString dialog = startWithSlowSignIn(install, QStringLiteral("Slowpoke"));
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog in the sign-in look"));
        IsolatedProcess& launcher = *install.process;
        const qint64 pid = launcher.processId();
        const QString password =
            road == QLatin1String("refused") ? QStringLiteral("nope") : QStringLiteral("moor");

        STEP(desktop.type(QStringLiteral("Slowpoke")) && desktop.key(QStringLiteral("Tab")) &&
                 desktop.type(password) && desktop.click(dialog, kRememberMe.x(), kRememberMe.y()) &&
                 desktop.click(dialog, kSignInButton.x(), kSignInButton.y()),
             QStringLiteral("a slow sign-in, remembered"));
        STEP(Desktop::waitFor([&] { return lastSignIn().value(0) == QLatin1String("Slowpoke"); }, kWindowMs),
             QStringLiteral("slow sign-in sent"));
        if (road == QLatin1String("minimised") || road == QLatin1String("refused"))
            STEP(minimise(dialog, pid), QStringLiteral("dialog minimised"));
        service.release("slow");

        if (road == QLatin1String("refused")) {
            // The box brings the dialog back with it; after Ok the right password typed at once signs in.
            const QString box = desktop.waitForWindow(QStringLiteral("Login failed"), kWindowMs);
            STEP(!box.isEmpty(), QStringLiteral("Login failed box"));
            STEP(waitForActive(box), QStringLiteral("box active"));
            STEP(!desktop.windows(kLoginTitle).isEmpty(), QStringLiteral("dialog back with the box"));
            STEP(desktop.key(QStringLiteral("Return")) &&
                     desktop.waitForNoWindow(QStringLiteral("Login failed"), kWindowMs),
                 QStringLiteral("box closed with Return"));
            STEP(waitForActive(dialog), QStringLiteral("dialog active after the box"));
            STEP(desktop.type(QStringLiteral("moor")) && desktop.key(QStringLiteral("Return")),
                 QStringLiteral("the right password typed at once"));
        }
        QString window = desktop.waitForWindow(kMainTitle, kWindowMs);
        STEP(!window.isEmpty(), QStringLiteral("signed in"));
        QCOMPARE(lastSignIn(), (QStringList{"Slowpoke", "moor"}));
        STEP(waitForActive(window), QStringLiteral("main window active"));
        if (road == QLatin1String("space")) {
            STEP(waitForServers(install, 4), QStringLiteral("four servers listed"));
            // Keys on the main button: Space patches and plays the highlighted server; once its game is up
            // and the launch has ended (an update check of the server follows it), the button takes keys
            // again.
            const int checks = launcher.log().count("checking patcher at index:");
            STEP(desktop.key(QStringLiteral("space")) &&
                     Desktop::waitFor([&] { return logHas(install, "Starting token request process.."); },
                                      kWindowMs),
                 QStringLiteral("Space presses the main button"));
            STEP(!desktop.waitForWindow(QStringLiteral("Brindlemoor demo game"), kRoadMs).isEmpty(),
                 QStringLiteral("game started"));
            STEP(Desktop::waitFor([&] { return launcher.log().count("checking patcher at index:") > checks; },
                                  kRoadMs),
                 QStringLiteral("launch ended"));
            dialog = exitToLogin(window, pid);
            STEP(!dialog.isEmpty() && waitForActive(dialog), QStringLiteral("login dialog back, active"));
            STEP(typeSignIn(QStringLiteral("Slowpoke"), QString()), QStringLiteral("signed in again"));
            window = desktop.waitForWindow(kMainTitle, kWindowMs);
            STEP(!window.isEmpty() && waitForActive(window), QStringLiteral("main window active again"));
            const int presses = launcher.log().count("Starting token request process..");
            STEP(desktop.key(QStringLiteral("space")) &&
                     Desktop::waitFor(
                         [&] { return launcher.log().count("Starting token request process..") > presses; },
                         kWindowMs),
                 QStringLiteral("Space presses the main button again"));
            QTest::qWait(500);
            STEP(desktop.windows(kLoginTitle).isEmpty() && !desktop.windows(kMainTitle).isEmpty(),
                 QStringLiteral("still signed in"));
        } else {
            if (road == QLatin1String("manage")) {
                // Signed in again as the stored name, slowly, "Manage Stored Credentials" open meanwhile.
                service.route("POST", "/api/Launcher/Login",
                              signInHeldFor([](const QString&) { return true; }, "again"));
                dialog = exitToLogin(window, pid);
                STEP(!dialog.isEmpty(), QStringLiteral("login dialog back"));
                STEP(typeSignIn(QStringLiteral("Slowpoke"), QString()),
                     QStringLiteral("the stored name, Return"));
                STEP(Desktop::waitFor([&] { return service.requests("/api/Launcher/Login").size() == 2; },
                                      kWindowMs),
                     QStringLiteral("second sign-in sent"));
                STEP(desktop.click(dialog, kCredentialsButton.x(), kCredentialsButton.y()) &&
                         !desktop.waitForWindow(QStringLiteral("Dialog"), kWindowMs).isEmpty(),
                     QStringLiteral("Manage Stored Credentials opened during the sign-in"));
                service.release("again");
                window = desktop.waitForWindow(kMainTitle, kWindowMs);
                STEP(!window.isEmpty() && desktop.waitForNoWindow(QStringLiteral("Dialog"), kWindowMs),
                     QStringLiteral("signed in again, stored credentials closed"));
                STEP(waitForActive(window), QStringLiteral("main window active again"));
            }
            // After Exit the login dialog stands on the screen, active, and a new name typed at once signs
            // in.
            dialog = exitToLogin(window, pid);
            STEP(!dialog.isEmpty(), QStringLiteral("login dialog back on the screen"));
            STEP(waitForActive(dialog), QStringLiteral("login dialog active"));
            STEP(typeSignIn(QStringLiteral("Newbie"), QStringLiteral("moor")),
                 QStringLiteral("a new name typed at once"));
            window = desktop.waitForWindow(kMainTitle, kWindowMs);
            STEP(!window.isEmpty(), QStringLiteral("signed in with the new name"));
            QCOMPARE(lastSignIn(), (QStringList{"Newbie", "moor"}));
        }
        endGames(install, QStringLiteral("plumtart"));
        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // A person who goes on typing in another program while the check or a sign-in answers late keeps every
    // key there: the launcher's window comes up without them and asks for attention; once the person comes
    // to it, the keys are where they belong.
    void keysStayInAnotherProgram_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("the check ends") << "check";
        QTest::newRow("a sign-in is answered") << "signIn";
    }

    void keysStayInAnotherProgram()
    {
        QFETCH(QString, road);
        const bool check = road == QLatin1String("check");
        const auto releaseAll = qScopeGuard([this] {
            service.release("check");
            service.release("slow");
        });
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        QString dialog;
        if (check) {
            dialog = startWithHeldCheck(install);
            STEP(!dialog.isEmpty(), QStringLiteral("login dialog checking"));
        } else {
            dialog = startWithSlowSignIn(install, QStringLiteral("Slowpoke"));
            STEP(!dialog.isEmpty(), QStringLiteral("login dialog in the sign-in look"));
            STEP(typeSignIn(QStringLiteral("Slowpoke"), QStringLiteral("moor")) &&
                     Desktop::waitFor([&] { return lastSignIn().value(0) == QLatin1String("Slowpoke"); },
                                      kWindowMs),
                 QStringLiteral("slow sign-in sent"));
        }
        const qint64 pid = launcher.processId();
        Terminal terminal;
        STEP(terminal.dir.isValid() && openTerminal(terminal), QStringLiteral("terminal active"));
        STEP(typeInTerminal(terminal, QStringLiteral("echo"), "echo\n"),
             QStringLiteral("typing in the terminal"));

        QString window;
        if (check) {
            service.release("check");
            STEP(waitForSignInLook(pid), QStringLiteral("sign-in look after the check"));
            window = dialog;
        } else {
            // The main button presses with Space once the servers are listed.
            STEP(waitForServers(install, 4), QStringLiteral("four servers listed"));
            service.release("slow");
            window = desktop.waitForWindow(kMainTitle, kWindowMs);
            STEP(!window.isEmpty(), QStringLiteral("signed in"));
        }
        // Typed on at once, a Space among the keys, once the window is back: none reaches the launcher.
        STEP(
            Desktop::waitFor([&] { return demandsAttention(window) || activeWindow() == window; }, kWindowMs),
            QStringLiteral("the launcher's window back"));
        STEP(typeInTerminal(terminal, QStringLiteral(" hi there"), "echo\n hi there\n"),
             QStringLiteral("every key in the terminal"));
        STEP(activeWindow() == terminal.window, QStringLiteral("the terminal keeps the keys"));
        STEP(desktop.windows(QStringLiteral(".*")).contains(window) && demandsAttention(window),
             QStringLiteral("the launcher's window on screen asks for attention"));
        QVERIFY(!logHas(install, "Starting token request process.."));

        // The person comes to the launcher: the keys are where the window puts them.
        STEP(desktop.activate(window) && waitForActive(window), QStringLiteral("the person comes back"));
        if (check) {
            window = signInAtOnce();
            STEP(!window.isEmpty(), QStringLiteral("signed in with what was typed at once"));
        } else {
            STEP(desktop.key(QStringLiteral("space")) &&
                     Desktop::waitFor([&] { return logHas(install, "Starting token request process.."); },
                                      kWindowMs),
                 QStringLiteral("Space presses the main button"));
            STEP(!desktop.waitForWindow(QStringLiteral("Brindlemoor demo game"), kRoadMs).isEmpty(),
                 QStringLiteral("game started"));
            endGames(install, QStringLiteral("plumtart"));
        }
        STEP(closeWindow(window), QStringLiteral("close the launcher"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // Started from a terminal that has the keys, the launcher's first window takes them as any new window
    // does: the person has just started it (under --no-update no update box comes first, as after a
    // self-update).
    void startedWhileATerminalHasTheKeys()
    {
        Terminal terminal;
        STEP(terminal.dir.isValid() && openTerminal(terminal), QStringLiteral("terminal active"));
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        launcher.start({QStringLiteral("--no-update")});
        const QString dialog = waitForLoginDialog(launcher.processId());
        STEP(!dialog.isEmpty() && waitForSignInLook(launcher.processId()),
             QStringLiteral("login dialog in the sign-in look"));
        STEP(waitForActive(dialog), QStringLiteral("login dialog active"));
        const QString window = signInAtOnce();
        STEP(!window.isEmpty(), QStringLiteral("signed in with what was typed at once"));
        QCOMPARE(Fixtures::readFile(terminal.file()), QByteArray());
        STEP(closeWindow(window), QStringLiteral("close the launcher"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // A session's window manager that comes up once the check has ended finds the form with nobody else
    // having the keys: the dialog takes them, and a name typed then goes to Username. A display of its own,
    // as a session's: a window manager that ran before leaves its names on the root window.
    void lateWindowManagerGivesKeys()
    {
        const Desktop::WindowManager original = desktop.windowManager();
        desktop.stop();
        const auto restore = qScopeGuard([&] {
            service.release("check");
            desktop.stop();
            QVERIFY2(desktop.start(original), qPrintable(desktop.error()));
        });
        QVERIFY2(desktop.start(Desktop::WindowManager::None), qPrintable(desktop.error()));
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        const QString dialog = startWithHeldCheck(install);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog checking, no window manager"));
        const qint64 pid = launcher.processId();
        service.release("check");
        STEP(waitForSignInLook(pid), QStringLiteral("sign-in look"));
        STEP(desktop.startWindowManager(Desktop::WindowManager::Openbox, dialog),
             QStringLiteral("openbox comes up"));
        STEP(waitForActive(dialog), QStringLiteral("login dialog active"));
        const QString window = signInAtOnce();
        STEP(!window.isEmpty(), QStringLiteral("signed in with what was typed at once"));
        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // The service offers 2.4.3: a bundle signed by the build's key replaces the running one, one signed by
    // another key is refused.
    void selfUpdate_data()
    {
        QTest::addColumn<bool>("sameKey");
        QTest::newRow("signed by the build's key") << true;
        QTest::newRow("signed by another key") << false;
    }

    void selfUpdate()
    {
        QFETCH(bool, sameKey);
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        QString key = QStringLiteral(BRINDLEMOOR_SIGNING_KEY_PATH);
        if (!sameKey) {
            key = install.dir.path() + QStringLiteral("/other.pem");
            QCOMPARE(runTool(QStringLiteral(BRINDLEMOOR_CODESIGN_PATH), {QStringLiteral("genkey"), key}), 0);
        }
        const QByteArray zip = updateBundle(install.dir.path(), key, "2.4.3");
        QVERIFY(!zip.isEmpty());
        offerLauncher(QStringLiteral("2.4.3"), zip);
        const QStringList before = filesBelow(install.bundle());
        const QByteArray executableHash = sha256(install.executable());

        IsolatedProcess& launcher = *install.process;
        launcher.start();
        const qint64 pid = launcher.processId();
        STEP(!waitForLoginDialog(pid).isEmpty(), QStringLiteral("login dialog shown"));
        STEP(Desktop::waitFor([&] { return logHas(install, "Downloading launcher version \"2.4.3\""); },
                              kRoadMs),
             QStringLiteral("new launcher downloading"));
        const QString marker = install.bundle() + QStringLiteral("/Contents/Resources/marker.txt");
        if (!sameKey) {
            STEP(Desktop::waitFor([&] { return logHas(install, "update bundle failed codesign --verify"); },
                                  kRoadMs),
                 QStringLiteral("bundle refused"));
            STEP(waitForSignInLook(pid), QStringLiteral("sign-in look on the running version"));
            QCOMPARE(filesBelow(install.bundle()), before);
            QCOMPARE(sha256(install.executable()), executableHash);
            QVERIFY(!QFile::exists(marker));
            // The update lock's file stays beside the bundle.
            QCOMPARE(QDir(install.applications())
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                     (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
            STEP(closeWindow(waitForLoginDialog(pid)), QStringLiteral("close the login dialog"));
            STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
            QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
            return;
        }
        STEP(waitForExit(launcher, kRoadMs), QStringLiteral("old launcher quit"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
        QString dialog;
        qint64 newPid = -1;
        STEP(Desktop::waitFor(
                 [&] {
                     const QStringList found = desktop.windows(kLoginTitle);
                     dialog = found.isEmpty() ? QString() : found.last();
                     newPid = dialog.isEmpty() ? -1 : desktop.pid(dialog);
                     return newPid > 0 && newPid != pid;
                 },
                 kRoadMs),
             QStringLiteral("new launcher shown"));
        const auto endNew = qScopeGuard([newPid] {
            if (processAlive(newPid))
                ::kill(pid_t(newPid), SIGKILL);
        });
        QCOMPARE(commandLine(newPid).mid(1), QStringList{QStringLiteral("--no-update")});
        // Started as the old launcher was, without what that one set for itself.
        QCOMPARE(environmentOf(newPid), entriesOf(launcher.environment()));
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(newPid)).symLinkTarget(), install.executable());
        QCOMPARE(Fixtures::readFile(marker), QByteArray("2.4.3"));
        STEP(waitForSignInLook(newPid), QStringLiteral("new launcher in the sign-in look"));
        STEP(Desktop::waitFor(
                 [&] {
                     return !QFile::exists(install.applications() + QStringLiteral("/Brindlemoor.old.app"));
                 },
                 kWindowMs),
             QStringLiteral("old bundle removed"));
        QVERIFY(!QFile::exists(install.applications() + QStringLiteral("/.bml-update")));
        STEP(closeWindow(dialog), QStringLiteral("close the new launcher"));
        STEP(Desktop::waitFor([&] { return !processAlive(newPid); }, kWindowMs),
             QStringLiteral("new launcher ended"));
    }

    // Quitting while a file downloads ends the process at once and leaves no unfinished file; the next start
    // finishes the patch.
    void quitDuringDownload()
    {
        const QString key = QStringLiteral("plumtart");
        const DemoContent::GameFile stalled = DemoContent::gameFiles(key, content).at(2); // data/world.dat
        Route stall;
        stall.body = stalled.content;
        stall.stall = true;
        service.route("GET", stalled.urlPath, stall);

        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        IsolatedProcess& launcher = *install.process;
        QString window = startAndSignIn(install, {QStringLiteral("--no-update")}, QStringLiteral("carol"));
        STEP(!window.isEmpty(), QStringLiteral("signed in"));
        STEP(waitForServers(install, 4), QStringLiteral("four servers listed"));
        STEP(selectServer(install, window, 0, QStringLiteral("plumtart")),
             QStringLiteral("first server selected"));
        STEP(desktop.click(window, kMainButton.x(), kMainButton.y()),
             QStringLiteral("press the main button"));
        STEP(Desktop::waitFor([&] { return !service.requests(stalled.urlPath).isEmpty(); }, kRoadMs),
             QStringLiteral("download under way"));
        QTest::qWait(500);
        checkpoint(QStringLiteral("while downloading"));

        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(endsWithoutWaiting(launcher), QStringLiteral("launcher ended without waiting"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
        const QStringList left = filesBelow(install.root() + key);
        for (const QString& file : left)
            QVERIFY2(expectedFiles(key).contains(file),
                     qPrintable(QStringLiteral("unfinished file ") + file));
        QVERIFY(!left.contains(stalled.target));
        QVERIFY(gameStarts(install, key).isEmpty());

        Route whole;
        whole.body = stalled.content;
        service.route("GET", stalled.urlPath, whole);
        window = startAndSignIn(install, {QStringLiteral("--no-update")}, QStringLiteral("carol"));
        STEP(!window.isEmpty(), QStringLiteral("signed in again"));
        STEP(waitForServers(install, 4), QStringLiteral("four servers listed again"));
        STEP(!playServer(install, window, 0, key).isEmpty(),
             QStringLiteral("patch finished and game started"));
        endGames(install, key);
        QCOMPARE(manifestMismatches(install, key), QStringList());
        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // A game is started in the environment the launcher was started with, plus BMA_GRAPHICS_BACKEND: what
    // the launcher set for its own threads stays out, and what the user set, even empty, comes through.
    void gameEnvironment_data()
    {
        QTest::addColumn<bool>("userSets");
        QTest::addColumn<QString>("value"); // of QT_NO_THREADED_GLIB before the start
        QTest::newRow("not set before the start") << false << QString();
        QTest::newRow("set empty before the start") << true << QString();
        QTest::newRow("set before the start") << true << QStringLiteral("0");
    }

    void gameEnvironment()
    {
        QFETCH(bool, userSets);
        QFETCH(QString, value);
        const QString key = QStringLiteral("plumtart");
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        QDir().mkpath(install.root());
        QVERIFY(Fixtures::writeFile(install.root() + QStringLiteral("settings.json"),
                                    R"({'servers': {'plumtart': {'graphicsBackend': 'vulkan'}}})"_json));
        QProcessEnvironment& env = install.process->environment();
        env.remove(QStringLiteral("QT_NO_THREADED_GLIB"));
        if (userSets)
            env.insert(QStringLiteral("QT_NO_THREADED_GLIB"), value);
        env.insert(QStringLiteral("BRINDLEMOOR_E2E_EMPTY"), QString());
        env.insert(QStringLiteral("BMA_GRAPHICS_BACKEND"), QStringLiteral("set before the start"));
        QProcessEnvironment expected = env;
        expected.insert(QStringLiteral("BMA_GRAPHICS_BACKEND"), QStringLiteral("vulkan"));

        IsolatedProcess& launcher = *install.process;
        const QString window =
            startAndSignIn(install, {QStringLiteral("--no-update")}, QStringLiteral("dora"));
        STEP(!window.isEmpty(), QStringLiteral("signed in"));
        STEP(waitForServers(install, 4), QStringLiteral("four servers listed"));
        const QJsonObject start = playServer(install, window, 0, key);
        QVERIFY(!start.isEmpty());
        const qint64 game = start.value(QStringLiteral("pid")).toVariant().toLongLong();
        const QStringList seen = environmentOf(game);
        endGames(install, key);
        QCOMPARE(seen, entriesOf(expected));

        STEP(closeWindow(window), QStringLiteral("close the main window"));
        STEP(waitForExit(launcher, kWindowMs), QStringLiteral("launcher ended"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
    }

    // Closing the launcher while it updates itself ends it at once and for good: no new launcher comes up,
    // the bundle stays as it was, and nothing of the update is left beside it.
    void closeDuringUpdate_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::newRow("bundle downloading") << QStringLiteral("download");
        QTest::newRow("bundle being verified") << QStringLiteral("verify");
    }

    void closeDuringUpdate()
    {
        QFETCH(QString, moment);
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        const QByteArray zip =
            updateBundle(install.dir.path(), QStringLiteral(BRINDLEMOOR_SIGNING_KEY_PATH), "2.4.3");
        QVERIFY(!zip.isEmpty());
        offerLauncher(QStringLiteral("2.4.3"), zip);
        const QString staging = install.applications() + QStringLiteral("/.bml-update");
        const QString verifying = install.dir.path() + QStringLiteral("/verifying");
        if (moment == QLatin1String("download")) {
            Route stalled;
            stalled.body = zip;
            stalled.stall = true;
            service.route("GET", "/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip", stalled);
        } else {
            // The bundle's signing tool takes ten minutes over the new bundle, longer than the test waits
            // for the launcher to end, in short sleeps, so that nothing of it outlives the tool.
            const QString tool = install.bundle() + QStringLiteral("/Contents/MacOS/codesign");
            QVERIFY(QFile::rename(tool, tool + QStringLiteral(".real")));
            QByteArray script = "#!/bin/sh\n"
                                "if [ \"$1\" = --verify ]; then\n"
                                "  : > '@MARK@'\n"
                                "  i=0; while [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\n"
                                "fi\n"
                                "exec '@TOOL@.real' \"$@\"\n";
            script.replace("@MARK@", verifying.toUtf8()).replace("@TOOL@", tool.toUtf8());
            QVERIFY(Fixtures::writeFile(tool, script));
            QVERIFY(QFile::setPermissions(tool, QFile::permissions(tool + QStringLiteral(".real"))));
        }
        const QStringList before = filesBelow(install.bundle());

        IsolatedProcess& launcher = *install.process;
        launcher.start();
        const qint64 pid = launcher.processId();
        const QString dialog = waitForLoginDialog(pid);
        STEP(!dialog.isEmpty(), QStringLiteral("login dialog shown"));
        STEP(Desktop::waitFor([&] { return logHas(install, "Downloading launcher version \"2.4.3\""); },
                              kRoadMs),
             QStringLiteral("new launcher downloading"));
        if (moment == QLatin1String("download"))
            STEP(Desktop::waitFor(
                     [&] { return QFileInfo(staging + QStringLiteral("/update.zip")).size() > 0; }, kRoadMs),
                 QStringLiteral("part of the bundle written"));
        else
            STEP(Desktop::waitFor([&] { return QFile::exists(verifying); }, kRoadMs),
                 QStringLiteral("new bundle being verified"));
        checkpoint(QStringLiteral("while updating"));

        STEP(closeWindow(dialog), QStringLiteral("close the login dialog"));
        STEP(endsWithoutWaiting(launcher), QStringLiteral("launcher ended without waiting"));
        QVERIFY2(launcher.exitCode() == 0, launcher.standardError().right(3000).constData());
        // The relaunch that this prevents came about 1.3 s after the close.
        QTest::qWait(3000);
        STEP(launchersIn(install.applications()).isEmpty() && desktop.windows(kLoginTitle).isEmpty(),
             QStringLiteral("no launcher came up again"));
        QCOMPARE(filesBelow(install.bundle()), before);
        QCOMPARE(QDir(install.applications())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
    }

    // A second launcher of the same bundle, started while the first one downloads its update, leaves that
    // update alone, both at its start and in its own launcher check; the first one's update then goes
    // through.
    void secondLauncherDuringUpdate()
    {
        Installation install(QStringLiteral(BRINDLEMOOR_BUNDLE_DIR));
        prepare(install);
        const QByteArray zip =
            updateBundle(install.dir.path(), QStringLiteral(BRINDLEMOOR_SIGNING_KEY_PATH), "2.4.3");
        QVERIFY(!zip.isEmpty());
        offerLauncher(QStringLiteral("2.4.3"), zip);
        Route slow;
        slow.body = zip;
        slow.delayMs = 8000; // time for the second launcher to come up in between
        service.route("GET", "/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip", slow);
        service.clearRequests();
        const QString staging = install.applications() + QStringLiteral("/.bml-update");

        IsolatedProcess& first = *install.process;
        first.start();
        const qint64 firstPid = first.processId();
        STEP(!waitForLoginDialog(firstPid).isEmpty(), QStringLiteral("first launcher shown"));
        STEP(Desktop::waitFor([&] { return logHas(install, "Downloading launcher version \"2.4.3\""); },
                              kRoadMs),
             QStringLiteral("first launcher downloading"));
        // The log line comes just before the staging folder is made.
        STEP(Desktop::waitFor([&] { return QFileInfo::exists(staging + QStringLiteral("/update.zip")); },
                              kWindowMs),
             QStringLiteral("staging folder made"));

        IsolatedProcess second(install.executable());
        QProcessEnvironment& env = second.environment();
        env = desktop.environmentFor(env);
        for (const char* host : {"BRINDLEMOOR_API_HOST", "BRINDLEMOOR_CONTENT_HOST", "BRINDLEMOOR_RAW_HOST"})
            env.insert(QLatin1String(host), service.hostPort());
        env.insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), HttpsService::caCertificatePath());
        second.start();
        const qint64 secondPid = second.processId();
        STEP(!waitForLoginDialog(secondPid).isEmpty() && waitForSignInLook(secondPid),
             QStringLiteral("second launcher in the sign-in look"));
        STEP(second.log().contains("Launcher update was not applied; continuing on the current version."),
             QStringLiteral("second launcher left the update to the first"));
        STEP(QFileInfo::exists(staging + QStringLiteral("/update.zip")),
             QStringLiteral("first launcher's staging folder kept"));
        QCOMPARE(service.requests("/binaries/launcher/mac/2.4.3/Brindlemoor.app.zip").size(), 1);

        STEP(waitForExit(first, kRoadMs), QStringLiteral("first launcher updated and quit"));
        QVERIFY2(first.exitCode() == 0, first.standardError().right(3000).constData());
        qint64 newPid = -1;
        STEP(Desktop::waitFor(
                 [&] {
                     for (const QString& window : desktop.windows(kLoginTitle)) {
                         const qint64 owner = desktop.pid(window);
                         if (owner != firstPid && owner != secondPid)
                             newPid = owner;
                     }
                     return newPid > 0;
                 },
                 kRoadMs),
             QStringLiteral("new launcher shown"));
        const auto endNew = qScopeGuard([newPid] {
            if (processAlive(newPid))
                ::kill(pid_t(newPid), SIGKILL);
        });
        QCOMPARE(Fixtures::readFile(install.bundle() + QStringLiteral("/Contents/Resources/marker.txt")),
                 QByteArray("2.4.3"));
        STEP(waitForSignInLook(newPid), QStringLiteral("new launcher in the sign-in look"));
        STEP(closeWindow(waitForLoginDialog(newPid)), QStringLiteral("close the new launcher"));
        STEP(Desktop::waitFor([&] { return !processAlive(newPid); }, kWindowMs),
             QStringLiteral("new launcher ended"));
        STEP(closeWindow(waitForLoginDialog(secondPid)), QStringLiteral("close the second launcher"));
        STEP(waitForExit(second, kWindowMs), QStringLiteral("second launcher ended"));
        QVERIFY2(second.exitCode() == 0, second.standardError().right(3000).constData());
        QCOMPARE(QDir(install.applications())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{QStringLiteral(".bml-update.lock"), QStringLiteral("Brindlemoor.app")}));
    }
};

BRINDLEMOOR_TEST_MAIN(EndToEndTest)
#include "test_e2e.moc"
