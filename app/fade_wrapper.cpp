/*
 * Carries a fade value into one tree cell, refusing once the cell's rebuild, index or view is out
 * of date.
 */
#include "app/fade_wrapper.h"

#include "app/joins_tree.h"

#include <QStandardItem>
#include <QTreeView>

FadeWrapper::FadeWrapper(QStandardItem *item, const QModelIndex &index, QTreeView *view, int generation,
                         std::function<int()> get_generation)
    : item(item), index(index), view(view), generation(generation), get_generation(std::move(get_generation))
{
}

void FadeWrapper::setFade(double value)
{
    if (write(value))
        view->update(index);
}

bool FadeWrapper::write(double value)
{
    _fade_value = value;
    // item is a raw pointer that does not notice its cell being deleted, so these checks must
    // precede its use.
    if (get_generation() != generation)
        return false;
    if (!index.isValid())
        return false;
    if (!view || !view->model() || index.model() != view->model())
        return false;
    item->setData(value, FADE_ROLE);
    return true;
}
