#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

// A click beside an open pop-up list closes the list and then reaches what it was aimed at, as it would
// without the list. A completer's list takes that click for itself: the focus stayed in the field it
// completes, so a password typed next landed there.
class ClickThrough : public QObject
{
public:
    // Watches the pop-up from now on; the watcher goes with it.
    static void install(QWidget* popup);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit ClickThrough(QWidget* popup);

    QPointer<QWidget> popup;
};
