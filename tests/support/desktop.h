#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// An X display of its own for tests that drive real windows from outside, as a person does: Xvfb, optionally
// with a window manager, xdotool for keys, clicks and window lookup, and screenshots. Everything it starts
// ends with it.
class Desktop
{
public:
    // Window managers differ in where they put activation when a window closes or comes back.
    enum class WindowManager
    {
        None,
        Openbox,
        Xfwm4, // the Xfce one; runs in a D-Bus session of its own for its settings
        Metacity,
        Fluxbox,
        Icewm,
    };
    // The one named by BRINDLEMOOR_TEST_WINDOW_MANAGER ("openbox", "xfwm4", "metacity", "fluxbox", "icewm",
    // "none"), else openbox.
    static WindowManager fromEnvironment();
    static QString name(WindowManager windowManager);

    Desktop();
    ~Desktop();

    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // False, with the reason in error(), when the display or the window manager does not come up.
    bool start(WindowManager windowManager = fromEnvironment(), const QSize& size = QSize(1440, 960));
    // On a display started without one: the window manager comes up now, as a session's may after the
    // programs it starts, and this returns once it manages windows: a window of its own making, or the
    // program's window given, which it then finds on the screen with nothing else mapped meanwhile.
    bool startWindowManager(WindowManager windowManager, const QString& managedWindow = QString());
    void stop();
    QString error() const { return m_error; }

    // ":N".
    QString display() const { return m_display; }
    WindowManager windowManager() const { return m_windowManager; }
    // env with DISPLAY set and the toolkit on the X display.
    QProcessEnvironment environmentFor(QProcessEnvironment env) const;

    // xdotool with the display's DISPLAY; its standard output, trimmed. ok tells whether it exited with 0.
    QByteArray xdotool(const QStringList& arguments, bool* ok = nullptr) const;

    // The visible windows whose title matches the regular expression exactly, newest last.
    QStringList windows(const QString& titlePattern) const;
    QStringList windowsOfPid(qint64 pid) const;
    QString waitForWindow(const QString& titlePattern, int timeoutMs) const;
    bool waitForNoWindow(const QString& titlePattern, int timeoutMs) const;
    // Position of the window's inside on the screen and its size; empty when it cannot be read.
    QRect geometry(const QString& window) const;
    QString title(const QString& window) const;
    // Where the window stands among the screen's windows, 0 at the bottom: the place of the window, or of the
    // frame a window manager put it in, in the stacking order of the root window's children. -1 when it
    // cannot be read.
    int stackingIndex(const QString& window) const;
    qint64 pid(const QString& window) const;

    // Input through the X test extension, the same path as a real keyboard and mouse.
    bool activate(const QString& window) const;
    bool click(const QString& window, int x, int y, int button = 1) const;
    bool moveMouse(const QString& window, int x, int y) const;
    bool type(const QString& text) const;
    bool key(const QString& keys) const;

    // The whole screen, or the rectangle, as a PNG.
    bool screenshot(const QString& path, const QRect& area = QRect()) const;

    // Polls condition every 50 ms until it holds or the time is up; the Qt event loop keeps running.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs);

    // The program that takes the screenshots.
    static QString screenshotTool();

private:
    bool startDisplay(const QSize& size);
    // True once the window manager manages a window mapped now.
    bool managesWindows() const;
    bool hasWindowState(const QString& window) const;
    // A D-Bus session bus of the display's own: its address, or empty.
    QString startSessionBus(const QProcessEnvironment& env);

    QTemporaryDir m_home;
    QString m_display;
    QString m_error;
    WindowManager m_windowManager = WindowManager::None;
    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_wm;
    std::unique_ptr<QProcess> m_bus;
};
