#pragma once
// The hosts file that the DNS server reads: one "address<TAB>name" entry per
// line. It is always written whole (temporary file and rename), so a reader
// sees the old file or the new one.

inline constexpr const char *HOSTS_FILE = "/tmp/hosts";

// Rebuilds the file: localhost, then the router's name (wan_hostname, else
// router_name) on lan_ipaddr, without and with lan_domain.
void write_hosts_file(void);

// Adds "addr<TAB>name" (name cut to 99 characters; with with_domain set,
// lan_domain not empty and name not "localhost": "name.lan_domain", also cut
// to 99) unless a word of the file already equals the host text. A name that
// is not a valid host name, or an address that is not an IPv4 or IPv6
// address, is skipped with a log line. Returns 0 when the entry is in the
// file afterwards (added or already there), -1 when it was skipped or the
// file could not be written.
int append_host_entry(const char *name, const char *addr, bool with_domain);
