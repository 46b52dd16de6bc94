#pragma once

// Firewall ruleset, NAT, restrictions, filter chains, fast path and connection tracking.
// Service operations of this subsystem, referenced by the service table.

// Firewall ruleset builder
void start_firewall(void);
void stop_firewall(void);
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
