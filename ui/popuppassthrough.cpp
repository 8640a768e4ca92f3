#include "popuppassthrough.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

PopupPassThrough::PopupPassThrough(QWidget* popup)
    : QObject(popup)
    , popup(popup)
{
    // The toolkit replays the click on some platforms only, and never where the pop-up's owner took it.
    popup->setAttribute(Qt::WA_NoMouseReplay);
    // On the application, so it sees the events before the pop-up's own filters: a completer installs its
    // filter again whenever its model changes.
    qApp->installEventFilter(this);
}

void PopupPassThrough::install(QWidget* popup)
{
    new PopupPassThrough(popup);
}

bool PopupPassThrough::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != popup || !popup->isVisible())
        return false;
    if (event->type() == QEvent::MouseButtonPress)
        return passClick(static_cast<QMouseEvent*>(event));
    if (event->type() == QEvent::KeyPress)
        return passReturn(static_cast<QKeyEvent*>(event));
    return false;
}

bool PopupPassThrough::passClick(const QMouseEvent* press)
{
    if (popup->rect().contains(press->pos()))
        return false;
    const QPoint global = press->globalPos();
    popup->hide();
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

bool PopupPassThrough::passReturn(const QKeyEvent* key)
{
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    // A row picked in the list is taken by the list's owner, as ever.
    auto* view = qobject_cast<QAbstractItemView*>(popup.data());
    if (view && view->currentIndex().isValid())
        return false;
    popup->hide();
    // To the field with the focus, from where an unused Return goes on to the dialog's default button.
    if (QWidget* focus = QApplication::focusWidget()) {
        QKeyEvent again(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                        ushort(key->count()));
        QCoreApplication::sendEvent(focus, &again);
    }
    return true;
}
