/*
 * Runs a private X server under Xvfb on a free display number, can put a window manager on it, and
 * drives or inspects its windows through short-lived runs of xdotool, xwininfo, xprop, xmessage
 * and a screenshot tool, each pointed at that display through DISPLAY. start() must run first:
 * startDisplay() fills m_display and m_xvfb, which every later tool call reads, then
 * startWindowManager() adds m_wm and, for xfwm4, a D-Bus session in m_bus. Readiness is never
 * assumed from a launch alone: waitFor() polls a condition until a tool confirms the display, the
 * desktops or a managed window. stop(), also run by the destructor, ends the window manager, then
 * the bus, then Xvfb.
 */
#include "desktop.h"

#include "testlimits.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>

namespace {

// One limit serves every tool run, launch wait and readiness poll here.
const int kToolTimeoutMs = TestLimits::kHungMs;

// Stops a child in two steps: terminate, then kill if it has not exited within the hang limit. A
// null or already stopped process is left alone, so callers may pass the get() of an empty
// pointer.
void ensureStopped(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(TestLimits::kHungMs)) {
        process->kill();
        process->waitForFinished(TestLimits::kHungMs);
    }
}

} // namespace

// The home is built from a name template under the system temporary path; start() refuses to go on
// if it could not be created.
Desktop::Desktop()
    : m_home(QDir::tempPath() + QStringLiteral("/brindlemoor-desktop-XXXXXX"))
{}

Desktop::~Desktop()
{
    stop();
}

// The path is fixed at build time by a macro.
QString Desktop::screenshotTool()
{
    return QStringLiteral(BRINDLEMOOR_SCREENSHOT_PATH);
}

// The variable must match a name() exactly, case included; unset, empty or unknown values fall
// back to Openbox, while "none" selects no window manager.
Desktop::WindowManager Desktop::fromEnvironment()
{
    const QString wanted = qEnvironmentVariable("BRINDLEMOOR_TEST_WINDOW_MANAGER");
    for (WindowManager candidate : {WindowManager::None, WindowManager::Openbox, WindowManager::Xfwm4,
                                    WindowManager::Metacity, WindowManager::Fluxbox, WindowManager::Icewm}) {
        if (wanted == name(candidate))
            return candidate;
    }
    return WindowManager::Openbox;
}

// These names are also the executables startWindowManager() runs and the values fromEnvironment()
// accepts; the final return covers values outside the enumeration.
QString Desktop::name(WindowManager windowManager)
{
    switch (windowManager) {
    case WindowManager::None:
        return QStringLiteral("none");
    case WindowManager::Openbox:
        return QStringLiteral("openbox");
    case WindowManager::Xfwm4:
        return QStringLiteral("xfwm4");
    case WindowManager::Metacity:
        return QStringLiteral("metacity");
    case WindowManager::Fluxbox:
        return QStringLiteral("fluxbox");
    case WindowManager::Icewm:
        return QStringLiteral("icewm");
    }
    return QString();
}

// The temporary home is checked first because the window manager's HOME and XDG folders point into
// it.
bool Desktop::start(WindowManager windowManager, const QSize& size)
{
    if (!m_home.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!startDisplay(size))
        return false;
    return windowManager == WindowManager::None || startWindowManager(windowManager);
}

bool Desktop::startDisplay(const QSize& size)
{
    // A free display number: Xvfb refuses one that is taken (its lock file), so the next is tried.
    const int first = 100 + int(QCoreApplication::applicationPid() % 400);
    // Up to 40 numbers from a start spread by process id: pid 12345 gives 12345 % 400 = 345, so
    // numbers 445 to 484 are tried.
    for (int n = first; n < first + 40; ++n) {
        // An existing lock file or socket means another server owns the number, so it is skipped
        // without starting anything.
        if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) ||
            QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            continue;
        auto xvfb = std::make_unique<QProcess>();
        // Xvfb's errors reach the test output; its standard output is discarded.
        xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb->setStandardOutputFile(QProcess::nullDevice());
        xvfb->start(QStringLiteral("Xvfb"),
                    {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"),
                     QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
                     // A black root that repaints what a closed window leaves. 96 dpi exactly (the toolkit
                     // measures it from the size in whole millimetres, so a size of 480-pixel multiples), so
                     // the windows are not scaled and stand at their own pixel geometry.
                     QStringLiteral("-br"), QStringLiteral("-dpi"), QStringLiteral("96")});
        // A failure to launch at all ends the whole search at once, without trying further
        // numbers.
        if (!xvfb->waitForStarted(kToolTimeoutMs)) {
            m_error = QStringLiteral("Xvfb does not start: ") + xvfb->errorString();
            return false;
        }
        // Both members are set before the poll, since xdotool() reads m_display and the lambda
        // reads m_xvfb.
        m_display = QStringLiteral(":%1").arg(n);
        m_xvfb = std::move(xvfb);
        // Ready once Xvfb still runs and xdotool can read the display geometry; the comma
        // expression runs the tool and then yields its ok.
        const bool up = waitFor(
            [this] {
                bool ok = false;
                return m_xvfb->state() == QProcess::Running &&
                       (xdotool({QStringLiteral("getdisplaygeometry")}, &ok), ok);
            },
            kToolTimeoutMs);
        if (up)
            return true;
        // A server that exited or never answered is stopped and forgotten, and the next number is
        // tried.
        ensureStopped(m_xvfb.get());
        m_xvfb.reset();
        m_display.clear();
    }
    m_error = QStringLiteral("no X display could be started (Xvfb, xdotool)");
    return false;
}

// With an empty managedWindow, management is proven with a probe window of its own; otherwise the
// named window must reach the Normal state.
bool Desktop::startWindowManager(WindowManager windowManager, const QString& managedWindow)
{
    if (windowManager == WindowManager::None)
        return true;
    // One window manager per display: a second start is refused until stop() resets m_wm.
    if (m_display.isEmpty() || m_wm) {
        m_error = QStringLiteral("no display without a window manager");
        return false;
    }
    // m_wm stays set even when this returns false, so a retry needs stop() first.
    m_wm = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // HOME and the XDG folders point into the temporary home, so the window manager's settings are
    // read and written there.
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.path() + QStringLiteral("/cache"));
    // No accessibility bus: nothing here reads it, and starting it only slows the window manager down.
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    m_wm->setProcessEnvironment(env);
    m_wm->setStandardOutputFile(QProcess::nullDevice());
    m_wm->setStandardErrorFile(QProcess::nullDevice());
    const QString wm = name(windowManager);
    switch (windowManager) {
    case WindowManager::Openbox:
        m_wm->start(wm, {QStringLiteral("--sm-disable")});
        break;
    case WindowManager::Xfwm4: {
        // Its settings come from xfconfd over D-Bus; without a session bus it does not manage windows.
        const QString bus = startSessionBus(env);
        if (bus.isEmpty())
            return false;
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        // The environment is set again because the copy applied earlier lacks the bus address.
        m_wm->setProcessEnvironment(env);
        m_wm->start(wm, {QStringLiteral("--compositor=off"), QStringLiteral("--sm-client-disable")});
        break;
    }
    case WindowManager::Metacity:
        m_wm->start(wm, {QStringLiteral("--sm-disable")});
        break;
    case WindowManager::Fluxbox:
        // Its settings are written into the display's own home at its first start.
        m_wm->start(wm, {QStringLiteral("-no-slit")});
        break;
    case WindowManager::Icewm:
        m_wm->start(wm, {});
        break;
    case WindowManager::None:
        break;
    }
    // A launch proves only that the process started, not that it manages the display.
    if (!m_wm->waitForStarted(kToolTimeoutMs)) {
        m_error = wm + QStringLiteral(" does not start: ") + m_wm->errorString();
        return false;
    }
    // Only a running window manager answers for the desktops.
    const auto answers = [this] {
        bool ok = false;
        xdotool({QStringLiteral("get_num_desktops")}, &ok);
        return ok || m_wm->state() != QProcess::Running;
    };
    const auto manages = [&] {
        return managedWindow.isEmpty()
                   ? managesWindows()
                   : waitFor([&] { return hasWindowState(managedWindow); }, kToolTimeoutMs);
    };
    // The checks run in order: desktops answered, the process still running, then windows managed.
    const bool up = waitFor(answers, kToolTimeoutMs) && m_wm->state() == QProcess::Running && manages();
    if (!up)
        m_error = wm + QStringLiteral(" did not take over the display");
    else
        m_windowManager = windowManager;
    return up;
}

bool Desktop::managesWindows() const
{
    // A window manager may answer for the desktops before it manages windows: one mapped meanwhile is taken
    // over half-way. A window of another program is managed once the window manager has put its state on it.
    QProcess probe;
    // environmentFor() points xmessage at this display as an X client.
    probe.setProcessEnvironment(environmentFor(QProcessEnvironment::systemEnvironment()));
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.setStandardErrorFile(QProcess::nullDevice());
    const QString title = QStringLiteral("brindlemoor-desktop-probe");
    probe.start(QStringLiteral("xmessage"), {QStringLiteral("-title"), title, title});
    // The probe counts as managed only once its window is found and carries a Normal window state.
    const bool managed = probe.waitForStarted(kToolTimeoutMs) &&
                         waitFor(
                             [&] {
                                 const QStringList found = windows(title);
                                 return !found.isEmpty() && hasWindowState(found.first());
                             },
                             kToolTimeoutMs);
    // The probe is stopped in every case, and its window must be gone before returning, so it
    // cannot turn up in later searches or screenshots.
    ensureStopped(&probe);
    return managed && waitForNoWindow(title, kToolTimeoutMs);
}

bool Desktop::hasWindowState(const QString& window) const
{
    QProcess xprop;
    xprop.setProcessEnvironment(environmentFor(QProcessEnvironment::systemEnvironment()));
    xprop.setStandardErrorFile(QProcess::nullDevice());
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")});
    // A failing xprop, or a window whose state is not Normal, gives false.
    return xprop.waitForFinished(kToolTimeoutMs) && xprop.exitCode() == 0 &&
           xprop.readAllStandardOutput().contains("window state: Normal");
}

QString Desktop::startSessionBus(const QProcessEnvironment& env)
{
    // Kept in m_bus so that stop() ends the daemon after the window manager.
    m_bus = std::make_unique<QProcess>();
    // xfconfd, which the bus starts, keeps its settings in the display's own home.
    m_bus->setProcessEnvironment(env);
    m_bus->setStandardErrorFile(QProcess::nullDevice());
    // --nofork keeps the daemon as this child so it can be stopped; --print-address=1 writes the
    // address, ended by a newline, to standard output.
    m_bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address=1")});
    QByteArray address;
    // Output may arrive in pieces, so it is gathered until a newline comes or the daemon exits.
    waitFor(
        [&] {
            address += m_bus->readAllStandardOutput();
            return address.contains('\n') || m_bus->state() == QProcess::NotRunning;
        },
        kToolTimeoutMs);
    // Without a newline no complete address was printed, whether the daemon exited or the wait ran
    // out.
    if (!address.contains('\n')) {
        m_error = QStringLiteral("no D-Bus session for the window manager: ") + m_bus->errorString();
        return QString();
    }
    // Only the first line, trimmed, is the address.
    return QString::fromUtf8(address.left(address.indexOf('\n')).trimmed());
}

void Desktop::stop()
{
    // The order matters: each process is stopped before the one it depends on. A second call finds
    // only empty pointers and changes nothing.
    ensureStopped(m_wm.get());
    m_wm.reset();
    // After the window manager, which uses it.
    ensureStopped(m_bus.get());
    m_bus.reset();
    ensureStopped(m_xvfb.get());
    m_xvfb.reset();
    m_display.clear();
    m_windowManager = WindowManager::None;
}

// For Qt programs and the screenshot tool: the xcb platform and no WAYLAND_DISPLAY make them
// connect to this X display instead of a Wayland session.
QProcessEnvironment Desktop::environmentFor(QProcessEnvironment env) const
{
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

// Each call launches a new xdotool. ok is true only for a clean exit with code zero; the output is
// trimmed of its trailing newline.
QByteArray Desktop::xdotool(const QStringList& arguments, bool* ok) const
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(env);
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start(QStringLiteral("xdotool"), arguments);
    const bool finished = tool.waitForStarted(kToolTimeoutMs) && tool.waitForFinished(kToolTimeoutMs);
    if (!finished)
        tool.kill(), tool.waitForFinished(TestLimits::kHungMs);
    if (ok)
        *ok = finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    return tool.readAllStandardOutput().trimmed();
}

QStringList Desktop::windows(const QString& titlePattern) const
{
    // The pattern is anchored at both ends, so it must match the whole title; xdotool treats it as
    // a regular expression.
    const QByteArray out =
        xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                 QLatin1Char('^') + titlePattern + QLatin1Char('$')});
    // Window ids come back as decimal strings, one per line; no match or a failed search gives an
    // empty list.
    return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList Desktop::windowsOfPid(qint64 pid) const
{
    const QByteArray out = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--pid"), QString::number(pid)});
    return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString Desktop::waitForWindow(const QString& titlePattern, int timeoutMs) const
{
    QString found;
    waitFor(
        [&] {
            const QStringList list = windows(titlePattern);
            // With several matches the last one listed is taken.
            found = list.isEmpty() ? QString() : list.last();
            return !found.isEmpty();
        },
        timeoutMs);
    return found;
}

bool Desktop::waitForNoWindow(const QString& titlePattern, int timeoutMs) const
{
    // True once no visible window matches, or false when the time runs out with one still there.
    return waitFor([&] { return windows(titlePattern).isEmpty(); }, timeoutMs);
}

QRect Desktop::geometry(const QString& window) const
{
    // xwininfo, since xdotool misplaces a window that the window manager has framed.
    QProcess tool;
    // A failed or non-zero xwininfo yields an empty rectangle, which moveMouse() treats as
    // unknown.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(env);
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    if (!tool.waitForFinished(kToolTimeoutMs) || tool.exitCode() != 0)
        return {};
    QMap<QString, int> values;
    for (const QByteArray& line : tool.readAllStandardOutput().split('\n')) {
        const int colon = line.lastIndexOf(':');
        // The split is at the last colon: "Absolute upper-left X:  12" gives key "Absolute
        // upper-left X" and value 12. Keys missing from the output read as 0.
        if (colon > 0)
            values.insert(QString::fromLatin1(line.left(colon).trimmed()),
                          line.mid(colon + 1).trimmed().toInt());
    }
    return QRect(values.value(QStringLiteral("Absolute upper-left X")),
                 values.value(QStringLiteral("Absolute upper-left Y")), values.value(QStringLiteral("Width")),
                 values.value(QStringLiteral("Height")));
}

// Returns the position, counted from the bottom, of the root child that holds the window, or -1. A
// framed window is found through its parents, up to 16 levels.
int Desktop::stackingIndex(const QString& window) const
{
    // xwininfo -children: "Root window id: 0x...", "Parent window id: 0x...", then the children, each a line
    // starting with its id, top to bottom (the reverse of the X server's order).
    const auto query = [this](const QString& id, QString* parent, QStringList* children) {
        QProcess tool;
        tool.setProcessEnvironment(environmentFor(QProcessEnvironment::systemEnvironment()));
        tool.setStandardErrorFile(QProcess::nullDevice());
        tool.start(QStringLiteral("xwininfo"),
                   id.isEmpty() ? QStringList{QStringLiteral("-children"), QStringLiteral("-root")}
                                : QStringList{QStringLiteral("-children"), QStringLiteral("-id"), id});
        if (!tool.waitForFinished(kToolTimeoutMs) || tool.exitCode() != 0)
            return false;
        static const QRegularExpression parentLine(QStringLiteral("Parent window id: (0x[0-9a-f]+)"));
        // A child line is an indented hexadecimal id followed by a space, a parenthesis or a
        // quote.
        static const QRegularExpression childLine(QStringLiteral("^\\s+(0x[0-9a-f]+)[ (\"]"));
        for (const QString& line :
             QString::fromLatin1(tool.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch p = parentLine.match(line);
            if (p.hasMatch() && parent)
                *parent = p.captured(1);
            const QRegularExpressionMatch c = childLine.match(line);
            if (c.hasMatch() && children)
                children->append(c.captured(1));
        }
        return true;
    };
    QStringList order;
    // The root's children are queried once; none, or a failed query, gives -1.
    if (!query(QString(), nullptr, &order) || order.isEmpty())
        return -1;
    // Reversed so that index 0 is the bottom of the stack.
    std::reverse(order.begin(), order.end());
    bool ok = false;
    // xdotool ids are decimal and xwininfo prints lowercase hexadecimal: "41943047" becomes
    // "0x2800007".
    QString at = QStringLiteral("0x%1").arg(window.toULongLong(&ok), 0, 16);
    if (!ok)
        return -1;
    // Up from the window to the root's child that holds it.
    for (int depth = 0; depth < 16; ++depth) {
        const int index = order.indexOf(at);
        if (index >= 0)
            return index;
        QString parent;
        // The climb ends at -1 when a query fails, no parent line is found or a window names
        // itself as parent.
        if (!query(at, &parent, nullptr) || parent.isEmpty() || parent == at)
            return -1;
        at = parent;
    }
    return -1;
}

QString Desktop::title(const QString& window) const
{
    return QString::fromUtf8(xdotool({QStringLiteral("getwindowname"), window}));
}

qint64 Desktop::pid(const QString& window) const
{
    bool ok = false;
    // Empty or non-numeric output, as from a window with no pid property, gives -1.
    const qint64 value = xdotool({QStringLiteral("getwindowpid"), window}).toLongLong(&ok);
    return ok ? value : -1;
}

bool Desktop::activate(const QString& window) const
{
    bool ok = false;
    // --sync waits until the window is actually active before returning.
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}, &ok);
    return ok;
}

bool Desktop::moveMouse(const QString& window, int x, int y) const
{
    // A synchronous move to where the pointer already is waits for a motion that never comes.
    const QRect frame = geometry(window);
    if (frame.isValid()) {
        QMap<QByteArray, int> at;
        for (const QByteArray& line :
             xdotool({QStringLiteral("getmouselocation"), QStringLiteral("--shell")}).split('\n')) {
            const int equals = line.indexOf('=');
            if (equals > 0)
                at.insert(line.left(equals), line.mid(equals + 1).toInt());
        }
        // Example: a frame at (100, 50) and offset (10, 20) target (110, 70); a pointer already at
        // (110, 70) returns true without moving.
        if (at.contains("X") && at.value("X") == frame.x() + x && at.value("Y") == frame.y() + y)
            return true;
    }
    bool ok = false;
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"), window,
             QString::number(x), QString::number(y)},
            &ok);
    return ok;
}

bool Desktop::click(const QString& window, int x, int y, int button) const
{
    // Activation comes first so that the click lands on a window that has the focus.
    if (!activate(window) || !moveMouse(window, x, y))
        return false;
    bool ok = false;
    xdotool({QStringLiteral("click"), QString::number(button)}, &ok);
    return ok;
}

bool Desktop::type(const QString& text) const
{
    bool ok = false;
    // A 20 ms delay between keystrokes.
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text}, &ok);
    return ok;
}

bool Desktop::key(const QString& keys) const
{
    bool ok = false;
    // keys is passed to xdotool's key command unchanged, so it may hold several key names or
    // combinations.
    xdotool({QStringLiteral("key"), keys}, &ok);
    return ok;
}

bool Desktop::screenshot(const QString& path, const QRect& area) const
{
    // The target folder is created first, since the tool writes only the file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QStringList args{path};
    // Without a valid area only the path is passed to the tool.
    if (area.isValid())
        args << QString::number(area.x()) << QString::number(area.y()) << QString::number(area.width())
             << QString::number(area.height());
    QProcess tool;
    tool.setProcessEnvironment(environmentFor(QProcessEnvironment::systemEnvironment()));
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(screenshotTool(), args);
    return tool.waitForFinished(kToolTimeoutMs) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

// The condition is checked before the clock, so it runs at least once even with a zero timeout; a
// later success that comes after the limit is not seen.
bool Desktop::waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (condition())
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        // Events are processed between checks so that objects in this process keep working while
        // it waits; each pause is at most 20 ms of events plus 50 ms of sleep.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(50);
    }
}
