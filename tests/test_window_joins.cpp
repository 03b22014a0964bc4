// The joins tree: rebuilds, highlights, expansion, labels and the painted fade.
#include "app/fade_delegate.h"
#include "app/fade_wrapper.h"
#include "app/joins_tree.h"
#include "app/gravelin_window.h"
#include "app/joins_panel.h"
#include "app/socket_controls.h"
#include "app/traffic_table.h"
#include "platform/joins_listing.h"
#include "workers/interface_monitor.h"
#include "workers/joins_monitor.h"
#include "workers/multicast_group_control.h"
#include "window_support.h"

#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QtTest/QtTest>

namespace {

QByteArray listing(const QList<QPair<QString, QStringList>> &blocks)
{
    QByteArray out;
    for (const auto &[header, rows] : blocks) {
        out += "\r\n" + header.toUtf8() + "\r\n\r\nScope       References  Last  Address\r\n"
               "----------  ----------  ----  ---------------------------------\r\n";
        for (const QString &row : rows)
            out += row.toUtf8() + "\r\n";
    }
    return out;
}

struct Shown {
    QString label;
    bool expanded;
    QList<QStringList> rows;
    QStringList colours;  // per row: "green", "red" or ""
};

QList<Shown> shown(const GravelinWindow &window)
{
    QList<Shown> nodes;
    for (int i = 0; i < window.joins_panel().model()->rowCount(); ++i) {
        QStandardItem *node = window.joins_panel().model()->item(i, 0);
        Shown s{node->text(), window.current_joins_tree->isExpanded(node->index()), {}, {}};
        for (int r = 0; r < node->rowCount(); ++r) {
            QStringList row;
            for (int c = 0; c < 4; ++c)
                row.append(node->child(r, c)->text());
            s.rows.append(row);
            s.colours.append(node->child(r, 0)->data(FADE_COLOR_ROLE).toString());
        }
        nodes.append(s);
    }
    return nodes;
}

const QString ETH = QStringLiteral("Interface 7: Ethernet");
const QString LOOP = QStringLiteral("Interface 1: Loopback Pseudo-Interface 1");

} // namespace

class TestWindowJoins : public QObject {
    Q_OBJECT

    std::unique_ptr<TempAppData> app_data;
    std::unique_ptr<GravelinWindow> window;

private slots:
    void init()
    {
        app_data = std::make_unique<TempAppData>();
        window = make_window();
        // Keep the real monitors out from here on: this test hands the listings
        // and adapters over itself, starting from a tree that was never shown.
        disconnect(window->joins_monitor().signals_carrier(), nullptr, &window->joins_panel(), nullptr);
        disconnect(window->interface_monitor().signals_carrier(), nullptr, window.get(), nullptr);
        window->joins_panel().clear();
        window->on_interface_list({});
        window->show();
    }
    void cleanup()
    {
        window.reset();
        app_data.reset();
    }

    void sequence_of_listings()
    {
        const QString rowA = QStringLiteral("0                    1  Yes   239.255.255.250");
        const QString rowB = QStringLiteral("0                    2  Yes   224.0.0.251");
        // First render: quiet, everything collapsed, columns fitted to all rows.
        window->joins_panel().on_joins_updated(listing({{LOOP, {rowA}}, {ETH, {"0  0  Yes  224.0.0.1", rowB}}}));
        QList<Shown> s = shown(*window);
        QCOMPARE(s.size(), 2);
        QCOMPARE(s[0].label, QStringLiteral("Loopback Pseudo-Interface 1"));
        QVERIFY(!s[0].expanded && !s[1].expanded);
        QCOMPARE(s[1].colours, (QStringList{"", ""}));
        QVERIFY(window->joins_panel().seeded());
        QVERIFY(window->current_joins_tree->columnWidth(3) >=
                window->current_joins_tree->fontMetrics().horizontalAdvance(QStringLiteral("239.255.255.250")));

        // A new row flashes green and opens its node; the other node stays shut.
        window->joins_panel().on_joins_updated(listing({{LOOP, {rowA}}, {ETH, {"0  0  Yes  224.0.0.1", rowB, "0  1  Yes  239.254.12.16"}}}));
        s = shown(*window);
        QVERIFY(!s[0].expanded);
        QVERIFY(s[1].expanded);
        QCOMPARE(s[1].colours, (QStringList{"", "", "green"}));
        QCOMPARE(window->joins_panel().running_fades(), size_t(4));

        // 1 -> 2 green, 2 -> 1 red, 0 -> 00 opens without colour.
        window->current_joins_tree->collapseAll();
        window->joins_panel().on_joins_updated(listing({{LOOP, {"0  2  Yes  239.255.255.250"}}, {ETH, {"0  00  Yes  224.0.0.1", "0  1  Yes  224.0.0.251", "0  1  Yes  239.254.12.16"}}}));
        s = shown(*window);
        QCOMPARE(s[0].colours, (QStringList{"green"}));
        QCOMPARE(s[1].colours, (QStringList{"", "red", ""}));
        QVERIFY(s[0].expanded && s[1].expanded);

        // A vanished row is silent and opens nothing.
        window->current_joins_tree->collapseAll();
        window->joins_panel().on_joins_updated(listing({{LOOP, {"0  2  Yes  239.255.255.250"}}, {ETH, {"0  00  Yes  224.0.0.1", "0  1  Yes  224.0.0.251"}}}));
        s = shown(*window);
        QVERIFY(!s[0].expanded && !s[1].expanded);
        QCOMPARE(s[1].colours, (QStringList{"", ""}));
        QVERIFY((window->joins_panel().running_fades() == 0));

        // A renamed interface is a new block: all its rows green, node open.
        window->joins_panel().on_joins_updated(listing({{LOOP, {"0  2  Yes  239.255.255.250"}}, {"Interface 7: Ethernet 2", {"0  00  Yes  224.0.0.1"}}}));
        s = shown(*window);
        QCOMPARE(s[1].label, QStringLiteral("Ethernet 2"));
        QCOMPARE(s[1].colours, (QStringList{"green"}));
        QVERIFY(s[1].expanded);

        // Text without a header line: warning, tree untouched.
        LogCapture log;
        const int generation = window->joins_panel().generation();
        window->joins_panel().on_joins_updated(QByteArray("Schnittstelle 7: Ethernet\r\n0 1 Ja 224.0.0.1\r\n"));
        QCOMPARE(log.lines(), (QStringList{
            "WARNING:Gravelin:parse_interfaces returned no interfaces for non-empty netsh output; leaving current "
            "joins tree unchanged (possible localized netsh output)"}));
        QCOMPARE(window->joins_panel().generation(), generation);
        QCOMPARE(shown(*window).size(), 2);

        // A blank listing empties the tree without a warning.
        log.clear();
        window->joins_panel().on_joins_updated(QByteArray(" \r\n\r\n"));
        QCOMPARE(window->joins_panel().model()->rowCount(), 0);
        QVERIFY(log.lines().isEmpty());
    }

    // Source rows sit under their group row, open whenever their interface is,
    // and flash like group rows when they come or their count changes.
    void sources_under_their_group()
    {
        const QString group = QStringLiteral("0   2  No   232.1.1.1");
        const QString other = QStringLiteral("0   1  No   239.254.12.16");
        const QString source2 = QStringLiteral("Source   1  Include  10.0.0.2");
        const auto source_rows = [this](int node, int row) {
            QList<QStringList> rows;
            const QStandardItem *item = window->joins_panel().model()->item(node, 0)->child(row, 0);
            for (int r = 0; r < item->rowCount(); ++r) {
                QStringList texts;
                for (int c = 0; c < 4; ++c)
                    texts.append(item->child(r, c)->text() + QLatin1Char('/') +
                                 item->child(r, c)->data(FADE_COLOR_ROLE).toString());
                rows.append(texts);
            }
            return rows;
        };
        const auto group_open = [this](int node, int row) {
            return window->current_joins_tree->isExpanded(
                window->joins_panel().model()->item(node, 0)->child(row, 0)->index());
        };

        window->joins_panel().on_joins_updated(listing({{ETH, {group, source2, other}}}));
        QList<Shown> s = shown(*window);
        QCOMPARE(s[0].rows, (QList<QStringList>{{"0", "2", "No", "232.1.1.1"}, {"0", "1", "No", "239.254.12.16"}}));
        QVERIFY(!s[0].expanded);
        QVERIFY(group_open(0, 0));
        QCOMPARE(source_rows(0, 0), (QList<QStringList>{{"Source/", "1/", "Include/", "10.0.0.2/"}}));
        QCOMPARE(source_rows(0, 1), QList<QStringList>{});
        // Fitted with the sources shown: the source column takes their width too.
        QVERIFY(window->current_joins_tree->columnWidth(2) >=
                window->current_joins_tree->fontMetrics().horizontalAdvance(QStringLiteral("Include")));

        // A second source flashes green and opens the interface; the first stays plain.
        window->joins_panel().on_joins_updated(
            listing({{ETH, {group, source2, "Source   1  Include  10.0.0.3", other}}}));
        s = shown(*window);
        QVERIFY(s[0].expanded);
        QCOMPARE(s[0].colours, (QStringList{"", ""}));
        QCOMPARE(source_rows(0, 0), (QList<QStringList>{{"Source/", "1/", "Include/", "10.0.0.2/"},
                                                        {"Source/green", "1/green", "Include/green", "10.0.0.3/green"}}));
        QCOMPARE(window->joins_panel().running_fades(), size_t(4));

        // The same source under another group is another row; a count going
        // down flashes red; a source that went is silent.
        window->current_joins_tree->collapseAll();
        window->joins_panel().on_joins_updated(listing(
            {{ETH, {group, "Source   0  Include  10.0.0.3", other, "Source   1  Include  10.0.0.2"}}}));
        s = shown(*window);
        QVERIFY(s[0].expanded);
        QVERIFY(group_open(0, 0) && group_open(0, 1));
        QCOMPARE(source_rows(0, 0), (QList<QStringList>{{"Source/red", "0/red", "Include/red", "10.0.0.3/red"}}));
        QCOMPARE(source_rows(0, 1),
                 (QList<QStringList>{{"Source/green", "1/green", "Include/green", "10.0.0.2/green"}}));

        // A source row before any group row has no group: it stays a row of its own.
        window->joins_panel().on_joins_updated(listing({{ETH, {source2, group}}}));
        s = shown(*window);
        QCOMPARE(s[0].rows, (QList<QStringList>{{"Source", "1", "Include", "10.0.0.2"}, {"0", "2", "No", "232.1.1.1"}}));
    }

    // IPv6 memberships, rendered from records as the platform does, sit under
    // their adapter beside the IPv4 ones and flash the same way.
    void ipv6_rows_flash_under_their_adapter()
    {
        using platform::MembershipFamily;
        using platform::MembershipRecord;
        const auto v4 = [](const char *group, uint32_t users) {
            return MembershipRecord{7, "Ethernet", MembershipFamily::ipv4, group, users, true, {}};
        };
        const auto v6 = [](const char *group, uint32_t users, std::vector<platform::MembershipSource> sources = {}) {
            return MembershipRecord{7, "Ethernet", MembershipFamily::ipv6, group, users, false, std::move(sources)};
        };
        const auto show = [this](const platform::MembershipRecords &records) {
            const std::string text = platform::render_joins_listing(records);
            window->joins_panel().on_joins_updated(QByteArray(text.data(), qsizetype(text.size())));
        };

        show({v4("224.0.0.1", 1), v6("ff02::1", 1), v6("ff0e::1234", 1)});
        QList<Shown> s = shown(*window);
        QCOMPARE(s.size(), 1);
        QCOMPARE(s[0].rows, (QList<QStringList>{{"0", "1", "Yes", "224.0.0.1"},
                                                {"0", "1", "No", "ff02::1"},
                                                {"0", "1", "No", "ff0e::1234"}}));
        QVERIFY(!s[0].expanded);

        // A new IPv6 group and a second socket on one flash green, and the
        // adapter opens; the IPv4 row stays plain.
        show({v4("224.0.0.1", 1), v6("ff02::1", 1), v6("ff0e::1234", 2),
              v6("ff3e::8000:1", 1, {{"2001:db8::5", true, 1}})});
        s = shown(*window);
        QVERIFY(s[0].expanded);
        QCOMPARE(s[0].rows.size(), 4);
        QCOMPARE(s[0].colours, (QStringList{"", "", "green", "green"}));
        const QStandardItem *group = window->joins_panel().model()->item(0, 0)->child(3, 0);
        QCOMPARE(group->rowCount(), 1);
        QCOMPARE(group->child(0, 3)->text(), QStringLiteral("2001:db8::5"));
        QCOMPARE(group->child(0, 0)->data(FADE_COLOR_ROLE).toString(), QStringLiteral("green"));

        // A socket leaving flashes red; a group that went is silent.
        show({v4("224.0.0.1", 1), v6("ff02::1", 1), v6("ff0e::1234", 1)});
        s = shown(*window);
        QCOMPARE(s[0].colours, (QStringList{"", "", "red"}));
    }

    // A group whose sources the system does not list keeps no made-up
    // source rows and says so on its whole row; the tip goes when a later
    // reading shows the sources, and stays off groups whose sources are known.
    void unlisted_sources_say_so()
    {
        using platform::MembershipFamily;
        using platform::MembershipRecord;
        const auto tips = [this](int node) {
            QStringList out;
            const QStandardItem *item = window->joins_panel().model()->item(node, 0);
            for (int r = 0; r < item->rowCount(); ++r) {
                QStringList row;
                for (int c = 0; c < 4; ++c)
                    row << (item->child(r, c)->toolTip() == unlisted_sources_tip() ? "tip"
                            : item->child(r, c)->toolTip().isEmpty()             ? "-"
                                                                                  : "other");
                out << row.join(QLatin1Char(' '));
            }
            return out;
        };
        const auto show = [this](const platform::MembershipRecords &records) {
            const std::string text = platform::render_joins_listing(records);
            window->joins_panel().on_joins_updated(QByteArray(text.data(), qsizetype(text.size())));
            window->joins_panel().on_memberships(records);
        };
        MembershipRecord plain{7, "Ethernet", MembershipFamily::ipv4, "239.1.1.1", 1, false, {}, false};
        MembershipRecord hidden{7, "Ethernet", MembershipFamily::ipv4, "232.1.1.1", 1, false, {}, true};
        MembershipRecord hidden_v6{7, "Ethernet", MembershipFamily::ipv6, "ff3e::1", 1, false, {}, true};
        MembershipRecord other_adapter{3, "eth1", MembershipFamily::ipv4, "232.1.1.1", 1, false, {}, false};

        show({plain, hidden, hidden_v6, other_adapter});
        QList<Shown> s = shown(*window);
        QCOMPARE(s[0].rows, (QList<QStringList>{{"0", "1", "No", "239.1.1.1"}, {"0", "1", "No", "232.1.1.1"},
                                                {"0", "1", "No", "ff3e::1"}}));
        QCOMPARE(window->joins_panel().model()->item(0, 0)->child(1, 0)->rowCount(), 0);
        QCOMPARE(tips(0), (QStringList{"- - - -", "tip tip tip tip", "tip tip tip tip"}));
        QCOMPARE(tips(1), QStringList{"- - - -"});  // the same group on another adapter

        // The sources listed again: rows under the group, no tip.
        hidden.sources = {{"10.0.0.2", true, 1}};
        hidden.sources_unknown = false;
        show({hidden, plain, hidden_v6, other_adapter});
        QCOMPARE(tips(0), (QStringList{"- - - -", "- - - -", "tip tip tip tip"}));

        // netsh lists no sources, and writes IPv6 groups its own way: every
        // group's row carries the tip, matched by address, not by spelling.
        const QByteArray netsh = listing({{ETH, {"0  1  Yes  239.1.1.1", "0  1  No  FF3E:0::1"}}});
        window->joins_panel().on_joins_updated(netsh);
        window->joins_panel().on_memberships(platform::parse_joins_listing(netsh.toStdString()));
        QCOMPARE(tips(0), (QStringList{"tip tip tip tip", "tip tip tip tip"}));
    }

    void guarded_first_listing_keeps_first_render_pending()
    {
        LogCapture log;
        window->joins_panel().on_joins_updated(QByteArray("no header here at all\n"));
        QVERIFY(!window->joins_panel().seeded());
        window->joins_panel().on_joins_updated(listing({{ETH, {"0 1 Yes 239.1.1.1"}}}));
        QCOMPARE(shown(*window)[0].colours, (QStringList{""}));
        QVERIFY(window->joins_panel().seeded());
    }

    void labels_follow_the_adapter_list()
    {
        InterfaceConfig eth;
        eth.interface_index = 7;
        eth.ip_addresses = {"192.0.2.15", "fe80::1", "198.51.100.7"};
        InterfaceConfig v6;
        v6.interface_index = 9;
        v6.ip_addresses = {"fe80::9"};
        window->on_interface_list({eth, v6});
        window->joins_panel().on_joins_updated(listing({{ETH, {}}, {"Interface 9: Wi-Fi", {}}, {"Interface 12:", {}}, {"Interface 3: Other", {}}}));
        QStringList labels;
        for (const Shown &s : shown(*window))
            labels.append(s.label);
        QCOMPARE(labels, (QStringList{"Ethernet -- ['192.0.2.15', '198.51.100.7']", "Wi-Fi", "Interface 12:", "Other"}));
        // An unchanged listing relabels without flashing.
        window->on_interface_list({});
        window->joins_panel().on_joins_updated(listing({{ETH, {"0 1 Yes 239.1.1.1"}}}));
        window->joins_panel().on_joins_updated(listing({{ETH, {"0 1 Yes 239.1.1.1"}}}));
        QCOMPARE(shown(*window)[0].colours, (QStringList{""}));
        QCOMPARE(shown(*window)[0].label, QStringLiteral("Ethernet"));
    }

    void first_adapter_list_refits_the_labels()
    {
        // A window whose first joins listing comes before its first adapter list.
        TempAppData own_app_data;
        GravelinWindow fresh;
        fresh.show();
        const QByteArray bytes = listing({{"Interface 1: lo", {"0 1 Yes 224.0.0.1"}}});
        fresh.joins_panel().on_joins_updated(bytes);
        const int bare = fresh.current_joins_tree->columnWidth(0);
        InterfaceConfig lo;
        lo.interface_index = 1;
        lo.ip_addresses = {"127.0.0.1"};
        fresh.on_interface_list({lo});
        fresh.joins_panel().on_joins_updated(bytes);  // what the forced refresh hands over
        const QString label = QStringLiteral("lo -- ['127.0.0.1']");
        QCOMPARE(fresh.joins_panel().model()->item(0, 0)->text(), label);
        QVERIFY(fresh.current_joins_tree->columnWidth(0) > bare);
        QVERIFY(fresh.current_joins_tree->columnWidth(0) >= fresh.current_joins_tree->fontMetrics().horizontalAdvance(label));
        QVERIFY(!fresh.current_joins_tree->isExpanded(fresh.joins_panel().model()->item(0, 0)->index()));
        // Only once: later widths are the user's.
        fresh.current_joins_tree->setColumnWidth(0, 40);
        fresh.on_interface_list({lo});
        fresh.joins_panel().on_joins_updated(bytes);
        QCOMPARE(fresh.current_joins_tree->columnWidth(0), 40);
    }

    void new_rows_widen_the_columns_that_would_cut_them()
    {
        // A narrow column (fitted to "No", or narrowed by the user); a source
        // arriving later brings "Include", and the column widens; it never narrows.
        const QString group = QStringLiteral("0   1  No   232.1.1.1");
        window->joins_panel().on_joins_updated(listing({{ETH, {group}}}));
        QTreeView *tree = window->current_joins_tree;
        const int include = tree->fontMetrics().horizontalAdvance(QStringLiteral("Include"));
        tree->setColumnWidth(2, 20);
        window->joins_panel().on_joins_updated(listing({{ETH, {group, "Source   1  Include  10.0.0.2"}}}));
        QVERIFY(tree->columnWidth(2) >= include);
        tree->setColumnWidth(3, 500);
        window->joins_panel().on_joins_updated(listing({{ETH, {"0   2  No   232.1.1.1", "Source   1  Include  10.0.0.2"}}}));
        QCOMPARE(tree->columnWidth(3), 500);
    }

    void relabelled_nodes_widen_their_column()
    {
        // After the first fit, a label made longer by an adapter change widens
        // the column; an unchanged label leaves the user's width alone.
        InterfaceConfig lo;
        lo.interface_index = 1;
        lo.description = QStringLiteral("lo");
        lo.ip_addresses = {"127.0.0.1"};
        window->on_interface_list({lo});
        const QByteArray bytes = listing({{"Interface 1: lo", {"0 1 Yes 224.0.0.1"}}});
        window->joins_panel().on_joins_updated(bytes);
        window->joins_panel().on_joins_updated(bytes);
        window->current_joins_tree->setColumnWidth(0, 40);
        window->joins_panel().on_joins_updated(bytes);
        QCOMPARE(window->current_joins_tree->columnWidth(0), 40);
        lo.ip_addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
        window->on_interface_list({lo});
        window->joins_panel().on_joins_updated(bytes);
        const QString label = QStringLiteral("lo -- ['127.0.0.1', '127.0.0.2', '127.0.0.3']");
        QCOMPARE(window->joins_panel().model()->item(0, 0)->text(), label);
        QVERIFY(window->current_joins_tree->columnWidth(0) >=
                window->current_joins_tree->fontMetrics().horizontalAdvance(label));
        // Other columns keep their widths.
        window->current_joins_tree->setColumnWidth(1, 33);
        window->joins_panel().on_joins_updated(bytes);
        QCOMPARE(window->current_joins_tree->columnWidth(1), 33);
    }

    void invalid_utf8_is_dropped_from_key_and_label()
    {
        QByteArray bytes = listing({{"Interface 7: Ethernet", {"0 1 Yes 239.1.1.1"}}});
        bytes.replace("Eth", QByteArray("Eth\xff\xc3", 5));  // a stray byte and a cut sequence
        window->joins_panel().on_joins_updated(bytes);
        QStandardItem *node = window->joins_panel().model()->item(0, 0);
        QCOMPARE(node->text(), QStringLiteral("Ethernet"));
        QCOMPARE(node->data(INTERFACE_KEY_ROLE).toString(), QStringLiteral("Interface 7: Ethernet"));
    }

    void rebuild_keeps_open_nodes_and_scroll()
    {
        QList<QPair<QString, QStringList>> blocks;
        for (int i = 1; i <= 30; ++i) {
            QStringList rows;
            for (int r = 0; r < 5; ++r)
                rows.append(QStringLiteral("0 1 Yes 239.1.%1.%2").arg(i).arg(r));
            blocks.append({QStringLiteral("Interface %1: if%1").arg(i), rows});
        }
        window->resize(1017, 400);
        window->joins_panel().on_joins_updated(listing(blocks));
        window->current_joins_tree->expandAll();
        QTest::qWait(10);
        QScrollBar *bar = window->current_joins_tree->verticalScrollBar();
        QVERIFY(bar->maximum() > 20);
        bar->setValue(bar->maximum() / 2);
        const int value = bar->value();
        // A forced refresh with the same listing during a fade ends it at once.
        window->joins_panel().on_joins_updated(listing(blocks));
        for (const Shown &s : shown(*window)) {
            QVERIFY(s.expanded);
            QCOMPARE(s.colours, QStringList(5, QString()));
        }
        QCOMPARE(bar->value(), value);
        QVERIFY((window->joins_panel().running_fades() == 0));
    }

    void fades_run_out_and_old_fades_write_nothing()
    {
        window->joins_panel().on_joins_updated(listing({{ETH, {}}}));
        window->joins_panel().on_joins_updated(listing({{ETH, {"0 1 Yes 239.1.1.1"}}}));
        QStandardItem *cell = window->joins_panel().model()->item(0, 0)->child(0, 1);
        QCOMPARE(cell->data(FADE_ROLE).toDouble(), 1.0);
        QCOMPARE(window->joins_panel().running_fades(), size_t(4));
        // Each fade lasts two seconds, then releases itself.
        QTRY_VERIFY_WITH_TIMEOUT((window->joins_panel().running_fades() == 0), 4000);
        QCOMPARE(cell->data(FADE_ROLE).toDouble(), 0.0);

        // A wrapper of an older rebuild stores its value but writes no cell.
        window->joins_panel().on_joins_updated(listing({{ETH, {"0 2 Yes 239.1.1.1"}}}));
        QStandardItem *fresh = window->joins_panel().model()->item(0, 0)->child(0, 1);
        FadeWrapper stale(fresh, fresh->index(), window->current_joins_tree, window->joins_panel().generation() - 1,
                          [this] { return window->joins_panel().generation(); });
        stale.setFade(0.5);
        QCOMPARE(stale.getFade(), 0.5);
        QVERIFY(fresh->data(FADE_ROLE).toDouble() > 0.5);
    }

    void faded_out_cell_paints_like_a_plain_cell()
    {
        QStandardItemModel model(1, 2);
        model.setItem(0, 0, new QStandardItem(QStringLiteral("239.1.1.1")));
        model.setItem(0, 1, new QStandardItem(QStringLiteral("239.1.1.1")));
        model.item(0, 1)->setData(0.0, FADE_ROLE);
        model.item(0, 1)->setData(QStringLiteral("green"), FADE_COLOR_ROLE);
        FadeDelegate delegate;
        const auto paint = [&](int column, double fade) {
            if (column == 1)
                model.item(0, 1)->setData(fade, FADE_ROLE);
            QImage image(80, 20, QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            QStyleOptionViewItem option;
            option.rect = image.rect();
            option.font = QFont();
            option.fontMetrics = QFontMetrics(option.font);
            delegate.paint(&painter, option, model.index(0, column));
            return image;
        };
        QCOMPARE(paint(1, 0.0), paint(0, 0.0));
        const QImage full = paint(1, 1.0);
        QCOMPARE(QColor(full.pixel(78, 1)), QColor(0, 128, 0));  // SVG "green", not pure green
        model.item(0, 1)->setData(QString(), FADE_COLOR_ROLE);
        QCOMPARE(QColor(paint(1, 1.0).pixel(78, 1)), QColor(255, 255, 0));  // yellow by default
    }
};

QTEST_MAIN(TestWindowJoins)
#include "test_window_joins.moc"
