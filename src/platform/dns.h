#pragma once
// The router's upstream DNS servers and its resolver files.
//
// The servers come from the store: the owner's static list `wan_dns` first,
// then those the WAN learned (`wan_get_dns`: the DHCP lease or the PPP peer),
// then, with IPv6 on (`ipv6_enable` 1), the owner's `ipv6_dns` and the DHCPv6
// client's `ipv6_get_dns`. Each is a space-separated list; a word that is not
// an IPv4 or IPv6 address (or is 0.0.0.0) is skipped with a log line, and a
// server named twice is listed once.

#include <string>
#include <string_view>
#include <vector>

// Kinds of list for get_dns_list.
enum {
    DNS_LIST_IPV4 = 0,  // the IPv4 servers
    DNS_LIST_ALL = 1,   // every upstream server, IPv4 and IPv6
    DNS_LIST_IPV6 = 2,  // the IPv6 servers
};

inline constexpr const char *RESOLV_CONF = "/tmp/resolv.conf";        // the router's own resolver
inline constexpr const char *RESOLV_DNSMASQ = "/tmp/resolv.dnsmasq";  // upstream servers of dnsmasq

// The servers of that kind, as address texts, in the order above.
std::vector<std::string> get_dns_list(int kind);

// Writes both resolver files whole (temporary file and rename, mode 0644):
//   /tmp/resolv.dnsmasq  "nameserver <server>\n" for every upstream server;
//   /tmp/resolv.conf     "search <domain>\n" when the WAN has a domain
//                        (`wan_domain`, else `wan_get_domain`), then
//                        "nameserver 127.0.0.1\n" when dnsmasq serves the
//                        router (`dnsmasq_enable` 1), then the upstream servers.
// A domain that is not a valid domain name is left out with a log line.
// 0 when both files were written, -1 otherwise.
int dns_to_resolv(void);

// Host-name syntax (RFC 1123): labels of letters, digits and hyphens, 1 to 63
// characters, not beginning or ending with a hyphen, separated by single
// dots, at most 253 characters in all (one trailing dot allowed).
bool valid_hostname(std::string_view name);

// A space-separated list of IPv4 addresses (IPv6 ones too when allow_ipv6),
// at least one, nothing else.
bool valid_address_list(std::string_view list, bool allow_ipv6);
