#include "clickthrough.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

ClickThrough::ClickThrough(QWidget* popup)
    : QObject(popup)
    , popup(popup)
{
    // The toolkit replays the click on some platforms only, and never where the pop-up's owner took it.
    popup->setAttribute(Qt::WA_NoMouseReplay);
    // On the application, so it sees the press before the pop-up's own filters: a completer installs its
    // filter again whenever its model changes.
    qApp->installEventFilter(this);
}

void ClickThrough::install(QWidget* popup)
{
    new ClickThrough(popup);
}

bool ClickThrough::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::MouseButtonPress || watched != popup || !popup->isVisible())
        return false;
    const auto* press = static_cast<QMouseEvent*>(event);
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
