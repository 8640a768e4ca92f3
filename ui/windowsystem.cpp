/*
 * Keeps an X connection of its own to watch the root window and ask which window holds the
 * keyboard. instance() connects once, finds the root of the display's screen and builds the single
 * object. That object selects property changes on the root and reads events whenever the
 * connection's socket becomes readable. readEvents drains the queue and emits windowManagerArrived
 * when the root's supporting-check property changes from naming no live window manager to naming
 * one. otherProgramHasKeys handles waiting events first, then reads the active-window property or
 * the input focus and tests the answer against the launcher's own windows.
 */
#include "windowsystem.h"

#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

// Replies from xcb are allocated for the caller to free; this pointer frees them on every way out
// of a function.
template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template<typename T>
Reply<T> reply(T* value)
{
    return Reply<T>(value, &std::free);
}

} // namespace

WindowSystem* WindowSystem::instance()
{
    // QPointer turns null if the object is deleted; with tried set, nothing is built a second
    // time, so after a failure or deletion every call returns null.
    static QPointer<WindowSystem> single;
    static bool tried = false;
    if (single || tried)
        return single;
    tried = true;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // xcb_connect sets screenNumber from the display name, for example ":0.1" gives 1; the loop
    // steps that many roots, and running out of roots leaves no root to watch.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    single = new WindowSystem(connection, screens.data->root);
    return single;
}

// Parented to the application, which deletes it.
WindowSystem::WindowSystem(xcb_connection_t* connection, quint32 root)
    : QObject(qApp)
    , connection(connection)
    , root(root)
    , activeAtom(atom("_NET_ACTIVE_WINDOW"))
    , checkAtom(atom("_NET_SUPPORTING_WM_CHECK"))
    , pidAtom(atom("_NET_WM_PID"))
{
    // Selecting property changes on the root is what brings the PROPERTY_NOTIFY events readEvents
    // looks for.
    const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    managed = windowManagerRuns();
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &WindowSystem::readEvents);
    xcb_flush(connection);
}

WindowSystem::~WindowSystem()
{
    notifier.reset();
    xcb_disconnect(connection);
}

quint32 WindowSystem::atom(const char* name) const
{
    // only_if_exists is 0, so a new name is created; a failed reply gives XCB_ATOM_NONE.
    auto answer = reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, quint16(std::strlen(name)), name), nullptr));
    return answer ? answer->atom : quint32(XCB_ATOM_NONE);
}

// The root names a window that names itself: a window manager that has gone leaves the root's name behind.
bool WindowSystem::windowManagerRuns() const
{
    bool present = false;
    const quint32 check = windowProperty(root, checkAtom, &present);
    if (!present || check == XCB_NONE)
        return false;
    return windowProperty(check, checkAtom, &present) == check && present;
}

quint32 WindowSystem::windowProperty(quint32 window, quint32 property, bool* present) const
{
    *present = false;
    // Asks for one 32-bit item of any type; no reply, another format or fewer than four bytes
    // leaves present false and returns none.
    auto answer = reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
        nullptr));
    if (!answer || answer->format != 32 || xcb_get_property_value_length(answer.get()) < 4)
        return XCB_NONE;
    *present = true;
    return *static_cast<const quint32*>(xcb_get_property_value(answer.get()));
}

quint32 WindowSystem::parentOf(quint32 window) const
{
    // A failed query gives none, which ends the parent walks in isOurs.
    auto answer = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    return answer ? answer->parent : quint32(XCB_NONE);
}

QSet<quint32> WindowSystem::ourWindows() const
{
    QSet<quint32> windows;
    for (const QWindow* window : QGuiApplication::allWindows()) {
        // Only windows with a platform window are asked for their id.
        if (window->handle())
            windows.insert(quint32(window->winId()));
    }
    return windows;
}

// One of the launcher's windows, a window inside one, or the frame a window manager put around one.
bool WindowSystem::isOurs(quint32 window) const
{
    const QSet<quint32> ours = ourWindows();
    // Up from the window to the root, so a child of one of ours counts.
    for (quint32 w = window; w != XCB_NONE && w != root; w = parentOf(w)) {
        if (ours.contains(w))
            return true;
    }
    for (quint32 own : ours) {
        // Up from each of ours, so a frame around one of ours counts.
        for (quint32 w = parentOf(own); w != XCB_NONE && w != root; w = parentOf(w)) {
            if (w == window)
                return true;
        }
    }
    bool present = false;
    // Last, a window marked with this process's id.
    const quint32 pid = windowProperty(window, pidAtom, &present);
    return present && pid == quint32(::getpid());
}

bool WindowSystem::otherProgramHasKeys()
{
    // Waiting events come first, so windowManagerArrived is emitted before this answer.
    readEvents();
    quint32 window = XCB_NONE;
    bool present = false;
    const quint32 manager = windowManagerRuns() ? windowProperty(root, checkAtom, &present) : XCB_NONE;
    if (manager != XCB_NONE)
        window = windowProperty(root, activeAtom, &present);
    // Without a manager, or without its active-window property, the server's focus decides;
    // pointer-root focus follows the pointer and names no window, so it counts as nobody.
    if (!present || manager == XCB_NONE) {
        auto focus = reply(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        if (!focus || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
            return false;
        window = focus->focus;
    }
    // A window manager that gives the keys to nobody puts them on a window of its own.
    return window != XCB_NONE && window != root && window != manager && !isOurs(window);
}

void WindowSystem::readEvents()
{
    // A broken connection would keep the socket readable; disabling the notifier stops the
    // repeats.
    if (xcb_connection_has_error(connection)) {
        notifier->setEnabled(false);
        return;
    }
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
        auto event = reply(raw);
        // The high bit marks events sent by another client; masking it lets those count too.
        switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if (change->window != root)
                break;
            if (change->atom == checkAtom) {
                // managed false and now true emits; a manager that leaves sets managed false, so
                // the next one emits again.
                const bool now = windowManagerRuns();
                if (now && !managed)
                    emit windowManagerArrived();
                managed = now;
            }
            break;
        }
        default:
            break;
        }
    }
}

bool WindowSystem::managedOnScreen(quint32 window) const
{
    auto attributes = reply(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    // A root-level parent means no frame around the window.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && parentOf(window) != root;
}

void WindowSystem::giveKeys(quint32 window)
{
    // The current time: the toolkit's last event may be older than the window manager's own focus change,
    // and the server ignores a focus given before that.
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    // Flushed at once, since no reply is awaited.
    xcb_flush(connection);
}
