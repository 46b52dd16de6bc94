// DNS and DHCP server: the dnsmasq configuration, its start, stop and
// restart, and the resolver clearing of dns_clear_resolv.
//
// The configuration is text made from the store (generate_dnsmasq_conf).
// Every stored value that reaches it passes a check of what its field holds
// (interface name, address, MAC, host name, number); a value that fails is
// left out, or corrected, with a log line naming the key, so that one bad
// entry never keeps dnsmasq from starting and the LAN keeps DNS and DHCP.

#include "services/dnsmasq.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "lan/hosts.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"

namespace {

constexpr const char *TAG = "dnsmasq";
constexpr const char *RFC6761_CONF = "/etc/rfc6761.conf";
// Written when the system has no /etc/rfc6761.conf: the special-use names
// that must never reach an upstream server (RFC 6761 local, invalid and
// localhost, RFC 7686 onion) are answered locally. Names under test. and
// example. are left to the upstream servers: test networks use them.
constexpr const char *RFC6761_FALLBACK = "/tmp/rfc6761.conf";
constexpr const char *LEASE_SCRIPT = "/etc/lease_update.sh";
constexpr const char *DNSMASQ_LOCK = "/tmp/.dnsmasq_lock";
constexpr const char *RFC6761_TEXT = "server=/local/\nserver=/invalid/\nserver=/localhost/\nserver=/onion/\n";

// ---- Checks ---------------------------------------------------------------------

bool ifname_ok(std::string_view name) { return valid_config_ifname(name); }

bool ipv4_ok(std::string_view addr) {
    if (addr.empty() || addr.size() > 15) return false;
    std::string a(addr);
    in_addr out{};
    if (inet_pton(AF_INET, a.c_str(), &out) != 1) return false;
    char back[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &out, back, sizeof back);
    return a == back;  // no leading zeros or other spellings
}

bool ipv6_ok(std::string_view addr) {
    if (addr.empty() || addr.size() > 45) return false;
    std::string a(addr);
    in6_addr out{};
    return inet_pton(AF_INET6, a.c_str(), &out) == 1;
}

bool digits_ok(std::string_view v, std::size_t max = 9) {
    return !v.empty() && v.size() <= max && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// The suffix of a constructed DHCPv6 range ("::<suffix>"): hex groups.
bool ipv6_suffix_ok(std::string_view v) {
    if (v.empty() || v.size() > 39 || v.find_first_not_of("0123456789abcdefABCDEF:") != std::string_view::npos)
        return false;
    return ipv6_ok("::" + std::string(v));
}

bool mac_ok(std::string_view mac) {
    std::string m(mac);
    return m.size() == 17 && m[2] == ':' && valid_mac(m.c_str());
}

// A host name of dhcp-host: one label (or a name with the LAN domain).
bool hostname_ok(std::string_view name) { return valid_hostname(name) && name.back() != '.'; }

// A name dnsmasq reads as something else in a dhcp-host line: the keywords
// "ignore" and "infinite", an IPv4 address, or a lease time (digits, with
// one unit letter of w, d, h, m or s when longer than one character).
bool dhcp_host_keyword(std::string_view name) {
    if (name == "ignore" || name == "infinite") return true;
    std::string n(name);
    in_addr a{};
    if (inet_pton(AF_INET, n.c_str(), &a) == 1) return true;
    if (n.size() > 1 && std::strchr("wWdDhHmMsS", n.back())) n.pop_back();
    return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
}

// An interface name as the tag of a dhcp-option (prefix "tag:") or
// dhcp-range (prefix "set:") line: written as it is, as the firmware's
// files have it, unless dnsmasq would read it as an option number or an
// address (a name that does not begin with a letter).
std::string dhcp_tag(const std::string &ifname, const char *prefix) {
    if (!ifname.empty() && std::isalpha(static_cast<unsigned char>(ifname[0]))) return ifname;
    return prefix + ifname;
}

// The most leases dhcp-lease-max is written with.
constexpr long LEASE_COUNT_MAX = 1L << 24;  // the addresses of a /8

uint32_t to_u32(const std::string &addr) {
    in_addr a{};
    inet_pton(AF_INET, addr.c_str(), &a);
    return ntohl(a.s_addr);
}

std::string from_u32(uint32_t v) {
    return strprintf("%u.%u.%u.%u", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::string quote(std::string_view value) {
    std::string out = "\"";
    for (unsigned char c : value.substr(0, 64)) {
        if (c < 0x20 || c == 0x7f) out += strprintf("\\x%02x", c);
        else out += static_cast<char>(c);
    }
    return out + (value.size() > 64 ? "...\"" : "\"");
}

// ---- Writing --------------------------------------------------------------------

struct writer {
    dnsmasq_conf &conf;
    void put(std::string_view text) { conf.text.append(text); }
    void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        char buf[1024];
        int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (n > 0) conf.text.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
    }
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        conf.notes.emplace_back(buf);
    }
};

// A count from the store for dhcp-lease-max: digits only, cut to
// LEASE_COUNT_MAX; anything else counts 0 (with a note).
long lease_count(writer &w, const char *key) {
    const char *v = nvram_safe_get(key);
    if (!*v) return 0;
    if (!digits_ok(v, 64)) {
        w.note("%s: %s is not a number of leases; 0 counted for dhcp-lease-max", key, quote(v).c_str());
        return 0;
    }
    long n = std::strlen(v) > 9 ? LEASE_COUNT_MAX + 1 : std::atol(v);
    if (n > LEASE_COUNT_MAX) {
        w.note("%s: %s leases is more than %ld; %ld counted for dhcp-lease-max", key, quote(v).c_str(), LEASE_COUNT_MAX,
               LEASE_COUNT_MAX);
        n = LEASE_COUNT_MAX;
    }
    return n;
}

// The value of key when it is an IPv4 address, else "" (with a note unless
// the key is empty and quiet).
std::string key_ipv4(writer &w, const char *key, bool quiet_when_empty = true) {
    const char *v = nvram_safe_get(key);
    if (ipv4_ok(v)) return v;
    if (*v || !quiet_when_empty) w.note("%s: %s is not an IPv4 address; left out", key, quote(v).c_str());
    return {};
}

// The interface's IPv6 address (global scope first), or "".
std::string getifaddr_any(const char *ifname) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string global, any;
    for (auto *p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET6 || std::strcmp(p->ifa_name, ifname) != 0) continue;
        auto *a = reinterpret_cast<sockaddr_in6 *>(p->ifa_addr);
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;  // useless without a scope
        if (global.empty()) global = buf;
    }
    freeifaddrs(list);
    return global.empty() ? any : global;
}

bool jffs_mounted(void) { return nvram_matchi("jffs_mounted", 1); }

// The firmware's lease script for leases kept in the store: a regular file
// (its mode is set at the start).
bool lease_script_present(void) {
    struct stat st;
    return stat(LEASE_SCRIPT, &st) == 0 && S_ISREG(st.st_mode);
}

// The configuration file a daemon is started with: the owner's own copy on
// persistent storage when there is one, else the generated file in /tmp.
std::string getdefaultconfig(const char *file) {
    for (const char *dir : {"/jffs/etc", "/mmc/etc"}) {
        std::string path = std::string(dir) + "/" + file;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return std::string("/tmp/") + file;
}

// ---- mdhcpd -----------------------------------------------------------------------

struct mdhcpd_entry {
    std::string ifname, ipaddr, netmask;
    unsigned first = 0, count = 0;
    std::string lease;
};

// The "On" entries below mdhcpd_count whose interface has an address and a
// netmask; the others are left out (with a note when a value is bad).
std::vector<mdhcpd_entry> mdhcpd_entries(writer *w) {
    std::vector<mdhcpd_entry> out;
    int count = nvram_exists("mdhcpd_count") ? nvram_geti("mdhcpd_count") : 0;
    for (int i = 0; i < count; ++i) {
        char f[5][128];
        for (int k = 0; k < 5; ++k) mdhcpd_field(k, i, f[k], sizeof f[k]);
        if (!f[0][0] && !f[1][0]) break;  // past the end of the list
        if (std::strcmp(f[1], "Off") == 0) continue;
        mdhcpd_entry e;
        e.ifname = f[0];
        std::string akey = e.ifname + "_ipaddr", mkey = e.ifname + "_netmask";
        if (!ifname_ok(e.ifname)) {
            if (w) w->note("mdhcpd: %s is not an interface name; its entry is left out", quote(e.ifname).c_str());
            continue;
        }
        if (nvram_empty(akey.c_str()) || nvram_empty(mkey.c_str())) continue;
        e.ipaddr = nvram_safe_get(akey.c_str());
        e.netmask = nvram_safe_get(mkey.c_str());
        if (!ipv4_ok(e.ipaddr) || mask_to_prefix(e.netmask.c_str()) < 0 || !ipv4_ok(e.netmask)) {
            if (w) w->note("mdhcpd: %s has no usable address and netmask; its entry is left out", e.ifname.c_str());
            continue;
        }
        if (!digits_ok(f[2], 5) || !digits_ok(f[3], 5)) {
            if (w) w->note("mdhcpd: the range of %s (%s, %s) is not two numbers; its entry is left out", e.ifname.c_str(),
                           quote(f[2]).c_str(), quote(f[3]).c_str());
            continue;
        }
        e.first = static_cast<unsigned>(std::atoi(f[2]));
        e.count = static_cast<unsigned>(std::atoi(f[3]));
        e.lease = digits_ok(f[4]) ? f[4] : "3660";
        if (w && !digits_ok(f[4])) w->note("mdhcpd: the lease of %s, %s, is not a number; 3660 minutes used", e.ifname.c_str(), quote(f[4]).c_str());
        out.push_back(e);
    }
    return out;
}

// A range of count addresses from start within the subnet of addr/mask:
// corrected to fit (with a note), or false when nothing fits.
bool fit_range(writer &w, const char *what, const std::string &addr, const std::string &mask, uint32_t start,
               unsigned count, uint32_t &first, uint32_t &last) {
    uint32_t m = to_u32(mask), net = to_u32(addr) & m, bcast = net | ~m;
    if (count == 0) {
        w.note("%s: a range of 0 addresses; no DHCP range is served", what);
        return false;
    }
    if (bcast - net < 2) {
        w.note("%s: the subnet %s/%s has no room for a range", what, addr.c_str(), mask.c_str());
        return false;
    }
    first = start;
    if ((first & m) != net || first == net || first == bcast) {
        uint32_t corrected = net | (first & ~m);
        if (corrected == net || corrected == bcast) corrected = net + 1;
        w.note("%s: the range start %s is outside %s/%s; %s used", what, from_u32(first).c_str(), from_u32(net).c_str(),
               mask.c_str(), from_u32(corrected).c_str());
        first = corrected;
    }
    uint64_t end = static_cast<uint64_t>(first) + count - 1;
    if (end >= bcast) {
        w.note("%s: the range %s + %u goes past the subnet; it ends at %s", what, from_u32(first).c_str(), count,
               from_u32(bcast - 1).c_str());
        end = bcast - 1;
    }
    last = static_cast<uint32_t>(end);
    return true;
}

// ---- Static leases ------------------------------------------------------------------

struct static_lease {
    std::string mac, name, ip, lease;
};

// Exactly static_leasenum entries are read (fewer when the list ends
// first): MAC, name and IP each up to "=", the lease time up to " ".
std::vector<static_lease> static_leases(writer &w) {
    std::vector<static_lease> out;
    int wanted = nvram_geti("static_leasenum");
    std::string_view list = nvram_safe_get("static_leases");
    for (int i = 0; i < wanted; ++i) {
        while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
        if (list.empty()) break;
        // The address ends at "=" (a lease time follows) or at a blank.
        std::string f[4];
        int fields = 0;
        const char *seps[4] = {"=", "=", "= ", " "};
        for (int k = 0; k < 4 && !list.empty(); ++k) {
            std::size_t end = list.find_first_of(seps[k]);
            f[k] = std::string(list.substr(0, end));
            ++fields;
            bool last = end == std::string_view::npos || list[end] == ' ';
            list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
            if (last) break;
        }
        if (fields < 3 || f[0].empty() || f[1].empty() || f[2].empty()) continue;
        static_lease l{f[0], f[1], f[2], f[3]};
        std::string shown = l.mac + "=" + l.name + "=" + l.ip;
        if (!mac_ok(l.mac) || !hostname_ok(l.name) || !ipv4_ok(l.ip)) {
            w.note("static_leases: entry %d (%s) has a bad %s; it is left out", i + 1, quote(shown).c_str(),
                   !mac_ok(l.mac) ? "MAC address" : !hostname_ok(l.name) ? "host name" : "IPv4 address");
            continue;
        }
        if (!l.lease.empty() && !digits_ok(l.lease)) {
            w.note("static_leases: the lease time of %s, %s, is not a number; the lease is infinite", l.name.c_str(),
                   quote(l.lease).c_str());
            l.lease.clear();
        }
        out.push_back(l);
    }
    return out;
}

// Comma-separated words that each pass ok; false when one does not.
bool list_ok(std::string_view list, bool (*ok)(std::string_view)) {
    if (list.empty()) return false;
    for (auto word : split_words(list, ','))
        if (!ok(word)) return false;
    return list.find_first_of(" \t\r\n") == std::string_view::npos && list.find(",,") == std::string_view::npos;
}

bool addr_ok(std::string_view a) { return ipv4_ok(a) || ipv6_ok(a); }

}  // namespace

char *mdhcpd_field(int field, int idx, char *buf, std::size_t size) {
    if (!buf || size == 0) return buf;
    buf[0] = '\0';
    auto words = split_words(nvram_safe_get("mdhcpd"));
    if (idx < 0 || static_cast<std::size_t>(idx) >= words.size() || field < 0 || field > 4) return buf;
    std::string entry(words[static_cast<std::size_t>(idx)].substr(0, 127));
    if (!getentrybyidx_n(buf, size, entry.c_str(), field) || (field == 4 && !buf[0]))
        std::snprintf(buf, size, "%s", field == 4 ? "3660" : "");
    return buf;
}

bool dnsmasq_on_lan(void) { return nvram_matchi("dhcpfwd_enable", 0) || nvram_matchi("dns_crypt", 1); }

bool dhcp_server_on_lan(void) {
    const char *wet = getWET();
    return !(wet && *wet) && nvram_match("lan_proto", "dhcp") && nvram_matchi("dhcpfwd_enable", 0);
}

dnsmasq_conf generate_dnsmasq_conf(bool use_jffs, bool leases_changed, bool with_options) {
    dnsmasq_conf conf;
    writer w{conf};
    const bool on_lan = dnsmasq_on_lan();
    const bool ipv6 = nvram_matchi("ipv6_enable", 1);
    const bool pptpd = nvram_matchi("pptpd_enable", 1);
    const char *lan_raw = nvram_safe_get("lan_ifname");
    std::string lan = ifname_ok(lan_raw) ? lan_raw : "";
    if (lan.empty()) w.note("lan_ifname: %s is not an interface name; the LAN is left out", quote(lan_raw).c_str());
    char face[32];
    safe_get_wan_face(face, sizeof face);
    auto mdhcpd = mdhcpd_entries(&w);

    // Interfaces other than the WAN and the LAN that have an address.
    std::vector<std::string> others, other_addrs;
    const std::string iflist = getIfLists();
    for (auto word : split_words(iflist)) {
        std::string name(word);
        if (name == face || name == lan_raw || !ifname_ok(name)) continue;
        std::string key = name + "_ipaddr";
        const char *addr = nvram_safe_get(key.c_str());
        if (!*addr || !std::strcmp(addr, "0.0.0.0")) continue;
        if (!ipv4_ok(addr)) {
            w.note("%s: %s is not an IPv4 address; %s is left out", key.c_str(), quote(addr).c_str(), name.c_str());
            continue;
        }
        others.push_back(name);
        other_addrs.push_back(addr);
    }

    // 1, 2: the listen line.
    std::vector<std::string> items;
    std::string head;
    if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
        const char *key = nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface";
        std::string hot = nvram_safe_get(key);
        head = "interface=";
        if (ifname_ok(hot)) items.push_back(hot);
        else w.note("%s: %s is not an interface name; left out", key, quote(hot).c_str());
        if (on_lan) {
            if (!lan.empty() && lan != hot) items.push_back(lan);
        } else {
            items.emplace_back();  // the hotspot form ends in a comma
        }
    } else if (pptpd) {
        head = "listen-address=";
        items.push_back("127.0.0.1");
        if (on_lan) {
            std::string lanip = key_ipv4(w, "lan_ipaddr", false);
            if (!lanip.empty()) items.push_back(lanip);
            std::string v6 = ipv6 && !lan.empty() ? getifaddr_any(lan.c_str()) : "";
            if (!v6.empty()) items.push_back(v6);
        }
        for (auto &a : other_addrs) items.push_back(a);
        if (const char *extra = nvram_get("dnsmasq_addlisten")) {
            if (list_ok(extra, addr_ok)) items.push_back(extra);
            else w.note("dnsmasq_addlisten: %s is not a list of addresses; left out", quote(extra).c_str());
        }
    } else {
        head = "interface=";
        if (on_lan && !lan.empty()) items.push_back(lan);
        for (auto &n : others) items.push_back(n);
        for (const char *key : {"dnsmasq_addif", "dnsmasq_addifvpn"}) {
            if (const char *extra = nvram_get(key)) {
                if (list_ok(extra, ifname_ok)) items.push_back(extra);
                else if (*extra) w.note("%s: %s is not a list of interface names; left out", key, quote(extra).c_str());
            }
        }
    }
    for (auto &e : mdhcpd) {
        if (pptpd) {
            items.push_back(e.ipaddr);
            std::string v6 = ipv6 ? getifaddr_any(e.ifname.c_str()) : "";
            if (!v6.empty()) items.push_back(v6);
        } else {
            items.push_back(e.ifname);
        }
    }
    // The hotspot form's closing comma stays only when nothing follows it.
    for (std::size_t i = 0; i + 1 < items.size();)
        if (items[i].empty()) items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        else ++i;
    bool any = false;
    for (auto &i : items) any = any || !i.empty();
    if (!any) {
        // Nothing to listen on: only the router itself is served.
        head = "interface=";
        items = {"lo"};
    }
    w.put(head);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) w.put(",");
        w.put(items[i]);
    }
    w.put("\n");

    w.put("resolv-file=/tmp/resolv.dnsmasq\n");
    if (nvram_matchi("dnsmasq_strict", 1)) w.put("strict-order\n");

    // 5: IPv6.
    if (ipv6 && nvram_matchi("dnsipv6_enable", 1)) {
        const char *mode = nvram_invmatchi("dnsipv6_rastate", 0) ? "slaac" : "ra-stateless";
        const char *lt = nvram_safe_get("dnsipv6_leasetime");
        std::string lease = !*lt || !std::strcmp(lt, "0") ? "infinite" : digits_ok(lt) ? std::string(lt) + "m" : "";
        if (lease.empty()) {
            w.note("dnsipv6_leasetime: %s is not a number; the DHCPv6 lease is infinite", quote(lt).c_str());
            lease = "infinite";
        }
        const char *rs = nvram_safe_get("dnsipv6_range_start");
        const char *re = nvram_safe_get("dnsipv6_range_end");
        const char *ral = nvram_safe_get("dnsipv6_ralifetime");
        bool range = ipv6_suffix_ok(rs) && ipv6_suffix_ok(re);
        const char *v6ifs = nvram_safe_get("dnsipv6_interfaces");
        if (!range && *v6ifs)
            w.note("dnsipv6_range_start/end: %s, %s is no address range; no DHCPv6 range", quote(rs).c_str(), quote(re).c_str());
        for (auto word : split_words(v6ifs)) {
            std::string ifn(word.substr(0, 31));
            if (!ifname_ok(ifn)) {
                w.note("dnsipv6_interfaces: %s is not an interface name; left out", quote(ifn).c_str());
                continue;
            }
            if (range) w.printf("dhcp-range=::%s,::%s,constructor:%s,ra-names,%s,%s\n", rs, re, ifn.c_str(), mode, lease.c_str());
            if (digits_ok(ral, 6)) w.printf("ra-param=%s,10,%s\n", ifn.c_str(), ral);
            else w.printf("ra-param=%s,10\n", ifn.c_str());
        }
        w.put("enable-ra\n");
        w.put("quiet-dhcp6\nquiet-ra\n");
    }

    // 6: domain.
    {
        const char *key = nullptr;
        if (nvram_match("dhcp_domain", "wan")) key = !nvram_empty("wan_domain") ? "wan_domain" : !nvram_empty("wan_get_domain") ? "wan_get_domain" : nullptr;
        else if (!nvram_empty("lan_domain")) key = "lan_domain";
        if (key) {
            const char *dom = nvram_safe_get(key);
            if (valid_hostname(dom)) w.printf("domain=%s\n", dom);
            else w.note("%s: %s is not a domain name; no domain line", key, quote(dom).c_str());
        }
    }

    // 7: DHCP.
    const bool dhcp_lan = dhcp_server_on_lan();
    if (dhcp_lan || (nvram_exists("mdhcpd_count") && nvram_geti("mdhcpd_count") > 0)) {
        // Leases in the store need the firmware's lease script; without it
        // dnsmasq would not start at all, so the lease file is used.
        bool usenvram = nvram_matchi("dhcpd_usenvram", 1);
        if (usenvram && !lease_script_present()) {
            w.note("dhcpd_usenvram: %s is missing; the leases are kept in %s instead", LEASE_SCRIPT,
                   use_jffs ? "/jffs/dnsmasq.leases" : "/tmp/dnsmasq.leases");
            usenvram = false;
        }
        if (usenvram) w.printf("leasefile-ro\ndhcp-script=%s\n", LEASE_SCRIPT);
        else w.printf("dhcp-leasefile=%s\n", use_jffs ? "/jffs/dnsmasq.leases" : "/tmp/dnsmasq.leases");

        auto leases = dhcp_lan ? static_leases(w) : std::vector<static_lease>{};
        long max = 0;
        if (dhcp_lan) max = lease_count(w, "dhcp_num") + lease_count(w, "static_leasenum");
        for (auto &e : mdhcpd) max += e.count;
        if (max > LEASE_COUNT_MAX) max = LEASE_COUNT_MAX;
        w.printf("dhcp-lease-max=%ld\n", max);

        std::string lanip = dhcp_lan ? key_ipv4(w, "lan_ipaddr", false) : "";
        if (dhcp_lan && !lan.empty() && !lanip.empty())
            w.printf("dhcp-option=%s,3,%s\n", dhcp_tag(lan, "tag:").c_str(), lanip.c_str());
        for (auto &e : mdhcpd) w.printf("dhcp-option=%s,3,%s\n", dhcp_tag(e.ifname, "tag:").c_str(), e.ipaddr.c_str());
        const char *wins = nvram_safe_get("wan_wins");
        if (*wins && std::strcmp(wins, "0.0.0.0")) {
            if (ipv4_ok(wins)) w.printf("dhcp-option=44,%s\n", wins);
            else w.note("wan_wins: %s is not an IPv4 address; left out", quote(wins).c_str());
        }
        if (nvram_matchi("dns_dnsmasq", 0)) {
            w.put("port=0\n");
            auto servers = get_dns_list(DNS_LIST_ALL);
            if (!servers.empty()) {
                std::string v6, v4;
                for (auto &s : servers) {
                    if (s.find(':') != std::string::npos) {
                        if (ipv6_ok(s) && v6.size() + s.size() + 3 <= 255) v6 += ",[" + s + "]";
                    } else if (ipv4_ok(s) && v4.size() + s.size() + 1 <= 255) {
                        v4 += "," + s;
                    }
                }
                if (ipv6 && nvram_matchi("dnsipv6_enable", 1)) w.printf("dhcp-option=option6:dns-server%s\n", v6.c_str());
                w.printf("dhcp-option=option:dns-server%s\n", v4.c_str());
            }
        }
        if (nvram_matchi("auth_dnsmasq", 1)) w.put("dhcp-authoritative\n");

        if (dhcp_lan && !lan.empty()) {
            const char *start = nvram_safe_get("dhcp_start");
            const char *mask = nvram_safe_get("lan_netmask");
            const char *num = nvram_safe_get("dhcp_num");
            const char *lease = nvram_safe_get("dhcp_lease");
            if (lanip.empty() || mask_to_prefix(mask) < 0 || !ipv4_ok(mask)) {
                w.note("lan_ipaddr/lan_netmask: %s/%s is no LAN subnet; no DHCP range on the LAN", quote(lanip).c_str(), quote(mask).c_str());
            } else if (!digits_ok(num, 6)) {
                w.note("dhcp_num: %s is not a number; no DHCP range on the LAN", quote(num).c_str());
            } else {
                uint32_t base;
                bool ok = true;
                if (ipv4_ok(start)) base = to_u32(start);
                else if (digits_ok(start, 3) && std::atoi(start) > 0 && std::atoi(start) < 255) {
                    base = (to_u32(lanip) & to_u32(mask)) | static_cast<uint32_t>(std::atoi(start));
                } else {
                    w.note("dhcp_start: %s is not an address; no DHCP range on the LAN", quote(start).c_str());
                    ok = false;
                    base = 0;
                }
                uint32_t first, last;
                if (ok && fit_range(w, "dhcp_start/dhcp_num", lanip, mask, base, static_cast<unsigned>(std::atoi(num)), first, last)) {
                    std::string minutes = digits_ok(lease) ? lease : "1440";
                    if (!digits_ok(lease)) w.note("dhcp_lease: %s is not a number; 1440 minutes used", quote(lease).c_str());
                    w.printf("dhcp-range=%s,%s,%s,%s,%sm\n", dhcp_tag(lan, "set:").c_str(), from_u32(first).c_str(),
                             from_u32(last).c_str(), mask, minutes.c_str());
                }
            }
        }
        for (auto &e : mdhcpd) {
            uint32_t net = to_u32(e.ipaddr) & to_u32(e.netmask), first, last;
            std::string what = "mdhcpd " + e.ifname;
            if (fit_range(w, what.c_str(), e.ipaddr, e.netmask, net + e.first, e.count, first, last))
                w.printf("dhcp-range=%s,%s,%s,%s,%sm\n", dhcp_tag(e.ifname, "set:").c_str(), from_u32(first).c_str(),
                         from_u32(last).c_str(), e.netmask.c_str(), e.lease.c_str());
        }
        bool hosts_rebuilt = false;
        for (auto &l : leases) {
            if (dhcp_host_keyword(l.name)) {
                // dnsmasq would take it for a keyword or a lease time: the
                // address is given without the name.
                w.note("static_leases: the host name %s of %s is read by dnsmasq as a keyword or a lease time; "
                       "the lease is given without it", quote(l.name).c_str(), l.mac.c_str());
                w.printf("dhcp-host=%s,%s,", l.mac.c_str(), l.ip.c_str());
            } else {
                w.printf("dhcp-host=%s,%s,%s,", l.mac.c_str(), l.name.c_str(), l.ip.c_str());
            }
            if (l.lease.empty()) w.put("infinite\n");
            else w.printf("%sm\n", l.lease.c_str());
            std::string key = "dnsmasq_lease_" + l.ip;
            if (leases_changed && key.size() <= 63 && nvram_exists(key.c_str()))
                conf.actions.push_back([key] { nvram_unset(key.c_str()); });
            if (!hosts_rebuilt) {
                conf.actions.push_back([] { write_hosts_file(); });
                hosts_rebuilt = true;
            }
            conf.actions.push_back([l] {
                append_host_entry(l.name.c_str(), l.ip.c_str(), false);
                append_host_entry(l.name.c_str(), l.ip.c_str(), true);
            });
        }
    }

    // 8..13.
    w.put("bogus-priv\n");
    w.printf("conf-file=%s\n", f_exists(RFC6761_CONF) ? RFC6761_CONF : RFC6761_FALLBACK);
    w.put("clear-on-reload\n");
    if (nvram_matchi("dnssec_proxy", 1)) w.put("proxy-dnssec\n");
    if (nvram_matchi("dnsmasq_rc", 1)) w.put("dhcp-rapid-commit\n");
    if (nvram_matchi("dnsmasq_no_dns_rebind", 1)) w.put("stop-dns-rebind\n");
    if (nvram_matchi("dnsmasq_add_mac", 1)) w.put("add-mac\n");
    w.put("dhcp-option=252,\"\\n\"\n");
    const char *options = with_options ? nvram_safe_get("dnsmasq_options") : "";
    auto number_or = [&](const char *key, int def) {
        const char *v = nvram_safe_get(key);
        if (!*v) return def;
        if (digits_ok(v, 6)) return std::atoi(v);
        w.note("%s: %s is not a number; %d used", key, quote(v).c_str(), def);
        return def;
    };
    if (!std::strstr(options, "cache-size=")) w.printf("cache-size=%d\n", number_or("dnsmasq_cachesize", 1500));
    if (!std::strstr(options, "dns-forward-max=")) w.printf("dns-forward-max=%d\n", number_or("dnsmasq_forward_max", 150));
    if (nvram_matchi("dnsmasq_ms_telemetry", 1))
        for (std::size_t i = 0; i < dnsmasq_ms_telemetry_count; ++i) w.printf("server=/%s/\n", dnsmasq_ms_telemetry[i]);
    if (nvram_matchi("dnsmasq_ubnt_telemetry", 1))
        for (std::size_t i = 0; i < dnsmasq_ubnt_telemetry_count; ++i) w.printf("server=/%s/\n", dnsmasq_ubnt_telemetry[i]);
    if (nvram_matchi("dns_redirectdot", 1))
        w.printf("address=/%s/%s/%s/\n", dnsmasq_redirect_domains[0], dnsmasq_redirect_domains[1], dnsmasq_redirect_domains[2]);
    // 14: the owner's own options, as they stand.
    if (*options) {
        w.put(options);
        if (conf.text.back() != '\n') w.put("\n");
    }
    return conf;
}

namespace {

enum class verdict { accepts, refuses, not_run };

// dnsmasq's own parser on the file, with its first message. not_run: the
// program could not be run at all (missing, or exit status 127 as a shell
// gives for a missing program): that says nothing about the file.
verdict dnsmasq_verdict(const char *path, std::string &message) {
    std::string log = std::string(path) + ".check";
    unlink(log.c_str());
    const char *argv[] = {"dnsmasq", "--test", "-C", path, nullptr};
    int rc = _evalpid(argv, log.c_str(), 10, nullptr);
    if (auto text = read_file(log.c_str())) message = text->substr(0, text->find('\n'));
    unlink(log.c_str());
    if (rc == 0) return verdict::accepts;
    if (rc == 127 || (rc < 0 && message.empty())) return verdict::not_run;
    return verdict::refuses;
}

void write_rfc6761_fallback(void) {
    if (!f_exists(RFC6761_CONF)) write_file(RFC6761_FALLBACK, RFC6761_TEXT, MODE_FILE);
}

// Starts, stops and restarts are serialised: a stop kills dnsmasq by name,
// so a stop running beside another call's start would kill its new daemon.
struct dnsmasq_lock {
    int fd = -1;
    dnsmasq_lock() {
        fd = open_lock_file(DNSMASQ_LOCK);
        if (fd < 0) {
            vx_logerror(TAG, "cannot open the lock %s (%s); going on without it", DNSMASQ_LOCK, std::strerror(errno));
            return;
        }
        // Bounded: a start or stop takes a few seconds at most.
        for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += 50) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= 30000) {
                vx_logerror(TAG, "the lock %s is still held after 30 s; going on without it", DNSMASQ_LOCK);
                close(fd);
                fd = -1;
                return;
            }
            usleep(50000);
        }
    }
    ~dnsmasq_lock() {
        if (fd >= 0) close(fd);
    }
    dnsmasq_lock(const dnsmasq_lock &) = delete;
    dnsmasq_lock &operator=(const dnsmasq_lock &) = delete;
};

// Steps 1 and 2 of a start: false when dnsmasq is not to run.
bool dnsmasq_wanted(void) {
    if (nvram_match("lan_proto", "dhcp") && nvram_matchi("dnsmasq_enable", 0)) {
        nvram_seti("dnsmasq_enable", 1);
        nvram_async_commit();
    }
    return nvram_matchi("dnsmasq_enable", 1);
}

// The configuration of a start, written whole, and what goes with it;
// false (logged) when the file could not be written.
bool write_dnsmasq_conf(void) {
    bool changed = nvram_state_change("static_leases") != 0;
    bool use_jffs = false;
    if (jffs_mounted() && nvram_matchi("dhcpd_usejffs", 1)) {
        std::FILE *f = std::fopen("/jffs/dnsmasq.leases", "a");
        if (f) {
            std::fclose(f);
            use_jffs = true;
        }
    }
    dnsmasq_conf conf = generate_dnsmasq_conf(use_jffs, changed);
    for (auto &note : conf.notes) vx_loginfo(TAG, "%s", note.c_str());
    write_rfc6761_fallback();
    if (write_file(DNSMASQ_CONF, conf.text, MODE_FILE) != 0) {
        int err = errno;
        std::perror(DNSMASQ_CONF);
        vx_logerror(TAG, "cannot write %s: %s", DNSMASQ_CONF, std::strerror(err));
        return false;
    }
    // The owner's options are checked with the rest: a file dnsmasq refuses
    // is written again without them, so the LAN keeps DNS and DHCP. When
    // dnsmasq cannot be run at all, nothing is known against them: they stay.
    std::string message;
    if (!nvram_empty("dnsmasq_options")) {
        switch (dnsmasq_verdict(DNSMASQ_CONF, message)) {
        case verdict::accepts:
            break;
        case verdict::not_run:
            vx_logerror(TAG, "dnsmasq could not be run to check the configuration; dnsmasq_options are kept");
            break;
        case verdict::refuses:
            vx_logerror(TAG, "dnsmasq refuses the configuration with dnsmasq_options (%s); starting without them",
                        quote(message).c_str());
            if (write_file(DNSMASQ_CONF, generate_dnsmasq_conf(use_jffs, changed, false).text, MODE_FILE) != 0)
                vx_logerror(TAG, "cannot write %s without dnsmasq_options: %s", DNSMASQ_CONF, std::strerror(errno));
            break;
        }
    }
    for (auto &action : conf.actions) action();
    dns_to_resolv();
    chmod(LEASE_SCRIPT, 0700);
    return true;
}

// Step 8: the daemon, from the configuration in place. Its exit status says
// whether it started (dnsmasq reports a failed start before it leaves).
void launch_dnsmasq(void) {
    std::string path = getdefaultconfig("dnsmasq.conf");
    const char *argv[] = {"dnsmasq", "-u", "root", "-g", "root", "-C", path.c_str(), nullptr};
    int rc = _log_evalpid(argv, EVAL_INHERIT, 0, nullptr);
    if (rc == 0) vx_logstart(TAG, 0);
    else if (rc == 127 || rc == -1) vx_logerror(TAG, "dnsmasq could not be run: the LAN has no DNS and DHCP server");
    else vx_logerror(TAG, "dnsmasq failed to start (exit status %d): the LAN has no DNS and DHCP server", rc);
}

void stop_dnsmasq_unlocked(bool keep_resolv) {
    if (stop_daemon("dnsmasq", "daemon") == 1 && !keep_resolv) unlink(RESOLV_DNSMASQ);
}

void start_dnsmasq_unlocked(void) {
    if (!dnsmasq_wanted()) {
        stop_dnsmasq_unlocked(false);
        return;
    }
    if (write_dnsmasq_conf()) launch_dnsmasq();
}

}  // namespace

void stop_dnsmasq(void) {
    dnsmasq_lock lock;
    stop_dnsmasq_unlocked(false);
}

void start_dnsmasq(void) {
    dnsmasq_lock lock;
    start_dnsmasq_unlocked();
}

void restart_dnsmasq(void) {
    dnsmasq_lock lock;
    if (!dnsmasq_wanted()) {
        stop_dnsmasq_unlocked(false);
        return;
    }
    // The new file first: a daemon is stopped only when there is one to
    // start in its place.
    if (!write_dnsmasq_conf()) {
        if (pidof("dnsmasq") > 0) {
            vx_logerror(TAG, "dnsmasq keeps running with its last configuration");
        } else if (struct stat st; stat(DNSMASQ_CONF, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            vx_logerror(TAG, "dnsmasq is started with its last configuration");
            launch_dnsmasq();
        }
        return;
    }
    stop_dnsmasq_unlocked(true);
    launch_dnsmasq();
}

int restart_dns_main(int, char *[]) {
    restart_dnsmasq();
    return 0;
}

void start_dns_clear_resolv(void) {
    {
        dnsmasq_lock lock;
        stop_daemon("dnsmasq", "daemon");
    }
    if (write_file(RESOLV_CONF, " ", MODE_FILE) != 0) std::perror(RESOLV_CONF);
}

void stop_dns_clear_resolv(void) {}
