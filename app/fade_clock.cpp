/*
 * Fades a batch of cells together: add() collects them, start() restarts the shared clock, and
 * each timer step writes one value to them all until it reaches 0 and stop() drops them.
 */
#include "app/fade_clock.h"

#include <QStandardItemModel>
#include <QTreeView>
#include <algorithm>

FadeClock::FadeClock(QTreeView *view, QStandardItemModel *model) : view_(view), model_(model)
{
    timer_.setInterval(STEP_MS);
    connect(&timer_, &QTimer::timeout, this, &FadeClock::step);
}

void FadeClock::add(QStandardItem *item, int generation, std::function<int()> get_generation)
{
    cells_.push_back(
        std::make_unique<FadeWrapper>(item, item->index(), view_, generation, std::move(get_generation)));
}

void FadeClock::start()
{
    if (cells_.empty())
        return;
    elapsed_.start();
    timer_.start();
}

void FadeClock::stop()
{
    timer_.stop();
    cells_.clear();
}

void FadeClock::step()
{
    // Linear from 1 to 0 over the duration, as each cell's own animation was.
    const double value = std::max(0.0, 1.0 - double(elapsed_.elapsed()) / DURATION_MS);
    {
        // The blocked model announces no changes to the view, so the viewport update below must
        // request the repaint: 500 ms in, at 0.75.
        const QSignalBlocker hold(model_);
        for (const auto &cell : cells_)
            cell->write(value);
    }
    view_->viewport()->update();
    if (value <= 0.0)
        stop();
}
