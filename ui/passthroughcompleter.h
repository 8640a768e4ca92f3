#pragma once

#include <QCompleter>
#include <QPointer>
#include <QStringList>

class QAbstractItemView;
class QKeyEvent;
class QMouseEvent;

// A completer whose list lets what closes it also do what it would have done without the list. A completer's
// list takes the click beside it for itself, so the focus stayed in the field it completes and a password
// typed next landed there; and it takes Return, so a name typed in full did not sign in. The completer's own
// event filter sees the list's events first, whatever model it is given later (it installs its filter on the
// list again with every model).
class PassThroughCompleter : public QCompleter
{
    Q_OBJECT

public:
    PassThroughCompleter(const QStringList& names, QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool passClick(const QMouseEvent* press);
    bool passReturn(const QKeyEvent* key);

    // The completer's own list, made once here.
    QPointer<QAbstractItemView> list;
};
