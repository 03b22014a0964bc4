#pragma once

#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>
#include <functional>

class QStandardItem;
class QTreeView;

// The animation target of one highlighted cell. It writes into its cell only
// while the tree is still the rebuild that made it.
class FadeWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(double fade READ getFade WRITE setFade)
public:
    FadeWrapper(QStandardItem *item, const QModelIndex &index, QTreeView *view, int generation,
                std::function<int()> get_generation);

    double getFade() const { return _fade_value; }
    void setFade(double value);
    // Stores the value and writes it into the cell, without a repaint; returns
    // whether the cell was written.
    bool write(double value);

    double _fade_value = 1.0;
    QStandardItem *item;
    QPersistentModelIndex index;
    QPointer<QTreeView> view;
    int generation;
    std::function<int()> get_generation;
};
