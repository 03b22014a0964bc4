/*
 * Fills a cell's background with its highlight colour, using the fade value stored in the model as
 * opacity.
 */
#include "app/fade_delegate.h"

#include "app/joins_tree.h"

#include <QColor>
#include <QPainter>

void FadeDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QVariant fade = index.data(FADE_ROLE);
    if (fade.isValid()) {
        const double strength = fade.toDouble();
        if (strength > 0.0) {
            const QString name = index.data(FADE_COLOR_ROLE).toString();
            QColor colour = QColor::fromString(name.isEmpty() ? QStringLiteral("yellow") : name);
            // A strength of 0.75 lets a quarter of the background through.
            colour.setAlphaF(float(std::min(strength, 1.0)));
            painter->save();
            painter->fillRect(option.rect, colour);
            painter->restore();
        }
    }
    // Painted last, so the text lies over the fill.
    QStyledItemDelegate::paint(painter, option, index);
}
