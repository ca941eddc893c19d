#include "DialogUnits.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QWidget>
#include <cmath>

namespace ddx {

QSizeF DialogBaseUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {letters / 52, std::ceil(metrics.height())};
}

QRect MapDialogRect(const QFont& font, const QRect& rect) {
    const QSizeF base = DialogBaseUnits(font);
    const qreal ux = base.width() / 4;
    const qreal uy = base.height() / 8;
    const int left = qRound(rect.x() * ux);
    const int top = qRound(rect.y() * uy);
    return {left, top, qRound((rect.x() + rect.width()) * ux) - left,
            qRound((rect.y() + rect.height()) * uy) - top};
}

QRect ScaleFormRect(const QRect& rect, const QSizeF& base) {
    const qreal sx = base.width() / kFormBaseUnits.width();
    const qreal sy = base.height() / kFormBaseUnits.height();
    // Edges, not sizes, are scaled, so that controls that meet still meet.
    const int left = qRound(rect.x() * sx);
    const int top = qRound(rect.y() * sy);
    const int right = qRound((rect.x() + rect.width()) * sx);
    const int bottom = qRound((rect.y() + rect.height()) * sy);
    return {left, top, right - left, bottom - top};
}

void FitFormToFont(QWidget* dialog) {
    const QSizeF base = DialogBaseUnits(dialog->font());
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        QRect rect = ScaleFormRect(child->geometry(), base);
        // A font wider than the template's for some strings (digits, say) would cut a label's
        // text; it grows away from the side it is aligned to instead.
        if (auto* label = qobject_cast<QLabel*>(child)) {
            const int needed = label->fontMetrics().horizontalAdvance(label->text());
            if (needed > rect.width()) {
                if (label->alignment() & Qt::AlignRight) {
                    rect.setLeft(rect.right() + 1 - needed);
                } else {
                    rect.setWidth(needed);
                }
            }
        }
        child->setGeometry(rect);
    }
    dialog->resize(ScaleFormRect(QRect(QPoint(0, 0), dialog->size()), base).size());
}

}  // namespace ddx
