#pragma once
// The LAN's DNS forwarder and DHCP server (dnsmasq): its configuration, made
// from the store, and the routines other services share with it.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

inline constexpr const char *DNSMASQ_CONF = "/tmp/dnsmasq.conf";

// The configuration text and what goes with it. Reads the store, changes
// nothing: the actions (the hosts file, the lease keys of changed static
// leases) are done by start_dnsmasq.
struct dnsmasq_conf {
    std::string text;
    std::vector<std::string> notes;  // values left out or corrected, for the log
    std::vector<std::function<void()>> actions;
};
// use_jffs: the lease file is kept on flash. leases_changed: static_leases
// changed since the last start. with_options: the owner's dnsmasq_options
// end the file.
dnsmasq_conf generate_dnsmasq_conf(bool use_jffs, bool leases_changed, bool with_options = true);

// Field 0..4 of the idx-th mdhcpd entry (counting all entries from 0) into
// buf; a missing entry gives "", a missing field 4 "3660", another missing
// field "". Returns buf.
char *mdhcpd_field(int field, int idx, char *buf, std::size_t size);
// dnsmasq serves DNS on the LAN: the DHCP forwarder is off, or dns_crypt is 1.
bool dnsmasq_on_lan(void);
// dnsmasq is the LAN's DHCP server: no wireless client bridge, lan_proto
// "dhcp" and the DHCP forwarder off.
bool dhcp_server_on_lan(void);

// The built-in blocklist: host names answered locally, never forwarded.
extern const char *const dnsmasq_ubnt_telemetry[];
extern const std::size_t dnsmasq_ubnt_telemetry_count;
extern const char *const dnsmasq_ms_telemetry[];
extern const std::size_t dnsmasq_ms_telemetry_count;
// The browsers' encrypted-DNS canary domain and the two private-relay domains.
extern const char *const dnsmasq_redirect_domains[3];
