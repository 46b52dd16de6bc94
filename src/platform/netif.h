#pragma once
// Network interfaces, bridges, addresses and routes, done directly through
// the kernel (rtnetlink, ioctl, sysfs) rather than by running ifconfig, brctl,
// vconfig, route or ip: one process per step is what makes a router boot slowly.
//
// Every call checks its arguments (interface names up to IFNAMSIZ - 1
// characters, dotted-quad addresses, MACs "xx:xx:xx:xx:xx:xx") and returns
// -1 with errno set, never crashing, on bad input or a kernel refusal;
// 0 on success unless said otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---- Interfaces -------------------------------------------------------------
bool ifexists(const char *ifname);
bool valid_ifname(const char *ifname);
// ifconfig(name, flags, addr, mask): flags IFUP (up, broadcast, running,
// multicast) or 0 (down); addr/mask dotted quads or null to leave the
// address alone; "0.0.0.0" removes the IPv4 addresses.
inline constexpr int IFUP = 0x1043;
int ifconfig(const char *ifname, int flags, const char *addr, const char *mask);
int set_mtu(const char *ifname, int mtu);
int set_txqueuelen(const char *ifname, int qlen);
int set_promisc(const char *ifname, bool on);
// The hardware address as "XX:XX:XX:XX:XX:XX" (upper case), or "" when unknown.
std::string get_hwaddr(const char *ifname);
int set_hwaddr(const char *ifname, const char *mac);  // the interface is taken down and back as needed
// Number of interfaces whose name begins with prefix.
int getifcount(const char *prefix);

// ---- Addresses --------------------------------------------------------------
// prefix length from a dotted mask, or -1 when the mask is not contiguous.
int mask_to_prefix(const char *mask);
bool valid_ipv4(const char *addr);  // dotted quad, each part 0..255
int addr_add(const char *ifname, const char *addr, int prefixlen, const char *label = nullptr);
int addr_del(const char *ifname, const char *addr, int prefixlen);
int addr_flush(const char *ifname);  // every IPv4 address of the interface
int addr_del_label(const char *label);  // aliases such as eth0:0

// ---- MAC text arithmetic ----------------------------------------------------
// The MAC plus (or minus) n, carried over all six bytes; "" for a bad MAC.
std::string mac_add(const char *mac, int n);
bool valid_mac(const char *mac);

// ---- Bridges ----------------------------------------------------------------
int br_add_bridge(const char *bridge);
int br_del_bridge(const char *bridge);  // takes it down first
int br_add_interface(const char *bridge, const char *port);
int br_del_interface(const char *bridge, const char *port);
int br_set_stp_state(const char *bridge, int on);
int br_set_bridge_max_age(const char *bridge, int seconds);
int br_set_bridge_forward_delay(const char *bridge, int seconds);
int br_set_bridge_prio(const char *bridge, int prio);
int br_set_port_prio(const char *bridge, const char *port, int prio);
int br_set_port_hairpin(const char *bridge, const char *port, int on);
int br_set_path_cost(const char *bridge, const char *port, int cost);
// The bridge the port is attached to in the kernel, or "".
std::string bridge_of(const char *port);

// ---- Routes and rules -------------------------------------------------------
// route_add(name, metric, dst, gw, mask): dst "0.0.0.0" with mask "0.0.0.0"
// is the default route; gw null or "0.0.0.0" for a link route.
int route_add(const char *ifname, int metric, const char *dst, const char *gw, const char *mask);
int route_del(const char *ifname, int metric, const char *dst, const char *gw, const char *mask);
int route_del_default(void);  // every IPv4 default route of the main table
