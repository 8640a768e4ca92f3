#include "windowkeys.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHash>
#include <QPointer>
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

class Keeper : public QObject
{
public:
    Keeper()
        : QObject(qApp)
    {
        qApp->installEventFilter(this);
    }

    QHash<const QWidget*, std::function<void()>> keys;

    void giveKeys(const QWidget* window) const
    {
        const auto found = keys.constFind(window);
        if (found != keys.constEnd())
            found.value()();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && watched->isWindowType()) {
            auto* window = static_cast<QWindow*>(watched);
            if (window->isExposed())
                hideAgainIfHidden(window);
            return false;
        }
        if (!watched->isWidgetType() || rehiding)
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::WindowActivate:
            // Whatever activated it: the window system, a click, the toolkit.
            if (widget->isWindow()) {
                if (QWidget* modal = modalBlocking(widget))
                    activateLater(modal);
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
        if (keys.contains(window)) {
            if (shown) {
                giveKeys(window);
                activateLater(window);
            }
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

    // Set while a hidden window is shown and hidden once more: that is no show for a person.
    bool rehiding = false;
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
    QObject::connect(window, &QObject::destroyed, &k, [&k, window] { k.keys.remove(window); });
}

void bringBack(QWidget* window)
{
    keeper().giveKeys(window);
    activate(window);
}

} // namespace WindowKeys
