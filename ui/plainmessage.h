#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// The static message boxes with one Ok button, but their text is always plain: words from the service or
// the network are shown as they came, never read as markup.
namespace PlainMessage {

QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text);

} // namespace PlainMessage
