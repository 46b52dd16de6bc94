// The IPv6 daemons' files as text (see ipv6_daemons.h).

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dns.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/ipv6_daemons.h"

namespace {

// Turns values of the store into the text of the DHCPv6 client's, the DHCPv6 server's and radvd's
// files; no file is written and no daemon is run from here. Each builder appends to one string
// from top to bottom, so the order of the appends is the order of the statements in the file. The
// builders meet in the key ipv6_prefix: the client's state hook stores there what masked_prefix
// returns, and the server's address pool and the advertised prefix read it back. A value that
// fails its check is logged and left out, except a bad LAN name in radvd_config, which gives ""
// and so keeps radvd from starting.
bool usable_ifname(std::string_view name) {
    return valid_config_ifname(name) && name != "." && name != "..";
}

// The size test also guarantees that an accepted text fits a buffer of INET6_ADDRSTRLEN. An empty
// text fails in inet_pton, and out may be read after a true result only.
bool ipv6_text(const char *text, in6_addr &out) {
    return text && std::strlen(text) < INET6_ADDRSTRLEN && inet_pton(AF_INET6, text, &out) == 1;
}

// "send raw-option N aa:bb:...;" of a stored hex text, two characters a
// byte; a text that is not hex digits is left out with a log line.
void raw_hex_option(std::string &out, int code, const char *key) {
    const char *v = nvram_safe_get(key);
    if (!*v) return;
    // The whole value is checked before the first append, so a bad digit near the end cannot leave
    // half a statement in out.
    for (const char *p = v; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) {
            vx_logerror("dhcp6c", "%s is not hexadecimal: option %d left out", key, code);
            return;
        }
    out += strprintf("send raw-option %d ", code);
    std::size_t n = std::strlen(v);
    // "0a1b2c" becomes "0a:1b:2c". With an odd number of digits the last one stands alone: "0a1"
    // becomes "0a:1".
    for (std::size_t i = 0; i < n; i += 2) {
        if (i) out += ':';
        out.append(v + i, std::min<std::size_t>(2, n - i));
    }
    out += ";\n";
}

// Unlike raw_hex_option this takes the stored text as plain characters and writes their byte
// values, after a two-byte length with the high byte first. "abc" gives head, then
// "00:03:61:62:63". An empty value adds nothing.
void raw_bytes_option(std::string &out, const char *head, const char *key) {
    const char *v = nvram_safe_get(key);
    if (!*v) return;
    std::size_t n = std::strlen(v);
    out += strprintf("%s%02X:%02X", head, static_cast<unsigned>((n >> 8) & 0xff), static_cast<unsigned>(n & 0xff));
    for (const char *p = v; *p; ++p) out += strprintf(":%02X", static_cast<unsigned char>(*p));
    out += ";\n";
}

}  // namespace

std::string duid_record(const unsigned char mac[6]) {
    unsigned char rec[12];
    std::uint16_t len = 10;
    std::memcpy(rec, &len, 2);  // this machine's order, as the client reads it
    rec[2] = 0, rec[3] = 3, rec[4] = 0, rec[5] = 1;
    std::memcpy(rec + 6, mac, 6);
    // The size is passed because the record holds zero bytes; built as a C string it would end at
    // the first of them.
    return std::string(reinterpret_cast<char *>(rec), sizeof rec);
}

int ipv6_prefix_length(std::string_view text) {
    if (text.empty()) return 0;
    int v = 0;
    for (char c : text) {
        // More than two characters are refused at the first one, so v stays below 100 and cannot
        // overflow.
        if (c < '0' || c > '9' || text.size() > 2) {
            v = -1;
            break;
        }
        v = v * 10 + (c - '0');
    }
    if (v < 0 || v > 64) {
        vx_logerror("ipv6", "ipv6_pf_len \"%s\" is not a prefix length of 0 to 64: 64 is used", loggable(text).c_str());
        // The replacement by 64 is the caller's work: dhcp6c_config turns -1 into 64, and
        // masked_prefix takes any length of 0 or less as 64.
        return -1;
    }
    return v;
}

std::string masked_prefix(const char *addr, int len) {
    in6_addr a;
    if (!ipv6_text(addr, a)) return "";
    if (len <= 0) len = 64;
    if (len > 128) len = 128;
    // Clears the bits one at a time, counted from the high end of each byte. With len 60 the loop
    // starts at bit 4 of byte 7, so 0xff there becomes 0xf0, and bytes 8 to 15 become 0.
    for (int bit = len; bit < 128; ++bit) a.s6_addr[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
}

std::string dhcp6c_config(const char *face) {
    int len = ipv6_prefix_length(nvram_safe_get("ipv6_pf_len"));
    if (len < 0) len = 64;
    std::string out = strprintf("interface %s {\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n"
                                " script \"/sbin/dhcp6c-state\";\n", face);
    if (nvram_match("wan_proto", "dhcp_auth")) {
        out += "send raw-option 6 00:0b:00:11:00:17:00:18;\n";
        raw_hex_option(out, 11, "dhcp6c_authentication");
        raw_hex_option(out, 1, "dhcp6c_clientid");
        raw_bytes_option(out, "send raw-option 16 00:00:04:0e:", "dhcp6c_vendorclass");
        raw_bytes_option(out, "send raw-option 15 ", "dhcp6c_userclass");
    }
    out += strprintf("};\nid-assoc pd 0 {\nprefix ::/%d infinity;\n", len);
    std::string ifaces = nvram_matchi("dhcp6c_custom", 1) ? std::string(nvram_safe_get("dnsipv6_interfaces")).substr(0, 127) : "br0";
    // The number of subnet bits between the delegated prefix and a /64: a /56 gives 8 and a /60
    // gives 4.
    int sla_len = 64 - len < 0 ? 0 : 64 - len;
    int id = 0;
    for (auto word : split_words(ifaces)) {
        if (!usable_ifname(word)) {
            vx_logerror("dhcp6c", "dnsipv6_interfaces: \"%s\" is not an interface name: left out", loggable(word).c_str());
            continue;
        }
        // id grows only for names that are written, so a refused name leaves no gap in the
        // sla-ids.
        out += strprintf(" prefix-interface %s {\n  sla-id %d;\n  sla-len %d;\n };\n", std::string(word).c_str(), id++, sla_len);
    }
    out += "};\nid-assoc na 0 { };\n";
    return out;
}

std::string dhcp6s_config(const std::string &lan_addr) {
    std::string out = "option refreshtime 900;\n";
    // Only IPv6 servers: dhcp6s refuses anything else, and an empty list.
    std::vector<std::string> servers;
    // With dnsmasq on, LAN clients are pointed at the router itself; without a LAN address yet,
    // the whole option is left out. Otherwise they get the upstream servers, where a colon tells
    // IPv6 from IPv4.
    if (nvram_matchi("dnsmasq_enable", 1)) {
        if (!lan_addr.empty()) servers.push_back(lan_addr);
    } else {
        for (auto &s : get_dns_list(1))
            if (s.find(':') != std::string::npos) servers.push_back(s);
    }
    if (!servers.empty()) {
        out += "option domain-name-servers";
        for (auto &s : servers) out += " " + s;
        out += ";\n";
    }
    const char *domain = nvram_safe_get("ipv6_get_domain");
    if (*domain) {
        if (valid_hostname(domain)) out += strprintf("option domain-name \"%s\";\n", domain);
        else vx_logerror("dhcp6s", "ipv6_get_domain \"%s\" is not a domain name: left out", loggable(domain).c_str());
    }
    const char *lan = nvram_safe_get("lan_ifname");
    // The name goes in as stored; start_dhcp6s has checked the same key before it calls this.
    out += strprintf("\ninterface %s {\n", lan);
    in6_addr p;
    const char *prefix = nvram_safe_get("ipv6_prefix");
    if (nvram_matchi("dhcp6s_seq_ips", 1) && ipv6_text(prefix, p)) {
        out += "\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\n";
        // The host part is pasted onto the prefix text, which therefore has to end in "::", as the
        // text of a masked /64 does. The pool then runs from ::1000 to ::ffff of that prefix.
        out += strprintf("pool pool1 {\n \t range %s1000 to %sffff;\n};\n", prefix, prefix);
    } else {
        if (nvram_matchi("dhcp6s_seq_ips", 1))
            vx_logerror("dhcp6s", "no IPv6 prefix yet: the address pool is left out");
        out += "\tallow rapid-commit;\n};\n";
    }
    const char *hosts = nvram_safe_get("dhcp6s_hosts");
    // Copied unchanged, so the stored text must already be valid dhcp6s statements.
    if (*hosts) out += strprintf("\n%s\n", hosts);
    return out;
}

std::string radvd_config(const char *face, const std::vector<std::string> &dns) {
    const char *lan = nvram_safe_get("lan_ifname");
    if (!usable_ifname(lan)) {
        vx_logerror("radvd", "lan_ifname \"%s\" is not an interface name", loggable(lan).c_str());
        return "";
    }
    // True when the DHCPv6 server has addresses to give, from its pool or its host entries. The
    // managed flag and the autonomous flag are set opposite to each other from it, so clients take
    // an address by one way, not both.
    bool managed = nvram_matchi("dhcp6s_enable", 1) && (nvram_matchi("dhcp6s_seq_ips", 1) || !nvram_empty("dhcp6s_hosts"));
    int wan_mtu = nvram_default_geti("wan_mtu", 1500);
    bool native = nvram_match("ipv6_typ", "ipv6native");
    // An explicit ipv6_mtu wins. Otherwise types other than ipv6native lose 20 bytes, the size of
    // an IPv4 header: a wan_mtu of 1500 is advertised as 1480.
    int mtu = !nvram_empty("ipv6_mtu") ? nvram_geti("ipv6_mtu") : native ? wan_mtu : wan_mtu - 20;
    if (mtu < 1280) mtu = 1280;  // radvd takes no smaller IPv6 link MTU
    bool to4 = nvram_match("ipv6_typ", "ipv6to4");
    std::string prefix = "::";
    in6_addr p;
    // For 6to4 only the subnet number 1 is given; radvd fills in the leading 48 bits from the IPv4
    // address of the Base6to4Interface written below. In the other modes "::" stays when the store
    // has no usable prefix.
    if (to4) prefix = "0:0:0:1::";
    else if (ipv6_text(nvram_safe_get("ipv6_prefix"), p)) prefix = nvram_safe_get("ipv6_prefix");
    else if (!nvram_empty("ipv6_prefix"))
        vx_logerror("radvd", "ipv6_prefix \"%s\" is not an IPv6 prefix", loggable(nvram_safe_get("ipv6_prefix")).c_str());
    std::string base;
    if (to4 && usable_ifname(face ? face : "")) base = strprintf("  Base6to4Interface %s;\n", face);
    std::string out = strprintf(
        "interface %s\n{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval 10;\n"
        " AdvHomeAgentFlag off;\n AdvManagedFlag %s;\n AdvOtherConfigFlag on;\n AdvLinkMTU %d;\n prefix %s/64 \n {\n"
        "  AdvOnLink on;\n  AdvAutonomous %s;\n  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n%s };\n",
        lan, managed ? "on" : "off", mtu, prefix.c_str(), managed ? "off" : "on", base.c_str());
    std::string servers;
    for (auto &s : dns)
        if (s.find(':') != std::string::npos) servers += " " + s;
    // The statement needs at least one address, so it is left out when dns holds no IPv6 server.
    if (!servers.empty()) out += " RDNSS" + servers + "{};\n";
    out += "};\n";
    return out;
}
