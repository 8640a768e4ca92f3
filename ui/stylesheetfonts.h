#pragma once

class QWidget;

namespace StyleSheetFonts {

// Under a style sheet anywhere above a dialog (the login dialog's, a server list item's), a widget no longer
// hands its font down to its children: the buttons of a button box would be drawn in the application's font
// instead of the box's. Each button of every button box in the dialog gets its box's font itself.
void keepButtonBoxFonts(QWidget* dialog);

} // namespace StyleSheetFonts
