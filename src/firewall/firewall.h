#pragma once

// Firewall ruleset, NAT, restrictions, filter chains, fast path and connection tracking.
// Service operations of this subsystem, referenced by the service table.

// Firewall ruleset builder
void start_firewall(void);
void stop_firewall(void);
// What the WAN calls before its address changes or it goes down: QoS, the
// fast path and the one-to-one NAT aliases are undone, but the rules in force
// stay (the WAN side stays closed) until the next start_firewall replaces
// them whole. stop_firewall, which flushes them, is for a real stop only.
void stop_firewall_keep_rules(void);
void start_loadfwmodules(void);

// Access restrictions and schedules
int filter_main(int argc, char *argv[]);
int filtersync_main(int argc, char *argv[]);

// Firewall stop, fast path and connection tracking
void start_conntrack(void);
void stop_conntrack(void);
void start_iptqueue(void);
void stop_iptqueue(void);
void start_sfe(void);
void stop_sfe(void);
