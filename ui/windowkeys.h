#pragma once

#include <functional>

class QObject;
class QWidget;

// Where the keys go as the launcher's windows come and go. Window managers differ in where they put
// activation when a window closes or comes back (one activates the window below a closed box, another the
// window a modal dialog blocks, a third nothing at all), so the launcher gives it itself, by one rule:
// - a window the launcher shows again for a person to go on (the login dialog after Exit, the main window
//   after a sign-in) stands on the screen, restored, raised and active, and takes the keys at that moment
//   where the window says, whatever state it was left in when it was hidden;
// - that holds while the person is in the launcher: one of its windows has the keys, or no other program's
//   window has them. While the person types in another program, the window stands on the screen (a
//   minimised one stays minimised) without taking the keys, and asks for attention; the keys go where the
//   window says when the person comes to it;
// - a window manager that comes up after the launcher gets the window that has the rule's keys active;
// - a box or dialog that opens above a minimised window brings back every window it stands above, down to
//   the first;
// - a box or dialog stands above the window it belongs to (its parent's, or the one it is the transient of)
//   whatever manages the stacking: whenever that window is mapped, shown or restored, what stands above it
//   is raised again, and whenever it is activated, what stands above it comes back with it from a minimise;
// - when a box or dialog closes, the modal window still open takes the keys, else the window it stood above;
// - a window that a modal one blocks hands an activation on to that one, which alone takes keys;
// - a window the launcher has hidden stays hidden, also when a window manager still coming up maps it.
// Restores and activations that a person makes are left alone: the window keeps its own focus widget.
namespace WindowKeys {

// Makes `window` come back by the rule whenever the program shows it; `giveKeys` then puts the keys where
// they belong in it. Also the first show.
void comeBack(QWidget* window, const std::function<void()>& giveKeys);

// Brings the window back now, as a show by the program does: restored, raised, active (or the modal window
// that blocks it), and the keys given as comeBack() registered.
void bringBack(QWidget* window);

// The person is in another program now: a window of another program has the keys.
bool personElsewhere();
// Tests put their own answer in place of the window system's; an empty function gives it back.
void setElsewhereQuestion(const std::function<bool()>& question);

// handler() when a window manager takes over a display that had none (a session's that comes up after the
// launcher); it is yet to frame the windows on screen.
void whenWindowManagerArrives(QObject* context, const std::function<void()>& handler);

} // namespace WindowKeys
