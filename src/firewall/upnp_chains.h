#pragma once
// The UPnP daemon's chains inside the router's ruleset.
//
// The daemon adds and deletes its port mappings as single rules in chains of
// its own (nat MINIUPNPD for the destination NAT, nat MINIUPNPD-POSTROUTING
// for the mapped hosts' own source port, filter MINIUPNPD for the accept).
// The firewall replaces whole tables with one restore, so these chains are
// part of every file it writes: declared there, reached only from the WAN
// interface through the nat PREROUTING and filter FORWARD `upnp` paths, and
// filled with the mappings in force when the file was built.
//
// Why the lines are carried over rather than re-added by the daemon: the
// daemon reads its lease file only when it starts, so re-adding means a
// restart after every rebuild, and the mappings would be gone from the moment
// the new file loads until the daemon is back (a WAN renew rebuilds the
// firewall; a game console's mapping would drop on each). Read just before the
// build, under the firewall lock, the lines go in with the rest of the file:
// the load that replaces the tables puts them back in the same step. A line
// that is not the shape the daemon writes (one TCP or UDP port, to or from one
// host of the LAN network) is left out with a note: nothing but a mapped port
// to its mapped LAN host is ever carried into the WAN side.

#include <string>
#include <string_view>
#include <vector>

struct fw_run;

inline constexpr const char *UPNP_CHAIN = "MINIUPNPD";
inline constexpr const char *UPNP_POSTROUTING_CHAIN = "MINIUPNPD-POSTROUTING";

// The daemon's rules in force ("-A <chain> ..." lines of iptables -S) of a
// table ("nat" or "filter"); empty when there are none or the chain is absent.
std::vector<std::string> upnp_rules_in_force(const char *table);

// True when line is a rule the daemon writes for one mapping in that table,
// towards (or, in the POSTROUTING chain, from) one host of the LAN network
// lan_net/lan_len, on the WAN interface wan where the rule names one.
bool upnp_kept_rule_ok(std::string_view table, std::string_view line, const std::string &wan, unsigned lan_net,
                       int lan_len);

// Writers of the build (through the ruleset writers):
// the chain declarations of the nat and filter tables,
void upnp_nat_declarations(void);
void upnp_filter_declarations(void);
// the jumps from the upnp paths (nat PREROUTING upnp, nat POSTROUTING, and
// the filter upnp chain through the collected FORWARD lines),
void upnp_nat_jumps(const fw_run &run);
void upnp_filter_jump(const fw_run &run);
// and the carried rules of a table (checked again; a refused one is a note).
void upnp_kept_rules(const fw_run &run, const char *table);
