/*
 * Copies each dialog button box's own font onto its buttons, skipping boxes whose font was never
 * set.
 */
#include "stylesheetfonts.h"

#include <QAbstractButton>
#include <QDialogButtonBox>

namespace StyleSheetFonts {

void keepButtonBoxFonts(QWidget* dialog)
{
    for (QDialogButtonBox* box : dialog->findChildren<QDialogButtonBox*>()) {
        if (!box->testAttribute(Qt::WA_SetFont))
            continue;
        for (QAbstractButton* button : box->buttons())
            button->setFont(box->font());
    }
}

} // namespace StyleSheetFonts
