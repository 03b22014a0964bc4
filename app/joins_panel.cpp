/*
 * Shows the multicast memberships of each interface as a tree and colours the rows that were
 * joined or left since the previous reading. on_joins_updated rebuilds the whole tree from each
 * reading, so it first saves what the old rows held, which nodes were open and the scroll
 * position, and then puts these back. The generation number rises at every rebuild or clear and
 * goes along with each fade, so that a fade can be told from those of a later tree. The first
 * reading only fills the tree and fits its columns; later ones are compared with the rows before
 * them.
 */
#include "app/joins_panel.h"

#include "app/fade_delegate.h"
#include "app/fade_clock.h"
#include "app/joins_tree.h"
#include "base/logging.h"
#include "workers/joins_monitor.h"

#include <QHash>
#include <QScrollBar>
#include <QSet>
#include <QStandardItemModel>
#include <QTreeView>
#include <algorithm>

// The fade clock is built from joins_model_, so the model has to be declared before it. The view
// does not own its model: the model is a child of the panel.
JoinsPanel::JoinsPanel(QTreeView *tree, const QList<InterfaceConfig> &interfaces)
    : tree_(tree), interfaces_(interfaces), joins_model_(new QStandardItemModel(this)),
      fades_(std::make_unique<FadeClock>(tree, joins_model_))
{
    joins_model_->setHorizontalHeaderLabels({QStringLiteral("Scope"), QStringLiteral("References"),
                                             QStringLiteral("Last"), QStringLiteral("Address")});
    tree_->setModel(joins_model_);
    tree_->setItemDelegate(new FadeDelegate(tree_));
    // Every row is one line of text; without this each fade step makes the
    // tree measure its rows again.
    tree_->setUniformRowHeights(true);
}

JoinsPanel::~JoinsPanel()
{
    // The model is a child object and still exists here, so the fades stop while their items are
    // alive.
    stop_fades();
}

void JoinsPanel::stop_fades()
{
    fades_->stop();
}

void JoinsPanel::clear()
{
    // Raised before the rows go, so that fades of the old tree no longer match. With joins_seeded_
    // reset, the next reading counts as a first one and colours nothing.
    ++joins_generation_;
    stop_fades();
    joins_model_->removeRows(0, joins_model_->rowCount());
    joins_seeded_ = false;
}

void JoinsPanel::on_adapter_list()
{
    if (adapter_list_seen_)
        return;
    adapter_list_seen_ = true;
    // Only the first adapter list matters here. If the tree is already filled, its columns are
    // fitted again at the next reading; if not, the first render fits them anyway.
    refit_joins_columns_ = joins_seeded_;
}

void JoinsPanel::on_joins_updated(const QByteArray &joins)
{
    const QString text = decode_utf8_dropping_invalid(joins);
    const QList<InterfaceBlock> blocks = parse_interfaces(text);
    QHash<quint32, InterfaceConfig> adapters_by_index;
    for (const InterfaceConfig &config : interfaces_)
        adapters_by_index.insert(config.interface_index, config);

    // Text that yields no interface leaves the tree alone, while truly empty text goes on and
    // empties it.
    if (blocks.isEmpty() && !text.trimmed().isEmpty()) {
        window_log().warning(QStringLiteral(
            "parse_interfaces returned no interfaces for non-empty netsh output; leaving current joins tree "
            "unchanged (possible localized netsh output)"));
        return;
    }
    const bool first_render = !joins_seeded_;

    // Everything is kept under the interface's key, not its label or row number, because both may
    // differ in the new reading.
    QSet<QString> expanded;
    QHash<QString, QHash<QString, QString>> old_references;
    QHash<QString, QString> old_labels;
    for (int i = 0; i < joins_model_->rowCount(); ++i) {
        QStandardItem *node = joins_model_->item(i, 0);
        const QString key = node->data(INTERFACE_KEY_ROLE).toString();
        old_labels.insert(key, node->text());
        if (tree_->isExpanded(node->index()))
            expanded.insert(key);
        QHash<QString, QString> references;
        for (int r = 0; r < node->rowCount(); ++r) {
            const QString group = node->child(r, 3)->text();
            references.insert(group, node->child(r, 1)->text());
            const QStandardItem *group_item = node->child(r, 0);
            for (int k = 0; k < group_item->rowCount(); ++k) {
                // The key is built from all four cell texts, just as it is later built from the
                // parsed row; the two must stay the same or every source would look new.
                QStringList source;
                for (int column = 0; column < 4; ++column)
                    source << group_item->child(k, column)->text();
                references.insert(source_row_key(group, source), source[1]);
            }
        }
        old_references.insert(key, references);
    }
    // Read before the rows are removed, since an empty tree has nothing to scroll.
    const int scroll = tree_->verticalScrollBar()->value();

    ++joins_generation_;
    // Fades stop before removeRows, which deletes the items they were given.
    stop_fades();
    joins_model_->removeRows(0, joins_model_->rowCount());

    bool rows_changed = false;
    for (const InterfaceBlock &block : blocks) {
        auto *node = new QStandardItem(interface_label(block.key, adapters_by_index));
        node->setEditable(false);
        node->setData(block.key, INTERFACE_KEY_ROLE);
        const QHash<QString, QString> old = old_references.value(block.key);
        bool changed = false;
        // Fades are collected here and begun after the node has joined the model; until then its
        // items have no valid index in it.
        QList<QList<QStandardItem *>> fading;
        QStandardItem *group_item = nullptr;  // the group row the source rows below it belong to
        QString group_address;
        for (const QStringList &row : block.rows) {
            QList<QStandardItem *> items;
            for (const QString &field : row) {
                items.append(new QStandardItem(field));
                items.last()->setEditable(false);
            }
            // A source row that comes before any group row has no parent to go under and is
            // treated as a group row.
            const bool source = group_item && is_source_row(row);
            const QString key = source ? source_row_key(group_address, row) : row[3];
            const auto found = old.constFind(key);
            // A key that was not in the old tree is passed as nullopt, which sets a new row apart
            // from one whose count changed. Only rows of the new reading are compared, so a row
            // that is simply gone from it gets no colour.
            const RowChange change =
                compare_references(found == old.constEnd() ? std::nullopt : std::optional<QString>(*found), row[1]);
            if (!first_render) {
                if (change == RowChange::Joined || change == RowChange::Left) {
                    const QString colour =
                        change == RowChange::Joined ? QStringLiteral("green") : QStringLiteral("red");
                    for (QStandardItem *item : items) {
                        item->setData(1.0, FADE_ROLE);
                        item->setData(colour, FADE_COLOR_ROLE);
                    }
                    fading.append(items);
                }
                // Any change opens the interface, also one that is neither a join nor a leave and
                // so has no colour.
                if (change != RowChange::Unchanged)
                    changed = true;
            }
            if (source) {
                group_item->appendRow(items);
            } else {
                node->appendRow(items);
                group_item = items.first();
                group_address = row[3];
            }
        }
        joins_model_->appendRow(node);
        rows_changed = rows_changed || changed;
        // Opened even if the user had it closed, so that the change can be seen.
        if (changed)
            expanded.insert(block.key);
        for (const QList<QStandardItem *> &items : fading) {
            for (QStandardItem *item : items)
                start_fade(item);
        }
    }
    fades_->start();

    // Nodes not in the saved set are closed explicitly.
    for (int i = 0; i < joins_model_->rowCount(); ++i) {
        QStandardItem *node = joins_model_->item(i, 0);
        tree_->setExpanded(node->index(), expanded.contains(node->data(INTERFACE_KEY_ROLE).toString()));
    }
    show_sources();
    // Comes after the expansion, because the scroll range depends on which rows are open.
    tree_->verticalScrollBar()->setValue(scroll);

    if (first_render) {
        fit_joins_columns();
        // The fit above left every node open. Closing all of them closes the groups too, so
        // show_sources opens those again for when the user opens an interface.
        tree_->collapseAll();
        show_sources();
        joins_seeded_ = true;
    } else if (relabelled(old_labels) && widest_label() > tree_->columnWidth(0)) {
        // An adapter change gave a node a longer label than the column holds;
        // widen only that column, so the user's other widths stay.
        tree_->resizeColumnToContents(0);
        // Drops a full fit still waiting, which would overwrite the user's widths in the other
        // columns.
        refit_joins_columns_ = false;
    } else if (std::exchange(refit_joins_columns_, false)) {
        // The first adapter list arrived after the first render and turned the
        // bare names into longer labels; fit once more so they are not cut.
        fit_joins_columns();
        // fit_joins_columns opened every node, so the saved expansion and the scroll position are
        // restored a second time.
        for (int i = 0; i < joins_model_->rowCount(); ++i) {
            QStandardItem *node = joins_model_->item(i, 0);
            tree_->setExpanded(node->index(),
                                            expanded.contains(node->data(INTERFACE_KEY_ROLE).toString()));
        }
        tree_->verticalScrollBar()->setValue(scroll);
    }
    if (!first_render && rows_changed)
        widen_to_new_rows();
}

void JoinsPanel::widen_to_new_rows()
{
    // New rows (a source's "Include", a longer address) widen a column that
    // would cut them; a column is never narrowed, so the user's widths stay.
    for (int column = 1; column < joins_model_->columnCount(); ++column) {
        // The view is resized to its contents first and then put back if that made it narrower: a
        // width of 120 stays for contents of 90 and becomes 150 for contents of 150. Column 0 is
        // left to the label check in on_joins_updated.
        const int before = tree_->columnWidth(column);
        tree_->resizeColumnToContents(column);
        if (tree_->columnWidth(column) < before)
            tree_->setColumnWidth(column, before);
    }
}

bool JoinsPanel::relabelled(const QHash<QString, QString> &old_labels) const
{
    for (int i = 0; i < joins_model_->rowCount(); ++i) {
        const QStandardItem *node = joins_model_->item(i, 0);
        // An interface that was not in the old tree does not count as relabelled.
        const auto old = old_labels.constFind(node->data(INTERFACE_KEY_ROLE).toString());
        if (old != old_labels.constEnd() && *old != node->text())
            return true;
    }
    return false;
}

int JoinsPanel::widest_label() const
{
    int widest = 0;
    for (int i = 0; i < joins_model_->rowCount(); ++i)
        widest = std::max(widest, tree_->fontMetrics().horizontalAdvance(joins_model_->item(i, 0)->text()));
    // The node's indentation and the cell's own padding come on top of the text.
    return widest + tree_->indentation();
}

void JoinsPanel::show_sources()
{
    // A group's sources are what its membership is: shown whenever its
    // interface is open, without a second click.
    for (int i = 0; i < joins_model_->rowCount(); ++i) {
        // Opening a group inside a closed interface does not open the interface; the state takes
        // effect once the user does.
        const QStandardItem *node = joins_model_->item(i, 0);
        for (int r = 0; r < node->rowCount(); ++r) {
            const QStandardItem *group = node->child(r, 0);
            if (group->hasChildren())
                tree_->setExpanded(group->index(), true);
        }
    }
}

void JoinsPanel::on_memberships(const platform::MembershipRecords &records)
{
    // Replaces the earlier set as a whole. The tips sit on the items, so a rebuilt tree has none
    // until they are set again.
    unlisted_sources_ = unlisted_source_groups(records);
    mark_unlisted_sources();
}

void JoinsPanel::mark_unlisted_sources()
{
    // On the whole row, whichever cell the pointer rests on. Rows of another
    // reading lose the tip they no longer earn.
    const QString tip = unlisted_sources_tip();
    for (int i = 0; i < joins_model_->rowCount(); ++i) {
        const QStandardItem *node = joins_model_->item(i, 0);
        const QString key = node->data(INTERFACE_KEY_ROLE).toString();
        for (int r = 0; r < node->rowCount(); ++r) {
            // The interface's key is part of the lookup, because the same group can be joined on
            // several interfaces.
            const bool unlisted = unlisted_sources_.contains(group_row_key(key, node->child(r, 3)->text()));
            for (int column = 0; column < node->columnCount(); ++column) {
                if (QStandardItem *cell = node->child(r, column))
                    cell->setToolTip(unlisted ? tip : QString());
            }
        }
    }
}

void JoinsPanel::fit_joins_columns()
{
    // Fitted with every node open, so rows of collapsed nodes count too.
    tree_->expandAll();
    for (int column = 0; column < joins_model_->columnCount(); ++column)
        tree_->resizeColumnToContents(column);
}

std::size_t JoinsPanel::running_fades() const
{
    return fades_->running();
}

void JoinsPanel::start_fade(QStandardItem *item)
{
    // Hands over the generation at the start and a way to read the current one, so that the two
    // can be compared later.
    fades_->add(item, joins_generation_, [this] { return joins_generation_; });
}
