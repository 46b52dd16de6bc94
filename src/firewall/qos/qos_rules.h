#pragma once
// The QoS classifier: what the store asks for (read and checked once, the
// same for the mangle rules and the tc side), the mangle rules that mark
// packets, and the tc filters that send marks to classes.

#include <string>
#include <vector>

#include "firewall/ruleset.h"

struct qos_service {
    std::string name, proto, ports;
    int level = 0;
};
// A client or device entry: the key it came from, who (MAC, address or
// interface), its four numbers, its class base, and for a device its
// service filter name ("" for none).
struct qos_client {
    std::string who;
    int n[4] = {0, 0, 0, 0};
    int base = 0;
    std::string filter;
    bool bridged = false;
};

enum class qos_state { disabled, wan_off, no_rates, start };

struct qos_plan {
    qos_state state = qos_state::disabled;
    bool wan_mode = true;          // wshaper_dev "WAN"
    bool lan_mode = false;         // wshaper_dev "LAN"
    std::string wandev;            // the WAN face, "" when none (br0, absent, refused)
    std::string lan_if;            // lan_ifname when valid
    bool everything_to_imq1 = false;  // LAN mode with a "wet" interface or the WAN disabled
    int uplink = 0, downlink = 0, mtu = 1500;
    std::string root = "htb", aqd = "sfq";
    bool ipv6 = false;
    std::vector<qos_service> svcs;
    std::vector<std::string> pkts;
    std::vector<qos_client> macs, ips, devs;
    std::vector<std::string> notes;  // entries and values refused, naming their keys
};

// Reads and checks what QoS needs from the store. Changes nothing.
qos_plan qos_read_plan(void);
int count_wet_interfaces(void);

// The mangle rules of the plan, through the ruleset writers (the firewall's
// mangle table calls it before its COMMIT). Nothing when QoS does not start.
void qos_mangle_rules(const fw_run &run);
// The IPv6 twins of those rules, as an ip6tables-restore text of the mangle
// table (loaded with --noflush: the chains are flushed by their declaration).
std::string qos_mangle6_text(const qos_plan &plan);
// The class filters, the acknowledgement filter, the ingress redirects and
// the client classes of the plan, appended to the tc batch after init_qos.
void qos_tc_rules(const qos_plan &plan);
