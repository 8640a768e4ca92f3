// Start-up of the real launcher against a minimal Qt Widgets program that shows one 840 x 473 picture
// dialog, in the same run on an X display of its own: the time from the process start to the first paint of
// the dialog, and the resident memory at rest (the launcher with the four demo servers listed, behind its
// login dialog and then in its main window). Prints figures; never fails on speed.
// Usage: bench_startup [rounds]
//        bench_startup --paint <picture> <x> <y> <width> <program> [arguments...]   (the child, on the
//        display)
#include "democontent.h"
#include "desktop.h"
#include "httpsservice.h"
#include "testca.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

const int kRow = 100; // a row of the dialog that no widget and no other window covers
const int kTimeoutMs = 30000;
const QString kLauncher = QStringLiteral(BRINDLEMOOR_BUNDLE_DIR "/Contents/MacOS/brindlemoor-launcher");
const QString kMinimal = QStringLiteral(BRINDLEMOOR_MINIMAL_PATH);
const QString kImages = QStringLiteral(BRINDLEMOOR_SOURCE_DIR "/resources/images/");

bool rowMatches(const QImage& shown, const QImage& expected)
{
    if (shown.width() != expected.width())
        return false;
    int close = 0;
    for (int x = 0; x < shown.width(); ++x) {
        const QRgb a = shown.pixel(x, 0), b = expected.pixel(x, 0);
        close += qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b)) < 12;
    }
    return close >= shown.width() * 9 / 10;
}

// The child: starts the program detached and watches one row of the dialog's place until the picture is
// there. Prints "<pid> <milliseconds>".
int paint(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QImage expected =
        QImage(args.at(2)).copy(0, kRow, args.at(5).toInt(), 1).convertToFormat(QImage::Format_RGB32);
    const int x = args.at(3).toInt(), y = args.at(4).toInt() + kRow, width = args.at(5).toInt();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (expected.isNull() || !screen)
        return 2;
    QElapsedTimer timer;
    timer.start();
    QProcess program;
    program.setProgram(args.at(6));
    program.setArguments(args.mid(7));
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!program.startDetached(&pid))
        return 1;
    while (timer.elapsed() < kTimeoutMs) {
        const QImage shown =
            screen->grabWindow(0, x, y, width, 1).toImage().convertToFormat(QImage::Format_RGB32);
        if (rowMatches(shown, expected)) {
            std::printf("%lld %.1f\n", pid, double(timer.nsecsElapsed()) / 1e6);
            return 0;
        }
        QThread::usleep(500);
    }
    std::printf("%lld -1\n", pid);
    return 1;
}

double rssMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

void end(qint64 pid)
{
    if (pid <= 0)
        return;
    ::kill(pid_t(pid), SIGKILL);
    // Detached, so reaped by someone else: gone once its /proc entry is.
    Desktop::waitFor([pid] { return !QFile::exists(QStringLiteral("/proc/%1").arg(pid)); }, 5000);
}

struct Program
{
    QString name;
    QString picture;
    QStringList arguments; // after the program
    bool launcher = false;
    QList<double> paintMs;
    QList<double> restMiB;
    QList<double> mainMiB;
};

double median(QList<double> values)
{
    values.removeAll(-1);
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.size() % 2 ? values.at(values.size() / 2)
                             : (values.at(values.size() / 2 - 1) + values.at(values.size() / 2)) / 2;
}

double minimum(QList<double> values)
{
    values.removeAll(-1);
    return values.isEmpty() ? -1 : *std::min_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 7 && qstrcmp(argv[1], "--paint") == 0)
        return paint(argc, argv);

    // The demo content draws its icons, which takes a GUI application; this one needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 7;
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/brindlemoor-bench-XXXXXX"));
    TestCa::setPemFolder(work.path());
    // With a window manager, as a person has; each dialog comes up at the same place every time.
    Desktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(desktop.error()));
        return 1;
    }
    HttpsService service;
    DemoContent::Options content;
    content.gameProgram = QStringLiteral(BRINDLEMOOR_DEMOGAME_PATH);
    if (!service.start() || !DemoContent::addRoutes(service, content)) {
        std::fprintf(stderr, "the demo service did not start\n");
        return 1;
    }

    QList<Program> programs = {
        {QStringLiteral("minimal picture dialog"),
         kImages + QStringLiteral("sign_in.png"),
         {},
         false,
         {},
         {},
         {}},
        {QStringLiteral("launcher (with its check)"),
         kImages + QStringLiteral("init.png"),
         {},
         true,
         {},
         {},
         {}},
        {QStringLiteral("launcher --no-update"),
         kImages + QStringLiteral("sign_in.png"),
         {QStringLiteral("--no-update")},
         true,
         {},
         {},
         {}},
    };

    for (int r = 0; r <= rounds; ++r) { // round 0 warms the caches and finds the dialogs' place
        for (Program& program : programs) {
            QTemporaryDir home(work.path() + QStringLiteral("/home-XXXXXX"));
            QProcessEnvironment env = desktop.environmentFor(QProcessEnvironment::systemEnvironment());
            for (const char* sub : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
                env.insert(QLatin1String(sub), home.path() + QLatin1Char('/') + QLatin1String(sub));
            env.insert(QStringLiteral("HOME"), home.path());
            for (const char* host :
                 {"BRINDLEMOOR_API_HOST", "BRINDLEMOOR_CONTENT_HOST", "BRINDLEMOOR_RAW_HOST"})
                env.insert(QLatin1String(host), service.hostPort());
            env.insert(QStringLiteral("BRINDLEMOOR_RAW_ACCOUNT"), QStringLiteral("brindlemoor"));
            env.insert(QStringLiteral("BRINDLEMOOR_CA_CERTS"), HttpsService::caCertificatePath());
            const QString log = home.path() + QStringLiteral("/XDG_DATA_HOME/Brindlemoor/launcher.log");
            const QString executable = program.launcher ? kLauncher : kMinimal;

            static QRect place;
            if (r == 0) {
                QProcess first;
                first.setProcessEnvironment(env);
                first.setStandardOutputFile(QProcess::nullDevice());
                first.setStandardErrorFile(QProcess::nullDevice());
                first.start(executable, program.arguments);
                const QString title = program.launcher ? QStringLiteral("Brindlemoor - Login")
                                                       : QStringLiteral("Minimal dialog");
                const QString window = desktop.waitForWindow(title, kTimeoutMs);
                place = desktop.geometry(window);
                first.kill();
                first.waitForFinished(5000);
                if (place.size() != QSize(840, 473)) {
                    std::fprintf(stderr, "%s: no 840 x 473 dialog\n", qPrintable(program.name));
                    return 1;
                }
                continue;
            }

            QProcess child;
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QStringList args{QStringLiteral("--paint"),      program.picture,
                             QString::number(place.x()),     QString::number(place.y()),
                             QString::number(place.width()), executable};
            child.start(QCoreApplication::applicationFilePath(), args + program.arguments);
            child.waitForFinished(kTimeoutMs + 5000);
            const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
            const qint64 pid = out.value(0).toLongLong();
            const double ms = out.value(1).toDouble();
            program.paintMs.append(ms > 0 ? ms : -1);

            // At rest: the launcher once its four servers are listed; then two seconds of quiet.
            if (program.launcher) {
                Desktop::waitFor(
                    [&] {
                        QFile file(log);
                        return file.open(QIODevice::ReadOnly) &&
                               file.readAll().count("updating widget..") >= 4;
                    },
                    kTimeoutMs);
            }
            QThread::msleep(2000);
            program.restMiB.append(rssMiB(pid));
            if (program.launcher && !program.arguments.isEmpty()) {
                // Sign in, so the main window shows the list, and rest again.
                const QString dialog = desktop.windowsOfPid(pid).value(0);
                desktop.click(dialog, 185, 235);
                desktop.type(QStringLiteral("bench"));
                desktop.click(dialog, 185, 303);
                desktop.type(QStringLiteral("moor"));
                desktop.click(dialog, 190, 370);
                const bool shown =
                    !desktop.waitForWindow(QStringLiteral("Brindlemoor \\| 2\\.4\\.2"), kTimeoutMs).isEmpty();
                QThread::msleep(2000);
                program.mainMiB.append(shown ? rssMiB(pid) : -1);
            }
            end(pid);
        }
        if (r > 0)
            std::printf("round %d done\n", r), std::fflush(stdout);
    }

    std::printf("\n%-28s %10s %10s %14s %16s\n", "program", "paint med", "paint min", "RSS at rest",
                "RSS main window");
    for (const Program& program : programs) {
        std::printf("%-28s %7.1f ms %7.1f ms %10.1f MiB", qPrintable(program.name), median(program.paintMs),
                    minimum(program.paintMs), median(program.restMiB));
        if (!program.mainMiB.isEmpty())
            std::printf(" %12.1f MiB", median(program.mainMiB));
        std::printf("\n");
    }
    const double base = median(programs.at(0).paintMs), baseRss = median(programs.at(0).restMiB);
    for (int i = 1; i < programs.size(); ++i)
        std::printf("%-28s paint %.2f x, RSS at rest %.2f x the minimal program\n",
                    qPrintable(programs.at(i).name), median(programs.at(i).paintMs) / base,
                    median(programs.at(i).restMiB) / baseRss);
    std::printf("(%d rounds; medians; each paint measured from the process start to the dialog's picture on "
                "screen)\n",
                rounds);
    return 0;
}
