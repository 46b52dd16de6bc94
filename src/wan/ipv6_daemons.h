#pragma once
// The IPv6 daemons' files: the DUID record, the configurations of the
// DHCPv6 client and server and of radvd (store in, text out), the prefix
// arithmetic of the client's state hook, and where this platform's daemons
// differ from the firmware's.

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *DHCP6C_DUID = "/var/dhcp6c_duid";
inline constexpr const char *DHCP6S_DUID = "/var/dhcp6s_duid";

// Where the daemons of this platform (Debian's wide-dhcpv6 client and
// server) differ from the firmware's: options they do not take are left out
// of the argument vector, and the DUID is also written where they read it.
struct ipv6_platform_difference {
    const char *daemon;
    const char *dropped_option;  // or null
    const char *duid_from;       // or null: the firmware's DUID path...
    const char *duid_to;         // ...and this platform's
    const char *why;
};
// Debian's server also wants a control key before it starts: made once,
// random, readable by root only, when its directory exists.
inline constexpr const char *DHCP6S_CONTROL_KEY = "/etc/wide-dhcpv6/dhcp6sctlkey";
inline constexpr ipv6_platform_difference platform_differences[] = {
    {"dhcp6c", "-T", nullptr, nullptr, "no DUID-type option: the DUID comes from its file"},
    {"dhcp6c", "-n", nullptr, nullptr, "no option to keep the lease on exit"},
    {"dhcp6c", nullptr, DHCP6C_DUID, "/var/lib/dhcpv6/dhcp6c_duid", "reads its DUID from its state directory"},
    {"dhcp6s", nullptr, DHCP6S_DUID, "/var/lib/dhcpv6/dhcp6s_duid", "reads its DUID from its state directory"},
};

// The 12-byte DUID file: the length 10 in this machine's byte order, then
// DUID type 3 (link-layer address) and hardware type 1 (Ethernet) in network
// order, then the MAC.
std::string duid_record(const unsigned char mac[6]);

// The delegated prefix length of the store's text: 0 to 64; empty is 0.
// Anything else is refused with a log line and gives -1.
int ipv6_prefix_length(std::string_view text);
// addr with every bit beyond len cleared (len 0 or -1: 64), canonical text;
// "" when addr is no IPv6 address.
std::string masked_prefix(const char *addr, int len);

// /tmp/dhcp6c.conf for the WAN face (a checked interface name).
std::string dhcp6c_config(const char *face);
// /tmp/dhcp6s.conf; lan_addr: the LAN's IPv6 address or "".
std::string dhcp6s_config(const std::string &lan_addr);
// /tmp/radvd.conf; face: the WAN face; dns: the IPv6 upstream servers. ""
// when lan_ifname is no interface name.
std::string radvd_config(const char *face, const std::vector<std::string> &dns);

// Stores value under key when it differs (1), or, with a null value,
// empties a key that holds something (1); otherwise 0.
int nvram_set_if_changed(const char *key, const char *value);

// The first global IPv6 address of the interface, "" when it has none.
std::string ipv6_global_address(const char *ifname);
