/*
 * Helpers for widget tests. answerNextModal arms a 10 ms timer that keeps firing inside whatever
 * modal loop the code under test enters; once a modal widget is visible, answer records its class,
 * title, text and buttons into a shared ModalAnswer and then clicks the named button or rejects
 * the dialog. The image helpers bring every picture to premultiplied ARGB32, so grabImage and
 * drawnOver results can be compared pixel for pixel by imageDifference.
 */
#include "windowtest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QMessageBox>
#include <QPainter>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

namespace WindowTest {

namespace {

constexpr int kPollMs = 10;

// Removes every '&', doubled ones too: "&Save" gives "Save", and "A && B" gives "A  B".
QString plainText(QString text)
{
    return text.remove(QLatin1Char('&'));
}

void answer(QWidget* modal, const QString& button, ModalAnswer* result)
{
    result->seen = true;
    result->widget = modal;
    result->className = QString::fromLatin1(modal->metaObject()->className());
    result->title = modal->windowTitle();
    QList<QAbstractButton*> buttons;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        result->text = box->text();
        if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
            result->shown = labelShows(label);
        buttons = box->buttons();
    } else {
        buttons = modal->findChildren<QAbstractButton*>();
    }
    QAbstractButton* target = nullptr;
    for (QAbstractButton* candidate : buttons) {
        result->buttons << plainText(candidate->text());
        result->buttonFonts << QFontInfo(candidate->font()).family();
        // Every button is recorded, but only the first one whose text matches is clicked.
        if (!target && plainText(candidate->text()) == button)
            target = candidate;
    }
    if (target) {
        result->pressed = true;
        target->click();
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    }
}

} // namespace

// The clock lives on the heap because the lambda holds only pointer copies; the firing that ends
// the wait frees it and schedules the timer's deletion. If timeoutMs passes with no visible modal,
// nothing is answered and `seen` stays false.
QSharedPointer<ModalAnswer> answerNextModal(const QString& button, int timeoutMs)
{
    auto result = QSharedPointer<ModalAnswer>::create();
    auto* timer = new QTimer(qApp);
    auto* clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, button, result, timeoutMs] {
        // A modal that exists but is not yet visible counts as absent, so a dialog is answered
        // only once it is shown.
        QWidget* modal = QApplication::activeModalWidget();
        const bool ready = modal && modal->isVisible();
        if (!ready && clock->elapsed() < timeoutMs)
            return;
        timer->stop();
        timer->deleteLater();
        delete clock;
        if (ready)
            answer(modal, button, result.data());
    });
    timer->start(kPollMs);
    return result;
}

bool showExposed(QWidget* widget)
{
    widget->show();
    return QTest::qWaitForWindowExposed(widget, TestLimits::kHungMs);
}

QImage grabImage(QWidget* widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage drawnOver(const QImage& base, const QPixmap& pixmap, QPoint position)
{
    QImage result = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&result);
    painter.drawPixmap(position, pixmap);
    return result;
}

QString imageDifference(const QImage& actual, const QImage& expected)
{
    if (actual.size() != expected.size())
        return QStringLiteral("size %1x%2, expected %3x%4")
            .arg(actual.width())
            .arg(actual.height())
            .arg(expected.width())
            .arg(expected.height());
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage e = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Rows run top to bottom and each row left to right, so the first mismatch in that order is
    // reported. Its colours print as eight zero-padded hex digits, alpha first.
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != e.pixel(x, y))
                return QStringLiteral("pixel (%1, %2) is #%3, expected #%4")
                    .arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 8, 16, QLatin1Char('0'))
                    .arg(e.pixel(x, y), 8, 16, QLatin1Char('0'));
        }
    }
    return QString();
}

QPixmap solidPixmap(QSize size, const QColor& colour)
{
    QPixmap pixmap(size);
    pixmap.fill(colour);
    return pixmap;
}

QString labelShows(const QLabel* label)
{
    // Only RichText, or AutoText that Qt::mightBeRichText takes for markup, is rendered, so
    // "<b>A</b> &amp; B" shows "A & B". Any other format returns the raw text.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

} // namespace WindowTest
