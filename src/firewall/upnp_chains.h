#pragma once
// The UPnP daemon's chains inside the router's ruleset.
//
// The daemon adds and deletes its port mappings as single rules in chains of
// its own: nat MINIUPNPD (the destination NAT), nat MINIUPNPD-POSTROUTING (a
// mapped host's traffic out keeps its external port) and filter MINIUPNPD
// (the accept towards the mapped host and port). The firewall replaces whole
// tables with one restore, so these chains are declared in every file it
// writes, and reached only from the WAN interface: nat PREROUTING -> upnp ->
// MINIUPNPD for what arrives on the WAN, filter FORWARD -> upnp -> MINIUPNPD
// for what goes from the WAN to the LAN bridge, POSTROUTING -> MINIUPNPD-
// POSTROUTING for what leaves on the WAN.
//
// After a load the daemon adds its mappings again (upnp_restore_mappings),
// rather than the firewall copying the rules in force into the new file:
// the daemon writes its NAT rules in a target revision that iptables cannot
// print back ("[unsupported revision]"), and a rule loaded in another
// revision is one the daemon cannot read when it later deletes the mapping:
// its accept rule would stay, a way in to a LAN host after the mapping is
// gone. The daemon is the only writer of its rules. Between the load and its
// restart the mappings are absent: closed, never open; the connections the
// new ruleset refuses are cut by the load anyway.

struct fw_run;

inline constexpr const char *UPNP_CHAIN = "MINIUPNPD";
inline constexpr const char *UPNP_POSTROUTING_CHAIN = "MINIUPNPD-POSTROUTING";

// Writers of the build (through the ruleset writers): the chain declarations
// of the nat and filter tables,
void upnp_nat_declarations(void);
void upnp_filter_declarations(void);
// and, with UPnP on, the jumps from the WAN: nat upnp and POSTROUTING, and
// the filter upnp chain through the collected FORWARD lines.
void upnp_nat_jumps(const fw_run &run);
void upnp_filter_jump(const fw_run &run);

// After a ruleset was loaded: a running daemon is restarted, and adds the
// mappings of its lease file into the new, empty chains.
void upnp_restore_mappings(void);
