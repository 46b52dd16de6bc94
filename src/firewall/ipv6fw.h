#pragma once
// The IPv6 firewall: the IPv6 filter table, loaded whole after the IPv4
// ruleset, and the switch of IPv6 forwarding that depends on it.

#include <string>

#include "firewall/ruleset.h"

inline constexpr const char *IP6TABLES_RESTORE = "ip6tables-restore";
// The restore file of the last IPv6 build.
inline constexpr const char *IP6_RULESET_PATH = "/tmp/.ip6t";

// The IPv6 filter table for the run (a restore file), with the mangle rules
// and IPv4 tunnel accepts as actions. Reads the store; changes nothing.
fw_build generate_ipv6_ruleset(const fw_run &run);
// The closed base: drop policies for INPUT and FORWARD; established and
// related traffic, loopback, neighbour discovery, DHCPv6 replies and the
// LAN's access to the router (lan, when an interface name) accepted.
std::string ipv6_closed_ruleset(const char *lan);
// Loads an IPv6 restore file the way load_ruleset loads the IPv4 one: never
// half in force; on refusal the IPv6 rules in force stay and the log says
// why. 0, or -1.
int load_ipv6_ruleset(const std::string &text);
// Builds and loads the IPv6 firewall (start_firewall's IPv6 step). A refused
// file leaves the rules in force, or the closed base where those were not
// closed. 0 when the new ruleset is in force, else -1.
int ipv6_firewall_rules(const fw_run &run);
// Loads the closed base unless the IPv6 filter table in force already drops
// by default (for IPv6 switched on before the first firewall build).
void ipv6_close_if_open(const char *lan);
// The one switch of IPv6 forwarding: value "0" switches it off; any other
// value is written only when ruleset_loaded and the IPv6 filter table in
// force drops by default; otherwise forwarding is switched off and the log
// says so. True when the value asked for was written.
bool ipv6_forwarding_on(bool ruleset_loaded, const char *value = "1");
