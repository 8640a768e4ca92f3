#pragma once

class QWidget;

namespace StyleSheetFonts {

// Under a style sheet anywhere above a dialog (the login dialog's, a server list item's), a widget no longer
// hands its font down to its children: the buttons of a button box would be drawn in the application's font
// instead of the box's. Each button that a button box of the dialog holds now gets the font that its box was
// given itself (in the form); a box without a font of its own is left alone, and buttons added to a box later
// are not covered. Called once, when the form is built.
void keepButtonBoxFonts(QWidget* dialog);

} // namespace StyleSheetFonts
