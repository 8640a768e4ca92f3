#pragma once

#include <QObject>
#include <QPointer>

class QKeyEvent;
class QMouseEvent;
class QWidget;

// What closes an open pop-up list also does what it would have done without the list. A completer's list
// takes the click beside it for itself, so the focus stayed in the field it completes and a password typed
// next landed there; and it takes Return, so a name typed in full did not sign in.
class PopupPassThrough : public QObject
{
public:
    // Watches the pop-up from now on; the watcher goes with it.
    static void install(QWidget* popup);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit PopupPassThrough(QWidget* popup);

    bool passClick(const QMouseEvent* press);
    bool passReturn(const QKeyEvent* key);

    QPointer<QWidget> popup;
};
