#pragma once

#include "platform/joins_listing.h"
#include "workers/interface_config.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <memory>
#include <utility>
#include <vector>

class FadeClock;
class QStandardItem;
class QStandardItemModel;
class QTreeView;

// The joins tree: its model, the rebuild from each membership listing with the
// green and red change colours, the fades, and the column fit. The adapter list
// it labels interface nodes with is the window's.
class JoinsPanel : public QObject {
    Q_OBJECT
public:
    JoinsPanel(QTreeView *tree, const QList<InterfaceConfig> &interfaces);
    ~JoinsPanel() override;

    void on_joins_updated(const QByteArray &joins);
    // The same reading's records, handed over right after its listing: group
    // rows whose sources the system does not list say so.
    void on_memberships(const platform::MembershipRecords &records);
    // Called with every adapter list: the first one may turn bare interface
    // names into longer labels after the first render.
    void on_adapter_list();
    // Forgets the tree, so the next listing renders quietly as the first did.
    void clear();

    QStandardItemModel *model() const { return joins_model_; }
    bool seeded() const { return joins_seeded_; }
    int generation() const { return joins_generation_; }
    std::size_t running_fades() const;

private:
    void start_fade(QStandardItem *item);
    void stop_fades();
    void fit_joins_columns();
    void show_sources();  // opens every group row that has source rows
    void mark_unlisted_sources();  // the tooltip on the rows of unlisted_sources_
    // Whether a node kept its key but not its label since the last listing.
    bool relabelled(const QHash<QString, QString> &old_labels) const;
    int widest_label() const;
    void widen_to_new_rows();

    QTreeView *tree_;
    const QList<InterfaceConfig> &interfaces_;
    QStandardItemModel *joins_model_;
    std::unique_ptr<FadeClock> fades_;  // every fading cell of the current rebuild
    bool joins_seeded_ = false;
    int joins_generation_ = 0;
    bool adapter_list_seen_ = false;
    bool refit_joins_columns_ = false;  // once, when the first adapter list relabels the tree
    QSet<QString> unlisted_sources_;    // group_row_key()s of the last records
};
