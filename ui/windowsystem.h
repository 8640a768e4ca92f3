#pragma once

#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <memory>

struct xcb_connection_t;

// What the X window system says about the keys: which program has them, and when a window manager takes
// over a display that had none. A connection of its own, so that it needs nothing of the toolkit's
// internals and its event masks on the root window touch no one else's.
class WindowSystem : public QObject
{
    Q_OBJECT

public:
    // Null where the launcher does not run on X (the offscreen platform of the tests).
    static WindowSystem* instance();
    ~WindowSystem() override;

    // A window of another program has the keys now: the window manager's active window where one says
    // it, else the input focus. None, the root window and the launcher's own windows are no other program.
    bool otherProgramHasKeys();
    // The keys to the launcher's window, on screen, now.
    void giveKeys(quint32 window);
    // The window is on screen in a window manager's frame.
    bool managedOnScreen(quint32 window) const;

signals:
    // A window manager took over a display that had none.
    void windowManagerArrived();

private:
    WindowSystem(xcb_connection_t* connection, quint32 root);
    void readEvents();
    quint32 atom(const char* name) const;
    bool windowManagerRuns() const;
    quint32 windowProperty(quint32 window, quint32 property, bool* present) const;
    quint32 parentOf(quint32 window) const;
    bool isOurs(quint32 window) const;
    QSet<quint32> ourWindows() const;

    xcb_connection_t* connection;
    quint32 root;
    quint32 activeAtom;
    quint32 checkAtom;
    quint32 pidAtom;
    bool managed;
    std::unique_ptr<QSocketNotifier> notifier;
};
