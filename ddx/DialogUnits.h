// Dialog units: positions in a dialog template are in quarters of the font's average character
// width and eighths of its height, so a dialog keeps its proportions whatever font it is shown
// in. Our forms hold pixels for the font the templates were drawn in; FitFormToFont lays them
// out again for the font the dialog really has.
#pragma once

#include <QRect>
#include <QSizeF>

class QFont;
class QWidget;

namespace ddx {

// An 8-point "MS Sans Serif": 6 pixels average width, 13 pixels high.
inline constexpr QSizeF kFormBaseUnits{6, 13};

// The font's average width of the 52 Latin letters and its height, in pixels.
QSizeF DialogBaseUnits(const QFont& font);

// `rect` in dialog units, in pixels for `font` (the framework's MapDialogRect).
QRect MapDialogRect(const QFont& font, const QRect& rect);

// `rect`, laid out for kFormBaseUnits, for a font with the base units `base`.
QRect ScaleFormRect(const QRect& rect, const QSizeF& base);

// Rescales the dialog's size and its direct children's geometry to its own font; a label
// still too narrow for its text grows away from the side it is aligned to.
void FitFormToFont(QWidget* dialog);

}  // namespace ddx
