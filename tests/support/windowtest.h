#pragma once

#include "testlimits.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace WindowTest {

// What the helper met in a modal box or dialog.
struct ModalAnswer
{
    bool seen = false;
    bool pressed = false; // the named button was found and clicked
    QString className;
    QString title;
    QString text;            // a message box's text; empty for other dialogs
    QString shown;           // the characters a message box's text label shows (see labelShows)
    QStringList buttons;     // button texts without their '&' mnemonics, in the widgets' order
    QStringList buttonFonts; // the font family each of those buttons is drawn in
    QPointer<QWidget> widget;
};

// Waits (inside whatever modal loop the code under test runs) for the next modal widget, records it and
// clicks the button whose text, mnemonics removed, equals `button`. A box without such a button is
// rejected, so the test cannot hang; `pressed` then stays false. Gives up after `timeoutMs`.
QSharedPointer<ModalAnswer> answerNextModal(const QString& button, int timeoutMs = TestLimits::kHungMs);

// Shows the widget on the offscreen platform and waits until it is exposed; false when it never is.
bool showExposed(QWidget* widget);

// What the widget paints now, as a 32-bit image.
QImage grabImage(QWidget* widget);

// `base` with `pixmap` drawn over it at `position`, as a QPainter draws it.
QImage drawnOver(const QImage& base, const QPixmap& pixmap, QPoint position);

// Empty when the two images hold the same pixels; else where and how they first differ.
QString imageDifference(const QImage& actual, const QImage& expected);

// A fully opaque pixmap of one colour.
QPixmap solidPixmap(QSize size, const QColor& colour);

// The characters a label shows: its text as it is, or, when the label reads it as rich text (told to, or
// left to decide and the text looks like markup), what that rich text renders.
QString labelShows(const QLabel* label);

} // namespace WindowTest
