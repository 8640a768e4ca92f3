#include "passthroughcompleter.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

PassThroughCompleter::PassThroughCompleter(const QStringList& names, QObject* parent)
    : QCompleter(names, parent)
{
    // Made here, before the filter below looks at it: making it sends it events already.
    list = popup();
    // The toolkit replays the click on some platforms only, and never where the list's owner took it.
    list->setAttribute(Qt::WA_NoMouseReplay);
}

bool PassThroughCompleter::eventFilter(QObject* watched, QEvent* event)
{
    if (list && watched == list && list->isVisible()) {
        if (event->type() == QEvent::MouseButtonPress && passClick(static_cast<QMouseEvent*>(event)))
            return true;
        if (event->type() == QEvent::KeyPress && passReturn(static_cast<QKeyEvent*>(event)))
            return true;
    }
    return QCompleter::eventFilter(watched, event);
}

bool PassThroughCompleter::passClick(const QMouseEvent* press)
{
    if (list->rect().contains(press->pos()))
        return false;
    const QPoint global = press->globalPos();
    list->hide();
    // Sent to the window beneath as the window system would have sent it, so the toolkit gives the focus,
    // keeps modal windows closed to it and sends the release to the same widget.
    QWidget* target = QApplication::widgetAt(global);
    QWindow* window = target ? target->window()->windowHandle() : nullptr;
    if (window) {
        const QPointF local = window->mapFromGlobal(global);
        QMouseEvent replay(QEvent::MouseButtonPress, local, local, press->screenPos(), press->button(),
                           press->buttons(), press->modifiers());
        replay.setTimestamp(press->timestamp());
        QCoreApplication::sendEvent(window, &replay);
    }
    return true;
}

bool PassThroughCompleter::passReturn(const QKeyEvent* key)
{
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    // A row picked in the list is taken into the field, as ever.
    if (list->currentIndex().isValid())
        return false;
    list->hide();
    // To the field with the focus, from where an unused Return goes on to the dialog's default button.
    if (QWidget* focus = QApplication::focusWidget()) {
        QKeyEvent again(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                        ushort(key->count()));
        QCoreApplication::sendEvent(focus, &again);
    }
    return true;
}
