#pragma once

// The host firewall's rules as its own tools print them, read into records
// the diagnosis can reason about: nftables' JSON (`nft -j list ruleset`) on
// Linux, netsh's text (`netsh advfirewall ...`) on Windows.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

namespace engine {

// One nftables rule with its counter.
struct NftRule {
    QString family, table, chain;
    qint64 handle = -1;
    QString text;     // the rule roughly as "nft list ruleset" shows it
    QString verdict;  // "drop", "reject", "accept", "jump X", ...; empty when none
    std::optional<std::uint64_t> packets;  // empty without a counter
    bool operator==(const NftRule &) const = default;
};

// Every rule of the ruleset; empty for an empty or unreadable text (*error says which).
QList<NftRule> parse_nft_ruleset(const QByteArray &json, QString *error = nullptr);

// The drop or reject rules whose counters rose from `before` to `after`,
// each with the packets it counted in between.
struct RuleDrops {
    NftRule rule;
    std::uint64_t packets = 0;
};
QList<RuleDrops> rising_drop_rules(const QList<NftRule> &before, const QList<NftRule> &after);

// The drop or reject rules that name `group` or `port`: the candidates when
// a rule has no counter to tell.
QList<NftRule> drop_rules_naming(const QList<NftRule> &rules, const QString &group, quint16 port);

// Windows: one rule of `netsh advfirewall firewall show rule name=all dir=in verbose`.
struct NetshRule {
    QString name;
    bool enabled = false;
    QString direction;  // "In", "Out"
    QString action;     // "Allow", "Block"
    QString protocol;   // "UDP", "Any", ...
    QString local_port; // "Any", "5000", "5000-5010,6000"
    QString program;    // empty for every program
    bool operator==(const NetshRule &) const = default;
};
QList<NetshRule> parse_netsh_rules(const QString &text);

// Windows: `netsh advfirewall show currentprofile`.
struct NetshProfile {
    QString name;           // "Domain Profile", "Private Profile", "Public Profile"
    std::optional<bool> on;
    bool blocks_inbound = false;  // "Firewall Policy  BlockInbound,..." (or BlockInboundAlways)
    bool operator==(const NetshProfile &) const = default;
};
std::optional<NetshProfile> parse_netsh_profile(const QString &text);

// Whether `port` is among a netsh port list ("Any", "5000", "5000-5010,6000").
bool netsh_port_matches(const QString &ports, quint16 port);

} // namespace engine
