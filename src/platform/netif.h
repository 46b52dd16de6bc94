#pragma once
// Network interfaces, bridges, addresses, routes and policy rules, done
// directly through the kernel (rtnetlink, ioctl, sysfs) rather than by running
// ifconfig, brctl, vconfig, route or ip: one process per step is what makes a
// router boot slowly.
//
// Every call checks its arguments (interface names up to IFNAMSIZ - 1
// characters, dotted-quad addresses, contiguous netmasks, MACs
// "xx:xx:xx:xx:xx:xx") and returns -1 with errno set, never crashing, on bad
// input (EINVAL) or a kernel refusal (the kernel's errno); 0 on success
// unless said otherwise. Nothing here logs: callers say what failed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Interfaces -------------------------------------------------------------
// An interface name the kernel accepts: 1 to 15 characters of [A-Za-z0-9._-],
// not "." or "..".
bool valid_ifname(const char *ifname);
// An interface name as configuration files and rules may carry it: 1 to 15
// of [A-Za-z0-9._@-], not "." or ".."; with wildcard, a trailing "+" too
// (iptables' "any interface beginning with").
bool valid_config_ifname(std::string_view name, bool wildcard = false);
// An address label: an interface name, optionally followed by ":" and more
// characters of the same set, 15 characters in all (eth0:0).
bool valid_iflabel(const char *label);
bool ifexists(const char *ifname);
// The interface's index, or 0 when there is none. Unlike if_nametoindex, a
// missing name never makes the kernel try to load a module for it (which
// costs a modprobe process per lookup on a kernel with modules).
unsigned ifindex(const char *ifname);
// ifconfig(name, flags, addr, mask): flags with IFF_UP (IFUP: up, broadcast,
// running, multicast) bring the interface up and add the other changeable
// bits given (multicast); flags without IFF_UP take it down. Promiscuous and
// all-multicast modes are kept as they are. addr/mask: dotted quads, or null
// to leave the addresses alone; addr "0.0.0.0" removes every IPv4 address;
// another addr replaces the interface's primary address (as ifconfig does),
// with mask (null or "": the classful mask). A bad addr or mask fails before
// anything is changed.
inline constexpr int IFUP = 0x1043;
int ifconfig(const char *ifname, int flags, const char *addr, const char *mask);
int if_flags(const char *ifname);  // the current flags, or -1
bool if_is_up(const char *ifname);
int set_mtu(const char *ifname, int mtu);
int get_mtu(const char *ifname);  // the current MTU, or -1
int set_txqueuelen(const char *ifname, int qlen);
int get_txqueuelen(const char *ifname);  // or -1
int set_promisc(const char *ifname, bool on);
// The hardware address as "XX:XX:XX:XX:XX:XX" (upper case), or "" when unknown.
std::string get_hwaddr(const char *ifname);
// Sets an Ethernet address (not all-zero, not multicast); a device that
// refuses a change while up is taken down for it and brought back up.
int set_hwaddr(const char *ifname, const char *mac);
// Number of interfaces whose name begins with prefix.
int getifcount(const char *prefix);
// The names of every interface of this network namespace, by index.
std::vector<std::string> if_list(void);
// The primary IPv4 address, its netmask, and the peer address of a
// point-to-point link, dotted; "" when there is none.
std::string get_ipv4addr(const char *ifname);
std::string get_ipv4mask(const char *ifname);
std::string get_ipv4dstaddr(const char *ifname);

// ---- Addresses --------------------------------------------------------------
bool valid_ipv4(const char *addr);  // dotted quad, four decimal parts 0..255
// The prefix length of a dotted mask, or -1 when it is not a contiguous mask.
int mask_to_prefix(const char *mask);
bool valid_ipv4_mask(const char *mask);
std::string prefix_to_mask(int prefixlen);  // "" outside 0..32
// Adds (or refreshes) an address; the broadcast is derived from the prefix.
// label: "eth0:0" style alias label, or null for the interface's own name.
int addr_add(const char *ifname, const char *addr, int prefixlen, const char *label = nullptr);
int addr_del(const char *ifname, const char *addr, int prefixlen);
int addr_flush(const char *ifname);     // every IPv4 address of the interface
int addr_del_label(const char *label);  // every address carrying the label (aliases such as eth0:0)
struct ipv4_addr_entry {
    std::string ifname;
    std::string addr;
    int prefixlen = 0;
    std::string label;
    std::string broadcast;
};
// The IPv4 addresses of one interface (null: of all), in the kernel's order.
std::vector<ipv4_addr_entry> addr_list(const char *ifname);

// ---- MAC text arithmetic ----------------------------------------------------
bool valid_mac(const char *mac);  // six hex pairs separated by ":" (or "-")
// The MAC plus (or minus) n, carried over all six bytes, upper case; "" for a
// bad MAC.
std::string mac_add(const char *mac, int n);
// Text to six bytes (true on success) and back ("XX:XX:XX:XX:XX:XX").
bool ether_atoe(const char *mac, unsigned char out[6]);
std::string ether_etoa(const unsigned char mac[6]);

// ---- Bridges ----------------------------------------------------------------
// Times are in seconds (the kernel keeps centiseconds). A bridge name is an
// interface name; a port must exist.
int br_add_bridge(const char *bridge);  // an existing bridge of that name is fine
int br_del_bridge(const char *bridge);  // takes it down first
int br_add_interface(const char *bridge, const char *port);  // a port already in it is fine
int br_del_interface(const char *bridge, const char *port);
int br_set_stp_state(const char *bridge, int on);
int br_set_bridge_max_age(const char *bridge, int seconds);
int br_set_bridge_forward_delay(const char *bridge, int seconds);
int br_set_bridge_prio(const char *bridge, int prio);
int br_set_port_prio(const char *bridge, const char *port, int prio);
int br_set_port_hairpin(const char *bridge, const char *port, int on);
int br_set_path_cost(const char *bridge, const char *port, int cost);
// Per-port spanning tree. The Linux bridge has no switch to take a single
// port out of the spanning tree, so this only checks that the port is in the
// bridge (0) and changes nothing.
int br_set_port_stp(const char *bridge, const char *port, int on);
// The bridge the port is attached to in the kernel, or "".
std::string bridge_of(const char *port);
// The ports of a bridge in the kernel.
std::vector<std::string> br_ports(const char *bridge);

// ---- Routes -----------------------------------------------------------------
// route_add(name, metric, dst, gw, mask): dst "0.0.0.0" with mask "0.0.0.0"
// is the default route; gw null, "" or "0.0.0.0" for a link route; name null
// or "" for no device (the gateway then picks it). Fails (EEXIST) when the
// same route exists, and (EINVAL) when dst has bits outside mask.
int route_add(const char *ifname, int metric, const char *dst, const char *gw, const char *mask);
// Deletes one matching route of the main table; a null or empty name, a null
// or "0.0.0.0" gateway and metric 0 match any. Fails (ESRCH) when none is left.
int route_del(const char *ifname, int metric, const char *dst, const char *gw, const char *mask);
int route_del_default(void);  // every IPv4 default route of the main table; how many went

// The full form ("ip route add to DST/LEN via GW dev DEV metric M src S
// scope SC table T mtu U advmss A"). Empty texts and negative numbers are
// left out; table 0 is the main table.
struct route_spec {
    std::string dst = "0.0.0.0";
    int prefixlen = 0;
    std::string gw;
    std::string dev;
    long metric = -1;
    std::string src;
    int scope = -1;
    std::uint32_t table = 0;
    int mtu = -1;
    int advmss = -1;
};
int route_add_spec(const route_spec &r);      // fails with EEXIST when present
int route_replace_spec(const route_spec &r);  // adds or replaces
int route_append_spec(const route_spec &r);   // adds beside routes to the same destination
int route_del_spec(const route_spec &r);
struct route_entry {
    std::string dst;  // "0.0.0.0" for the default route
    int prefixlen = 0;
    std::string gw;   // "" without a gateway
    std::string dev;
    long metric = 0;
    std::uint32_t table = 0;
    std::string prefsrc;
};
// The IPv4 unicast routes of a table (0: the main table).
std::vector<route_entry> route_list(std::uint32_t table = 0);
// Route table and scope by name or number ("main", "100"; "link", "253"),
// or -1 for an unknown name. Table names come from rt_tables as ip reads it.
long rt_table_id(const char *name);
int rt_scope_id(const char *name);

// ---- Policy rules -----------------------------------------------------------
// The selector of an "ip rule" line. Empty texts are left out; values are
// the texts ip takes (from/to "ADDR[/LEN]" or "all", fwmark "MARK[/MASK]",
// realms "[FROM/]TO", table by name or number, type unicast, blackhole,
// unreachable, prohibit or nop, ipproto by name or number, sport/dport
// "N[-M]"). nat (route NAT) is gone from Linux: its address is checked and
// otherwise ignored. A value that does not parse fails with EINVAL before
// anything is sent.
// protocol (0: none) is the routing protocol number the rule carries, so
// that the program that added it can tell it from others.
struct rule_spec {
    bool invert = false;
    std::string from, to, priority, tos, fwmark, realms, table, suppress_prefixlength, iif, oif, nat, type,
        ipproto, sport, dport;
    std::uint8_t protocol = 0;
};
int rule_add(const rule_spec &r);  // without a table or type: lookup main
int rule_del(const rule_spec &r);  // the first rule that matches what is given
// Deletes every rule that is exactly the one rule_add(r) makes: the same in
// every field and protocol (in priority only when r names one), never a
// rule that merely matches what r gives. The number deleted, or -1 (EINVAL
// for a value that does not parse).
int rule_del_exact(const rule_spec &r);
