#include "windowkeys.h"

#include "windowsystem.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QVector>
#include <QWindow>
#include <QWindowStateChangeEvent>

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

// The window a box or dialog stands above: its parent's, else the one it is the transient of (the update
// box, which has no parent).
QWidget* standsAbove(const QWidget* window)
{
    if (window->parentWidget())
        return window->parentWidget()->window();
    const QWindow* handle = window->windowHandle();
    const QWindow* below = handle ? handle->transientParent() : nullptr;
    if (!below)
        return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowHandle() == below)
            return widget;
    }
    return nullptr;
}

bool standsOnScreen(const QWidget* window)
{
    return window->isVisible() && !window->isMinimized();
}

// The visible windows that stand above `window`, pop-ups aside.
QList<QWidget*> windowsAbove(const QWidget* window)
{
    QList<QWidget*> above;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget != window && widget->isVisible() && widget->windowType() != Qt::Popup &&
            widget->windowType() != Qt::ToolTip && standsAbove(widget) == window)
            above.append(widget);
    }
    return above;
}

// Every window that stands above `window` is on the screen above it again, brought back from a minimise if
// need be. No window manager keeps it there where none runs, nor one that came up after both were mapped;
// and one may let a person minimise a box alone. With `lift` false only what comes back from a minimise is
// raised: some window managers give a raised window the keys, which must stay where a person just put them.
void raiseAbove(QWidget* window, bool lift = true)
{
    if (!standsOnScreen(window))
        return;
    for (QWidget* above : windowsAbove(window)) {
        const bool minimised = above->isMinimized();
        restore(above);
        if (lift || minimised)
            above->raise();
        raiseAbove(above, lift);
    }
}

// A box or dialog brings back every window it stands above, down to the first, that one first.
void restoreBelow(QWidget* above)
{
    QList<QWidget*> chain;
    for (QWidget* below = above; below && !chain.contains(below); below = standsAbove(below)) {
        if (below->isVisible())
            chain.prepend(below);
    }
    for (QWidget* window : chain)
        restore(window);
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
        // The launcher's first window is where the person who has just started it goes on, also from a
        // terminal that had the keys until then.
        const bool starting = !started;
        if (showing)
            started = true;
        if (starting || !elsewhere()) {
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
        if (quiet)
            return false;
        if (event->type() == QEvent::Expose && watched->isWindowType()) {
            auto* window = static_cast<QWindow*>(watched);
            exposed(window);
            if (window->isExposed() && !unmanaged.isEmpty())
                framedLate(window);
            return false;
        }
        if (!watched->isWidgetType() || !static_cast<QWidget*>(watched)->isWindow())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::WindowActivate:
            // Whatever activated it: the window system, a click, the toolkit.
            raiseAbove(widget, false);
            if (awaited.contains(widget))
                giveKeys(widget);
            if (QWidget* modal = modalBlocking(widget))
                activateLater(modal);
            return false;
        case QEvent::WindowStateChange:
            if (static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized)
                raiseAbove(widget);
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
            if (!event->spontaneous())
                shownOrHidden(widget, event->type() == QEvent::Show);
            else if (event->type() == QEvent::Show)
                raiseAbove(widget);
            return false;
        default:
            return false;
        }
    }

private:
    // A window the program hid, and how often it was withdrawn again since.
    struct Hidden
    {
        QPointer<QWidget> window;
        int rehides = 0;
    };

    // Shows and hides of the keeper's own, which are no show for a person: nothing else is done for them.
    template<typename Change>
    void quietly(Change change)
    {
        quiet = true;
        change();
        quiet = false;
    }

    void exposed(QWindow* window)
    {
        const char* const kOnScreen = "brindlemoorOnScreen";
        if (!window->isExposed()) {
            window->setProperty(kOnScreen, false);
            return;
        }
        if (hideAgainIfHidden(window))
            return;
        // Mapped now (shown, restored, or framed by a window manager that has just come up): what stands
        // above it goes on top again. Exposed again while on the screen, it has only been uncovered.
        if (window->property(kOnScreen).toBool())
            return;
        window->setProperty(kOnScreen, true);
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->windowHandle() != window)
                continue;
            raiseAbove(widget);
            return;
        }
    }

    // A window manager that is still coming up (a session's, as the launcher starts with it) may map a window
    // that the launcher hid a moment after showing it, such as the update box of a check answered at once:
    // it would stand there, empty, for good. Shown and hidden once more, it is withdrawn from the window
    // manager that now has it; a few times at most, should one map it again each time.
    bool hideAgainIfHidden(QWindow* exposedWindow)
    {
        for (Hidden& hidden : hiddenWindows) {
            if (!hidden.window || hidden.window->windowHandle() != exposedWindow ||
                hidden.window->isVisible())
                continue;
            if (hidden.rehides >= kMaxRehides)
                return true;
            ++hidden.rehides;
            QPointer<QWidget> window(hidden.window);
            QMetaObject::invokeMethod(
                this,
                [this, window] {
                    if (!window || window->isVisible() || !window->windowHandle() ||
                        !window->windowHandle()->isExposed())
                        return;
                    // The widget's own show, not a dialog's, which would give a field a focus-in that
                    // selects its text; and no activation.
                    quietly([window] {
                        const bool activating = window->testAttribute(Qt::WA_ShowWithoutActivating);
                        window->setAttribute(Qt::WA_ShowWithoutActivating);
                        window->QWidget::setVisible(true);
                        window->QWidget::setVisible(false);
                        window->setAttribute(Qt::WA_ShowWithoutActivating, activating);
                    });
                },
                Qt::QueuedConnection);
            return true;
        }
        return false;
    }

    void recordHidden(QWidget* window, bool hidden)
    {
        for (int i = hiddenWindows.size() - 1; i >= 0; --i) {
            if (!hiddenWindows.at(i).window || hiddenWindows.at(i).window == window)
                hiddenWindows.removeAt(i);
        }
        if (hidden && window->windowType() != Qt::Popup && window->windowType() != Qt::ToolTip)
            hiddenWindows.append({window, 0});
    }

    void shownOrHidden(QWidget* window, bool shown)
    {
        if (!shown && (window == QApplication::activeWindow() || window == deactivated)) {
            // The person was in the launcher as it hid the window: a window manager that activates another
            // program's window in answer to the unmap (xfwm4, a game window) must not take the keys from
            // them.
            handingOn = true;
            QMetaObject::invokeMethod(
                this, [this] { handingOn = false; }, Qt::QueuedConnection);
        }
        recordHidden(window, !shown);
        if (shown)
            raiseAbove(window);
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
            // Before the box is mapped, so that it stands above the windows it came with.
            restoreBelow(above);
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

    static constexpr int kMaxRehides = 3;
    QVector<Hidden> hiddenWindows;
    bool quiet = false;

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
    void framedLate(QWindow* window)
    {
        for (const QWidget* widget : qAsConst(unmanaged)) {
            if (widget->windowHandle() == window && widget->isVisible() &&
                WindowSystem::instance()->managedOnScreen(quint32(widget->internalWinId()))) {
                takeKeysOnceManaged(const_cast<QWidget*>(widget));
                return;
            }
        }
    }

    // Set once the program has shown the first of its windows that come back.
    bool started = false;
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
