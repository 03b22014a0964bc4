#pragma once

#include "app/fade_wrapper.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class QStandardItem;
class QStandardItemModel;
class QTreeView;

// One clock for every fading cell of the joins tree. The cells of a rebuild all
// start to fade together, so one timer steps them all at once, with the
// model's signals held and one repaint per step: an animation per cell made a
// listing with thousands of changed rows take half the GUI thread.
class FadeClock : public QObject {
    Q_OBJECT
public:
    static constexpr int DURATION_MS = 2000;
    // 20 steps a second: each changes the colour by 2.5 %, too little to see as
    // a step over a two-second fade. Each step repaints the tree, which costs
    // far more than stepping the values.
    static constexpr int STEP_MS = 50;

    FadeClock(QTreeView *view, QStandardItemModel *model);

    // Adds a cell to the fade that start() begins; its value goes from 1 to 0.
    void add(QStandardItem *item, int generation, std::function<int()> get_generation);
    void start();
    // Drops every fade; nothing more is written.
    void stop();

    std::size_t running() const { return cells_.size(); }

private:
    void step();

    QTreeView *view_;
    QStandardItemModel *model_;
    QTimer timer_;
    QElapsedTimer elapsed_;
    std::vector<std::unique_ptr<FadeWrapper>> cells_;
};
