#pragma once

#include <QStyledItemDelegate>

// Paints a fading highlight under a cell, then the cell the standard way.
class FadeDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
