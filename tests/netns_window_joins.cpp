// The joins tree of the real window over the kernel's real membership table:
// a Join on the veth adapter flashes its row green under gva0's node and opens
// it, a Leave makes the row vanish without a flash, and the references that
// other sockets add and drop colour the row green and red.
//
// The test process lives in namespace a (lo, gva0 10.77.0.1); the window's
// joins monitor reads that namespace's table.

#include "app/joins_tree.h"
#include "window_netns_support.h"

#include <QStandardItemModel>
#include <QtTest/QtTest>

using namespace window_netns;

namespace {

const QStringList GREEN_ROW{"green", "green", "green", "green"};
const QStringList RED_ROW{"red", "red", "red", "red"};
const QStringList PLAIN_ROW{"", "", "", ""};

} // namespace

class NetnsWindowJoins : public QObject {
    Q_OBJECT

    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<TempAppData> app_data_;
    std::unique_ptr<GravelinWindow> window_;
    std::unique_ptr<JoinsRecorder> joins_;
    QString key_;
    int port_ = 47300;

    QModelIndex node_index(const QString &key) const
    {
        for (int i = 0; i < window_->joins_panel().model()->rowCount(); ++i) {
            if (window_->joins_panel().model()->item(i, 0)->data(INTERFACE_KEY_ROLE).toString() == key)
                return window_->joins_panel().model()->index(i, 0);
        }
        return {};
    }

    // The row of the group under gva0 in snapshot i, with its cell colours.
    QStringList colours_in(int i) const
    {
        const JoinsNode *node = joins_->snapshots[i].node(key_);
        const int r = node ? node->row_of(GROUP) : -1;
        return r < 0 ? QStringList{} : node->colours[r];
    }

private slots:
    void initTestCase()
    {
        GRAVELIN_ENTER_NAMESPACE_A(pair_);
        key_ = veth_key();
    }
    void cleanupTestCase() { pair_.reset(); }

    // A shown window started on gva0; its tree past the first render.
    void init()
    {
        ++port_;
        app_data_ = std::make_unique<TempAppData>();
        window_ = make_window();
        window_->show();
        joins_ = std::make_unique<JoinsRecorder>(*window_);
        const QString error = start_on_veth(*window_, port_);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The tree shows gva0 (it always holds 224.0.0.1) without the group.
        const JoinsSnapshot now = joins_snapshot(*window_);
        QVERIFY(window_->joins_panel().seeded());
        QVERIFY2(now.node(key_), qPrintable(key_));
        QVERIFY(!now.row(key_, QStringLiteral("224.0.0.1")).isEmpty());
        QVERIFY(now.row(key_, GROUP).isEmpty());
    }
    void cleanup()
    {
        joins_.reset();
        window_.reset();
        app_data_.reset();
    }

    void join_flashes_green_and_leave_removes_the_row()
    {
        window_->current_joins_tree->collapseAll();
        const int before = joins_->snapshots.size();
        window_->join_btn->click();
        QCOMPARE(kernel_references(key_, GROUP), QStringLiteral("1"));

        // The first rebuild that shows the group (the forced refresh after the
        // join, or a poll that read the table just before it) flashes it.
        const int shown = joins_->wait_for(
            before, key_, GROUP, [](const QStringList &row) { return !row.isEmpty(); }, 5000);
        QVERIFY2(shown >= 0, "the joined group never showed up in the joins tree");
        const JoinsSnapshot &flash = joins_->snapshots[shown];
        const JoinsNode *node = flash.node(key_);
        QCOMPARE(node->label, QStringLiteral("gva0 -- ['10.77.0.1']"));
        QCOMPARE(node->rows[node->row_of(GROUP)].mid(0, 2), (QStringList{"0", "1"}));
        QCOMPARE(node->colours[node->row_of(GROUP)], GREEN_ROW);
        for (double fade : node->fades[node->row_of(GROUP)])
            QVERIFY2(fade > 0.0 && fade <= 1.0, qPrintable(QString::number(fade)));
        QVERIFY(node->expanded);
        // Only the new row flashes: four fades, one per cell, and the
        // all-hosts row beside it stays plain.
        QCOMPARE(flash.animations, std::size_t(4));
        QCOMPARE(node->colours[node->row_of(QStringLiteral("224.0.0.1"))], PLAIN_ROW);
        // Loopback's node did not change and stays shut.
        const JoinsNode *lo = flash.node(QStringLiteral("Interface 1: lo"));
        QVERIFY(lo);
        QVERIFY(!lo->expanded);
        // The tree on screen agrees once the queue is handled.
        QTest::qWait(50);
        QVERIFY(window_->current_joins_tree->isExpanded(node_index(key_)));

        // Leave: the row vanishes at the next listing, flashing nothing and
        // opening nothing.
        window_->current_joins_tree->collapseAll();
        const int before_leave = joins_->snapshots.size();
        window_->leave_btn->click();
        QCOMPARE(kernel_references(key_, GROUP), QString());
        const int gone = joins_->wait_for(
            before_leave, key_, GROUP, [](const QStringList &row) { return row.isEmpty(); }, 5000);
        QVERIFY2(gone >= 0, "the left group stayed in the joins tree");
        QTest::qWait(50);
        for (int i = before_leave; i < joins_->snapshots.size(); ++i) {
            const JoinsNode *n = joins_->snapshots[i].node(key_);
            QVERIFY(n);
            for (const QStringList &colours : n->colours)
                QCOMPARE(colours, PLAIN_ROW);
        }
        QVERIFY(joins_snapshot(*window_).row(key_, GROUP).isEmpty());
        QVERIFY(!window_->current_joins_tree->isExpanded(node_index(key_)));
        QVERIFY(node_index(key_).isValid());
    }

    void references_of_other_sockets_flash_green_then_red()
    {
        window_->join_btn->click();
        QVERIFY(joins_->wait_for(0, key_, GROUP, [](const QStringList &row) { return !row.isEmpty(); }, 5000) >= 0);

        // A second socket joins the same group: References 1 -> 2 reaches the
        // window through the monitor's own polling (every 3 s), in green.
        window_->current_joins_tree->collapseAll();
        MemberSocket other;
        QVERIFY(other.join(GROUP));
        QCOMPARE(kernel_references(key_, GROUP), QStringLiteral("2"));
        int from = joins_->snapshots.size();
        const int up = joins_->wait_for(
            from, key_, GROUP, [](const QStringList &row) { return row.value(1) == QLatin1String("2"); }, 8000);
        QVERIFY2(up >= 0, "References 2 never reached the joins tree");
        QCOMPARE(colours_in(up), GREEN_ROW);
        QVERIFY(joins_->snapshots[up].node(key_)->expanded);

        // It closes: 2 -> 1 in red, and the node opens again.
        window_->current_joins_tree->collapseAll();
        other.close();
        QCOMPARE(kernel_references(key_, GROUP), QStringLiteral("1"));
        from = joins_->snapshots.size();
        const int down = joins_->wait_for(
            from, key_, GROUP, [](const QStringList &row) { return row.value(1) == QLatin1String("1"); }, 8000);
        QVERIFY2(down >= 0, "References 1 never came back to the joins tree");
        QCOMPARE(colours_in(down), RED_ROW);
        QVERIFY(joins_->snapshots[down].node(key_)->expanded);

        // The window's own Stop closes its socket: the kernel drops the group
        // and the next listing shows it gone.
        // A diagnosis of the silent group that is still listening holds its
        // own membership until its listen ends (a few seconds at most).
        window_->start_stop_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(kernel_references(key_, GROUP), QString(), 10000);
        from = joins_->snapshots.size();
        QVERIFY(joins_->wait_for(from, key_, GROUP, [](const QStringList &row) { return row.isEmpty(); }, 8000) >= 0);
    }
};

QTEST_MAIN(NetnsWindowJoins)
#include "netns_window_joins.moc"
