#include "windowkeys.h"

#include "windowsystem.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWindow>

namespace {

// The modal window that blocks `window`, or null: an application-modal one blocks every window but its own,
// a window-modal one the windows it stands above.
QWidget* modalBlocking(const QWidget* window)
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return nullptr;
    for (const QWidget* w = window; w; w = w->parentWidget()) {
        if (w == modal)
            return nullptr;
    }
    if (modal->windowModality() == Qt::ApplicationModal)
        return modal;
    for (const QWidget* w = modal->parentWidget(); w; w = w->parentWidget()) {
        if (w->window() == window)
            return modal;
    }
    return nullptr;
}

void restore(QWidget* window)
{
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
}

// Restored, raised and active: the window, or the modal one that blocks it, since only that one takes keys.
void activate(QWidget* window)
{
    if (!window || !window->isVisible())
        return;
    if (QWidget* modal = modalBlocking(window))
        window = modal;
    restore(window);
    window->raise();
    window->activateWindow();
}

// After the event that asked for it: a window is activated once it is mapped, and a closing box has gone.
void activateLater(QWidget* window)
{
    QPointer<QWidget> target(window);
    QMetaObject::invokeMethod(
        qApp, [target] { activate(target); }, Qt::QueuedConnection);
}

// The toolkit reads the attribute into the window system's window only when it makes one.
void setShowWithoutActivating(QWidget* window, bool on)
{
    window->setAttribute(Qt::WA_ShowWithoutActivating, on);
    if (QWindow* handle = window->windowHandle())
        handle->setProperty("_q_showWithoutActivating", on);
}

class Keeper : public QObject
{
public:
    Keeper()
        : QObject(qApp)
    {
        qApp->installEventFilter(this);
        if (WindowSystem* system = WindowSystem::instance())
            connect(system, &WindowSystem::windowManagerArrived, this, &Keeper::windowManagerArrived);
    }

    QHash<const QWidget*, std::function<void()>> keys;
    std::function<bool()> elsewhereQuestion;
    // Windows that came back while the person was in another program: the keys go in when they come to it.
    QSet<const QWidget*> awaited;
    // Windows on screen when a window manager came, until it shows them in its frames.
    QSet<const QWidget*> unmanaged;

    void giveKeys(const QWidget* window)
    {
        awaited.remove(window);
        const auto found = keys.constFind(window);
        if (found != keys.constEnd())
            found.value()();
    }

    // The person is in another program: its window has the keys. A window of the launcher that the program
    // hid under the person's hands (the dialog a sign-in closes) hands them on within the launcher, whatever
    // the window manager makes active meanwhile.
    bool elsewhere() const
    {
        if (elsewhereQuestion)
            return elsewhereQuestion();
        WindowSystem* system = WindowSystem::instance();
        return system && !handingOn && system->otherProgramHasKeys();
    }

    // A window the program shows or brings back: by the rule while the person is in the launcher, else on
    // screen without the keys, asking for attention, and by the rule once the person comes to it.
    void bringBack(QWidget* window, bool showing)
    {
        if (!elsewhere()) {
            giveKeys(window);
            if (showing)
                activateLater(window);
            else
                activate(window);
            return;
        }
        awaited.insert(window);
        // Mapped, the window manager is not to give it the keys. Neither restored from a minimise nor
        // raised: window managers give the keys to a window they bring back from a minimise (openbox,
        // xfwm4, fluxbox), and some take a raise the program asks for as an activation (xfwm4). A minimised
        // window asks for attention in the task bar.
        setShowWithoutActivating(window, true);
        QPointer<QWidget> target(window);
        QMetaObject::invokeMethod(
            this,
            [target] {
                if (!target)
                    return;
                setShowWithoutActivating(target, false);
                if (target->isVisible() && !target->isActiveWindow())
                    QApplication::alert(target);
            },
            Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && watched->isWindowType()) {
            auto* window = static_cast<QWindow*>(watched);
            if (window->isExposed()) {
                hideAgainIfHidden(window);
                if (!unmanaged.isEmpty())
                    exposed(window);
            }
            return false;
        }
        if (!watched->isWidgetType() || rehiding)
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::WindowActivate:
            // Whatever activated it: the window system, a click, the toolkit.
            if (widget->isWindow()) {
                if (awaited.contains(widget))
                    giveKeys(widget);
                if (QWidget* modal = modalBlocking(widget))
                    activateLater(modal);
            }
            return false;
        case QEvent::WindowDeactivate:
            // A window that the program hides loses the activation on the way, before its hide event.
            if (widget->isWindow() && !deactivated) {
                deactivated = widget;
                QMetaObject::invokeMethod(
                    this, [this] { deactivated = nullptr; }, Qt::QueuedConnection);
            }
            return false;
        case QEvent::Show:
        case QEvent::Hide:
            // Shows and hides that the program makes; a restore or a minimise by the window system is
            // spontaneous.
            if (!event->spontaneous() && widget->isWindow())
                shownOrHidden(widget, event->type() == QEvent::Show);
            return false;
        default:
            return false;
        }
    }

private:
    // A window manager that is still coming up (a session's, as the launcher starts with it) may map a window
    // that the launcher hid a moment after showing it, such as the update box of a check answered at once:
    // it would stand there, empty, for good. Shown and hidden once more, it is withdrawn from the window
    // manager that now has it.
    void hideAgainIfHidden(QWindow* exposed)
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->windowHandle() != exposed || widget->isVisible())
                continue;
            QPointer<QWidget> hidden(widget);
            QMetaObject::invokeMethod(
                this,
                [this, hidden] {
                    if (!hidden || hidden->isVisible() || !hidden->windowHandle() ||
                        !hidden->windowHandle()->isExposed())
                        return;
                    rehiding = true;
                    hidden->show();
                    hidden->hide();
                    rehiding = false;
                },
                Qt::QueuedConnection);
            return;
        }
    }

    void shownOrHidden(QWidget* window, bool shown)
    {
        if (!shown && (window == QApplication::activeWindow() || window == deactivated)) {
            WindowSystem* system = WindowSystem::instance();
            handingOn = !system || !system->otherProgramWasActivated();
            QMetaObject::invokeMethod(
                this, [this] { handingOn = false; }, Qt::QueuedConnection);
        }
        if (keys.contains(window)) {
            if (shown)
                bringBack(window, true);
            else
                awaited.remove(window);
            return;
        }
        // A box or dialog above one of the launcher's windows.
        QWidget* above = qobject_cast<QDialog*>(window) && window->parentWidget()
                             ? window->parentWidget()->window()
                             : nullptr;
        if (!above)
            return;
        if (shown) {
            // Before the box is mapped, so that it stands above the window it came with.
            if (above->isVisible())
                restore(above);
        } else {
            activateLater(above->isVisible() ? above : shownWindow());
        }
    }

    // One of the windows that come back, on the screen: where the keys go when a box above a hidden window
    // closes (the server list's warning, shown before anyone has signed in).
    QWidget* shownWindow() const
    {
        for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
            if (it.key()->isVisible())
                return const_cast<QWidget*>(it.key());
        }
        return nullptr;
    }

    // A window manager that comes up after the launcher leaves every window inactive: the window the rule
    // gave the keys to takes them once it is managed, unless the person is in another program by then.
    void windowManagerArrived()
    {
        WindowSystem* system = WindowSystem::instance();
        for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
            auto* window = const_cast<QWidget*>(it.key());
            if (!window->isVisible())
                continue;
            if (system->managedOnScreen(quint32(window->internalWinId())))
                takeKeysOnceManaged(window);
            else
                unmanaged.insert(window);
        }
    }

    void takeKeysOnceManaged(QWidget* window)
    {
        unmanaged.remove(window);
        if (elsewhere())
            return;
        if (awaited.contains(window))
            giveKeys(window);
        QWidget* target = modalBlocking(window);
        if (!target)
            target = window;
        activate(target);
        WindowSystem::instance()->giveKeys(quint32(target->internalWinId()));
    }

    // Shown on screen again in the frame of a window manager that came after them.
    void exposed(QWindow* window)
    {
        for (const QWidget* widget : qAsConst(unmanaged)) {
            if (widget->windowHandle() == window && widget->isVisible() &&
                WindowSystem::instance()->managedOnScreen(quint32(widget->internalWinId()))) {
                takeKeysOnceManaged(const_cast<QWidget*>(widget));
                return;
            }
        }
    }

    // Set while a hidden window is shown and hidden once more: that is no show for a person.
    bool rehiding = false;
    // Set from the hide of the window that had the keys until the program is back in its event loop.
    bool handingOn = false;
    // The window that lost the activation in this turn of the event loop.
    QPointer<QWidget> deactivated;
};

Keeper& keeper()
{
    static QPointer<Keeper> instance;
    if (!instance)
        instance = new Keeper;
    return *instance;
}

} // namespace

namespace WindowKeys {

void comeBack(QWidget* window, const std::function<void()>& giveKeys)
{
    Keeper& k = keeper();
    k.keys.insert(window, giveKeys);
    QObject::connect(window, &QObject::destroyed, &k, [&k, window] {
        k.keys.remove(window);
        k.awaited.remove(window);
        k.unmanaged.remove(window);
    });
}

void bringBack(QWidget* window)
{
    keeper().bringBack(window, false);
}

bool personElsewhere()
{
    return keeper().elsewhere();
}

void setElsewhereQuestion(const std::function<bool()>& question)
{
    keeper().elsewhereQuestion = question;
}

void whenWindowManagerArrives(QObject* context, const std::function<void()>& handler)
{
    if (WindowSystem* system = WindowSystem::instance())
        QObject::connect(system, &WindowSystem::windowManagerArrived, context, handler);
}

} // namespace WindowKeys
