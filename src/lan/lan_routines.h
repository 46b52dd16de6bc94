#pragma once
// Inner routines of the LAN subsystem that other subsystems call directly
// (the service operations are in lan.h; the hosts file in hosts.h).

// Joins a port to its bridge (getBridge), or, when <port>_bridged is "0",
// gives it <port>_ipaddr/<port>_netmask and announces it (gratarp).
void attach_lan_port(const char *port);
// Chooses the bridge's MAC (lan_hwaddr, else the bridge's own, else
// et0macaddr; lan_hwaddr is filled in) and sets it.
void set_lan_hwaddr(const char *bridge);

// Policy rules: op "add" (each rule deleted first, then added) or "del", for
// a pbr_rule list.
void apply_policy_rules(const char *op, const char *list);
